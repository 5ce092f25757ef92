// The conversion of the C options of MorvaSdk_Initialize.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_sdk/c_instance.hpp"
#include "c_sdk/instance_exports.hpp"
#include "sdk/storage/database.hpp"
#include "sdk/storage/file_storage.hpp"

namespace morva::c_sdk {
namespace {

using namespace std::chrono_literals;

// Yields "" on success, otherwise the coded error's Code, or the error's text when it has no code,
// so each case compares one string.
std::string CodeOf(const Result<sdk::InitializeOptions>& r) {
  if (r) return "";
  const auto* m = r.error().AsMorva();
  return m != nullptr ? m->Code : r.error().Text();
}

TEST(ConvertInitializeOptions, FileDatabaseKeyChecksInOrder) {
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = static_cast<unsigned char>(i);
  char path[] = "/nonexistent/morva-db";
  struct Case {
    unsigned char* key;
    int len;
    const char* code;
  } cases[] = {
      {nullptr, 32, "C_FILE_DB_INVALID_KEY_LENGTH"},  // the length is checked first
      {nullptr, 0, "C_FILE_DB_INVALID_KEY_LENGTH"},
      {key, 63, "C_FILE_DB_INVALID_KEY_LENGTH"},
      {nullptr, 64, "C_FILE_DB_REQUIRES_ENC_KEY"},
      {key, 64, ""},
  };
  for (const Case& c : cases) {
    // Fresh zeroed options for each case, so only the path and the key fields differ between
    // cases.
    MorvaInitializeOptions o{};
    o.DatabasePath = path;
    o.DatabaseEncryptionKey = c.key;
    o.DatabaseEncryptionKeyLen = c.len;
    auto r = ConvertInitializeOptions(o);
    EXPECT_EQ(CodeOf(r), c.code) << c.len;
    if (r) {
      // Conversion builds a FileStorage for the directory but does not open it, which is why a
      // nonexistent path still succeeds here.
      auto* file = dynamic_cast<sdk::FileStorage*>(r->Database.get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->DatabaseDir, path);
      EXPECT_FALSE(file->isOpen());
    }
  }
}

TEST(ConvertInitializeOptions, FieldsAndMemoryDatabase) {
  char empty[] = "";
  char url[] = "http://127.0.0.1:1/";
  char platform[] = "c";
  MorvaInitializeOptions o{};
  o.ApiURL = url;
  o.AppId = nullptr;  // reads as empty
  o.KeySize = 0;
  // An empty path selects the memory database; the key length 5 would fail the 64-byte check if
  // the key fields were read.
  o.DatabasePath = empty;  // memory database: the key fields are not read
  o.DatabaseEncryptionKeyLen = 5;
  o.EncryptionSessionCacheTTL = 1500;
  o.LogLevel = -1;
  o.LogNoColor = 2;
  o.Platform = platform;
  auto r = ConvertInitializeOptions(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(dynamic_cast<sdk::MemoryStorage*>(r->Database.get()), nullptr);
  EXPECT_EQ(r->ApiURL, url);
  EXPECT_EQ(r->AppId, "");
  EXPECT_EQ(r->InstanceName, "");
  EXPECT_EQ(r->Platform, "c");
  EXPECT_EQ(r->KeySize, 0);
  // The TTL is read as milliseconds, so 1500 becomes 1500ms; the cleanup interval, left unset,
  // stays zero.
  EXPECT_EQ(r->EncryptionSessionCacheTTL, 1500ms);
  EXPECT_EQ(r->EncryptionSessionCacheCleanupInterval, 0ns);
  EXPECT_EQ(r->LogLevel, -1);
  // Any nonzero value, here 2, reads as true.
  EXPECT_TRUE(r->LogNoColor);
  EXPECT_FALSE(r->LogWriter);
}

using testing::MemoryOptions;

// Closing one handle twice, or from two threads at once: both calls succeed,
// the instance is closed once and no call reaches freed memory (the sanitizer
// builds run this).
TEST(MorvaSdkClose, TwiceOrFromTwoThreadsAtOnceIsANoOpSuccess) {
  const MorvaInitializeOptions o = MemoryOptions();
  MorvaError* err = nullptr;
  MorvaSdk* sdk = nullptr;
  ASSERT_EQ(MorvaSdk_Initialize(&o, &sdk, &err), 0);
  ASSERT_EQ(MorvaSdk_Close(sdk, &err), 0);
  // The handle was released by the first close, so closing it again is a no-op success, as is
  // closing a null handle.
  EXPECT_EQ(MorvaSdk_Close(sdk, &err), 0) << "a closed handle is already released";
  EXPECT_EQ(MorvaSdk_Close(nullptr, &err), 0);

  // The registry size before the loop, so that a round leaving an entry behind shows up at the
  // end.
  const std::size_t before = morvaSdkRefMap().Size();
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(MorvaSdk_Initialize(&o, &sdk, &err), 0);
    std::atomic<int> ready{0};
    // -2 is a value MorvaSdk_Close does not return here, so a thread that never stored its result
    // fails the checks.
    int rc[2] = {-2, -2};
    MorvaError* errs[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        // Each thread spins until both have started, so the two closes of one handle race as
        // closely as possible.
        while (ready.load() < 2) {
        }
        rc[t] = MorvaSdk_Close(sdk, &errs[t]);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(rc[0], 0) << (errs[0] != nullptr ? errs[0]->Stack : "");
    EXPECT_EQ(rc[1], 0) << (errs[1] != nullptr ? errs[1]->Stack : "");
    MorvaError_Free(errs[0]);
    MorvaError_Free(errs[1]);
  }
  // Equal sizes show that each racing round removed its instance from the registry without leaving
  // an entry.
  EXPECT_EQ(morvaSdkRefMap().Size(), before);
}

}  // namespace
}  // namespace morva::c_sdk
