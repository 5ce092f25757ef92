// The fake API server in a forked child process, for the benchmarks that
// count this process's own CPU time, threads or descriptors. Fork before any
// thread starts (first thing in main).
//
//   ChildServer server([](fake_server::ApiServer& s) { return lines...; });
//   server.Lines()  // what the child's setup returned, one string per line
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_server/api_server.hpp"
#include "startup/startup.hpp"

namespace bench {

class ChildServer {
 public:
  // `setup` runs in the child once the server listens; its lines (the URL and
  // app id come first, added here) reach the parent.
  explicit ChildServer(const std::function<std::vector<std::string>(morva::fake_server::ApiServer&)>& setup) {
    int up[2];
    int stop[2];
    if (pipe(up) != 0 || pipe(stop) != 0) Die("pipe");
    child_ = fork();
    if (child_ < 0) Die("fork");
    if (child_ == 0) {
      close(up[0]);
      close(stop[1]);
      morva::EnsureStarted();
      morva::fake_server::ApiServer server;
      std::string text = server.BaseURL() + "\n" + server.AppId() + "\n";
      for (const auto& line : setup(server)) text += line + "\n";
      if (write(up[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write");
      close(up[1]);
      char c = 0;
      while (read(stop[0], &c, 1) > 0) {
      }
      std::_Exit(0);
    }
    close(up[1]);
    close(stop[0]);
    stop_ = stop[1];
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t got = read(up[0], buf, sizeof buf);
      if (got < 0) Die("read");
      if (got == 0) break;
      all.append(buf, static_cast<std::size_t>(got));
    }
    close(up[0]);
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines_.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    if (lines_.size() < 2) Die("the server process ended early");
  }
  ~ChildServer() {
    close(stop_);
    waitpid(child_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  const std::string& URL() const { return lines_[0]; }
  const std::string& AppId() const { return lines_[1]; }
  // The setup's lines.
  std::vector<std::string> Lines() const { return {lines_.begin() + 2, lines_.end()}; }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "child server: %s failed\n", what);
    std::exit(1);
  }
  pid_t child_ = -1;
  int stop_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace bench
