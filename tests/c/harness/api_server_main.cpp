// The stateful fake API server as a child process of the C tests: prints its
// base URL on one line of standard output, then serves until its standard
// input reaches end of file (the test closed the pipe or ended).
#include <cstdio>
#include <iostream>

#include "fake_server/api_server.hpp"
#include "startup/startup.hpp"

int main() {
  morva::EnsureStarted();
  morva::fake_server::ApiServer server;
  std::cout << server.BaseURL() << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
