#pragma once

namespace morva::api_helper {

// Initialises libcurl once for the process (curl_global_init). The transport
// declares no error codes of its own: its failures are utils::APIError values.
void Startup();

}  // namespace morva::api_helper
