#include "api_helper/startup.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace morva::api_helper {

void Startup() {
  // Once for the process, before any thread makes a request. Never cleaned up:
  // requests may still run on other threads while the process exits.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("libcurl initialisation failed\n", stderr);
    std::abort();
  }
}

}  // namespace morva::api_helper
