// A password plugin on its own fake key-storage server, quiet.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_server/vesk_server.hpp"
#include "vesk_password/vesk_password.hpp"

namespace morva::vesk_password {

class PluginOnServer : public ::testing::Test {
 protected:
  PluginOnServer() {
    PluginPasswordInitializeOptions options{.VeskURL = server.BaseURL(), .AppId = "app", .LogLevel = 7,
                                            .Platform = "test"};
    plugin = NewPluginPassword(options);
  }

  fake_server::VeskServer server;
  std::shared_ptr<PluginPassword> plugin;
};

}  // namespace morva::vesk_password
