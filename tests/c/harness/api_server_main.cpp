// The stateful fake API server as a child process of the C tests: accepts
// the application id given as its first argument (the C tests' fixed one),
// prints its base URL on one line of standard output, then serves until its
// standard input reaches end of file (the test closed the pipe or ended).
#include <cstdio>
#include <iostream>

#include "fake_server/api_server.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  morva::EnsureStarted();
  morva::fake_server::ApiServer server;
  if (argc > 1) server.SetAppId(argv[1]);
  std::cout << server.BaseURL() << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
