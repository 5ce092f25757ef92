// The server of the sharing harness, for C++ harnesses of other topics that
// run on the same seeded users (connectors_harness.cpp).
#pragma once

#include "fake_server/api_server.hpp"

// Valid between sharing_harness_start and sharing_harness_stop.
morva::fake_server::ApiServer& sharing_harness_server();
