// The fake API server in a forked child process, for the benchmarks that
// count this process's own CPU time, threads or descriptors. Fork before any
// thread starts (first thing in main).
//
//   ChildServer server([](fake_server::ApiServer& s) { return lines...; });
//   server.Lines()  // what the child's setup returned, one string per line
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "startup/startup.hpp"
#include "support/child_process.hpp"
#include "utils/encoding.hpp"

namespace bench {

class ChildServer {
 public:
  // `setup` runs in the child once the server listens; its lines (the URL and
  // app id come first, added here) reach the parent, and the child serves
  // until this object is destroyed.
  explicit ChildServer(const std::function<std::vector<std::string>(morva::fake_server::ApiServer&)>& setup)
      : child_([&setup] {
          morva::EnsureStarted();
          morva::fake_server::ApiServer server;
          std::string text = server.BaseURL() + "\n" + server.AppId() + "\n";
          for (const auto& line : setup(server)) text += line + "\n";
          for (std::size_t at = 0; at < text.size();) {
            const ssize_t put = write(STDOUT_FILENO, text.data() + at, text.size() - at);
            if (put <= 0) return 1;
            at += static_cast<std::size_t>(put);
          }
          close(STDOUT_FILENO);  // the end of the lines
          char c = 0;
          while (read(STDIN_FILENO, &c, 1) > 0) {
          }
          return 0;
        }) {
    if (!child_.Started()) Die("fork");
    auto lines = child_.ReadAll();
    if (!lines || lines->size() < 2) Die("the server process ended early");
    lines_ = std::move(*lines);
  }

  // Seeds, in the child's server, a creator and `count` users sharing one
  // fresh key pair of `bits` bits: two lines, the creator's exported identity
  // in base64, then the users' ids separated by spaces.
  static std::vector<std::string> SeedCreatorAndUsers(morva::fake_server::ApiServer& api, int bits,
                                                      std::size_t count) {
    auto enc = morva::asymkey::Generate(bits);
    auto sign = morva::asymkey::Generate(bits);
    if (!enc || !sign) Die("key generation");
    const morva::fake_server::SeedOptions keys{.EncryptionKey = *enc, .SigningKey = *sign};
    auto creator = morva::fake_server::SeedUser(api, keys);
    if (!creator) Die("seeding");
    std::vector<std::string> lines{morva::utils::Base64Encode(*creator->ExportIdentity())};
    std::string ids;
    for (std::size_t i = 0; i < count; ++i) {
      auto u = morva::fake_server::SeedUser(api, keys);
      if (!u) Die("seeding");
      ids += (i == 0 ? "" : " ") + u->UserId;
    }
    lines.push_back(std::move(ids));
    return lines;
  }

  const std::string& URL() const { return lines_[0]; }
  const std::string& AppId() const { return lines_[1]; }
  // The setup's lines.
  std::vector<std::string> Lines() const { return {lines_.begin() + 2, lines_.end()}; }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "child server: %s failed\n", what);
    std::exit(1);
  }
  morva::testing::ChildProcess child_;
  std::vector<std::string> lines_;
};

}  // namespace bench
