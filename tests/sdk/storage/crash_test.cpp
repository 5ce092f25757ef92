// A writer process killed at random moments must always leave a store file
// that decrypts to one complete version.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "sdk/storage/file_storage.hpp"
#include "storage_test_util.hpp"

namespace morva::sdk {
namespace {

using testing::TempDir;
using testing::TestSymKey;

constexpr int kEntries = 200;

std::string VersionText(long version) { return "v" + std::to_string(version) + "-" + std::string(400, 'x'); }

// The child: writes versions start, start + 1, ... until it is killed.
[[noreturn]] void WriterLoop(const symmetric_key::SymKey& key, const std::string& dir, long start) {
  FileStorage db(key, dir);
  for (int attempt = 0; !db.initialize(); ++attempt) {
    if (attempt > 500) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  storage s;
  for (long v = start;; ++v) {
    contactsMap m;
    for (int i = 0; i < kEntries; ++i) m["c" + std::to_string(i)].Id = VersionText(v);
    s.contacts.replace(std::move(m));
    if (!db.writeContacts(s.contacts)) ::_exit(4);
  }
}

TEST(FileStorageCrash, KilledWriterAlwaysLeavesACompleteVersion) {
  TempDir tmp;
  const auto key = TestSymKey();
  const std::string file = tmp.path() + "/" + std::string(kContactsFile);
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delayUs(500, 25'000);
  long lastSeen = 0;
  int versionsSeen = 0;
  const auto started = std::chrono::steady_clock::now();

  for (int kill = 0; kill < 30; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriterLoop(key, tmp.path(), lastSeen + 1);

    if (kill == 0) {
      // Slow builds (sanitizers) take long to start a writer: let the first
      // one finish a write so that the kills below always interrupt a writer
      // that has something to lose.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    contactsMap back;
    auto st = readStorage(file, key, back);
    ASSERT_TRUE(st.has_value()) << "after kill " << kill << ": " << st.error().Text();
    if (back.empty()) {
      ASSERT_EQ(lastSeen, 0) << "a written store disappeared after kill " << kill;
      continue;
    }
    ASSERT_EQ(back.size(), static_cast<std::size_t>(kEntries));
    const std::string& first = back.begin()->second.Id;
    const long version = std::stol(first.substr(1));
    EXPECT_EQ(first, VersionText(version));
    for (const auto& [k, c] : back) ASSERT_EQ(c.Id, first) << "torn store after kill " << kill;
    ASSERT_GE(version, lastSeen);
    if (version > lastSeen) ++versionsSeen;
    lastSeen = version;
  }
  EXPECT_GT(versionsSeen, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace morva::sdk
