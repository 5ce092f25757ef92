// The session-key cache store on disk: it is written slice by slice from the
// entries' texts, and read with the entries' texts kept inside the decrypted
// store. The file must hold exactly the general writer's text, whatever path
// the entries came by, and a damaged file is refused as any store is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/models_json.hpp"
#include "storage_test_util.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {
namespace {

using testing::CacheEntry;
using testing::GeneralCacheStoreText;
using testing::ReadFile;
using testing::TempDir;
using testing::TestSymKey;

bool HasTemporaryFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find("_temp_") != std::string::npos) return true;
  }
  return false;
}

// The decrypted content of the cache store file.
std::string Plaintext(const FileStorage& db) {
  const std::string file = ReadFile(db.path(kEncryptionSessionsFile));
  auto clear = db.EncryptionKey.Decrypt(AsBytes(file));
  EXPECT_TRUE(clear.has_value());
  return clear ? ToString(*clear) : std::string();
}

std::string Uuid(std::size_t i) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 0xffffffffu, i);
  return buf;
}

encryptionSessionsMap ManyEntries(std::size_t n) {
  encryptionSessionsMap m;
  const Time base = Time::FromUnix(1700000000, 0, 3600);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string b64 = utils::Base64Encode(Bytes(64, static_cast<std::uint8_t>(i)));
    // Times with and without fractions, in several offsets.
    const Time when = Time::FromUnix(1700000000 + static_cast<std::int64_t>(i), static_cast<std::int64_t>(i % 7) * 1000,
                                     static_cast<std::int32_t>(i % 3) * -1800);
    m.emplace(Uuid(i), CacheEntry(b64, i == 0 ? base : when, static_cast<int>(i % 4), i % 4 == 2 ? Uuid(n + i) : "",
                             i % 4 == 3 ? Uuid(2 * n + i) : "", ""));
  }
  return m;
}

// Entries with a text made as the cache makes it, or without one.
encryptionSessionsMap WithTexts(encryptionSessionsMap m, bool texts) {
  for (auto& [key, e] : m) e.Text = texts ? CacheMemberText(key, e).value() : SharedText();
  return m;
}

TEST(CacheStoreFile, HoldsTheGeneralWritersTextWhateverPathTheEntriesCameBy) {
  const Time t = Time::FromUnix(1700000000, 123456789, 3600);
  const std::vector<std::pair<std::string, encryptionSessionsMap>> stores = {
      {"empty", {}},
      {"one entry", {{"0b6cf2f7-3f1f-4a4e-9c55-04d3e4f0f2a1", CacheEntry("q83vASNFZ4k=", t, 1, "", "", "")}}},
      {"escapes and unicode",
       {{"quote\"and\\backslash", CacheEntry("x\"y", t, 3, "", "a\\b", "")},
        {"controls\x01\t\n", CacheEntry("\x7f", t, -7, "\x1f", "", "\r")},
        {"utf8-\xc3\xa9\xe2\x82\xac", CacheEntry("\xc3\xa9", t, 6, "\xf0\x9f\x94\x91", "", "")},
        {"invalid-utf8-\xff\xfe", CacheEntry("\x80", Time::FromUnix(0), 0, "\xc3", "\xed\xa0\x80", "")}}},
      {"10,000 entries", ManyEntries(10000)},
  };
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    const std::string want = GeneralCacheStoreText(store);
    TempDir tmp;
    const auto key = TestSymKey();
    for (bool texts : {true, false}) {
      FileStorage db(key, tmp.path());
      ASSERT_TRUE(db.initialize().has_value());
      encryptionSessionCache cache;
      cache.replace(WithTexts(store, texts));
      ASSERT_TRUE(db.writeEncryptionSessions(cache).has_value());
      EXPECT_EQ(Plaintext(db), want);
      ASSERT_TRUE(db.close().has_value());
    }
    // Read back (texts inside the decrypted store), written again: the same
    // bytes, and the same entries.
    FileStorage db(key, tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    encryptionSessionCache back;
    ASSERT_TRUE(db.readEncryptionSessions(back).has_value());
    EXPECT_EQ(back.size(), store.size());
    EXPECT_EQ(GeneralCacheStoreText(back.copy()), want);  // invalid UTF-8 comes back as U+FFFD
    ASSERT_TRUE(db.writeEncryptionSessions(back).has_value());
    EXPECT_EQ(Plaintext(db), want);
    EXPECT_FALSE(HasTemporaryFile(tmp.path()));
  }
}

TEST(CacheStoreFile, EntriesReadOutliveTheRestOfTheirStore) {
  // The entries read keep the decrypted store alive through their texts:
  // dropping most of them, adding others and replacing the rest must leave
  // every remaining text whole.
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  {
    encryptionSessionCache cache;
    cache.replace(WithTexts(ManyEntries(2000), true));
    ASSERT_TRUE(db.writeEncryptionSessions(cache).has_value());
  }
  encryptionSessionCache cache;
  cache.setTTL(std::chrono::nanoseconds(-1));
  ASSERT_TRUE(db.readEncryptionSessions(cache).has_value());
  encryptionSessionsMap kept;
  {
    encryptionSessionsMap all = cache.copy();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (std::distance(all.begin(), it) % 97 == 0) kept.insert(*it);
    }
  }
  cache.replace(kept);  // the only references left to the decrypted store
  const auto newKey = TestSymKey();
  cache.Set("zzzz-new", newKey, {1, "", "", "", false});
  ASSERT_TRUE(db.writeEncryptionSessions(cache).has_value());
  const encryptionSessionsMap now = cache.copy();
  EXPECT_EQ(now.size(), kept.size() + 1);
  EXPECT_EQ(Plaintext(db), GeneralCacheStoreText(now));
  auto hit = cache.get("zzzz-new");
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_TRUE((*hit)->Symkey == newKey);
}

TEST(CacheStoreFile, DamagedStoreIsRefusedWithItsCode) {
  TempDir tmp;
  const auto key = TestSymKey();
  std::string good, text;
  {
    FileStorage db(key, tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    encryptionSessionCache cache;
    cache.replace(WithTexts(ManyEntries(300), true));
    ASSERT_TRUE(db.writeEncryptionSessions(cache).has_value());
    good = ReadFile(db.path(kEncryptionSessionsFile));
    text = Plaintext(db);
    ASSERT_TRUE(db.close().has_value());
  }
  auto sealed = [&](std::string plain) { return ToString(key.Encrypt(AsBytes(plain)).value()); };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x04;
  struct Case {
    const char* name;
    std::string content;
    const utils::MorvaError* code;  // null: a plain error, without a code
  } cases[] = {
      {"47 bytes", good.substr(0, 47), nullptr},
      {"last byte gone", good.substr(0, good.size() - 1), &symmetric_key::ErrorDecryptMacMismatch},
      {"one block gone", good.substr(0, good.size() - 48) + good.substr(good.size() - 32),
       &symmetric_key::ErrorDecryptMacMismatch},
      {"a bit flipped", flipped, &symmetric_key::ErrorDecryptMacMismatch},
      {"a byte added", good + "x", &symmetric_key::ErrorDecryptMacMismatch},
      {"authentic but cut JSON", sealed(text.substr(0, text.size() / 2)), nullptr},
      {"authentic but not a store", sealed("[1]"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(tmp.sub(std::string(kEncryptionSessionsFile)), std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    FileStorage db(key, tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    encryptionSessionCache cache;
    cache.replace(WithTexts(ManyEntries(3), true));
    auto st = db.readEncryptionSessions(cache);
    ASSERT_FALSE(st.has_value());
    if (c.code != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.code)) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().AsMorva(), nullptr) << st.error().Text();
    }
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(CacheStoreFile, AStoreThatCannotBeEncodedLeavesTheFileAsItWas) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  encryptionSessionsMap m = WithTexts(ManyEntries(1000), true);
  encryptionSessionCache cache;
  cache.replace(m);
  ASSERT_TRUE(db.writeEncryptionSessions(cache).has_value());
  const std::string before = ReadFile(db.path(kEncryptionSessionsFile));
  // An entry without a text whose time has no text form, last in key order
  // (the slices before it are already sealed when it is met).
  m.emplace("zzzz", CacheEntry("QUJD", Time::FromCivil(10000, 1, 1), 1, "", "", ""));
  cache.replace(m);
  auto st = db.writeEncryptionSessions(cache);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("year outside of range"), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadFile(db.path(kEncryptionSessionsFile)), before);
  EXPECT_FALSE(HasTemporaryFile(tmp.path()));
}

TEST(CacheStoreFile, ConcurrentRetrievalsAndAClose) {
  // Threads cache keys and write the store (as retrievals do), one cleans,
  // then the database closes under them: every write succeeds or is refused
  // as closed, and the file ends with a whole store holding what the cache
  // held at its last write.
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  encryptionSessionCache cache;
  cache.setTTL(std::chrono::hours(24 * 365 * 100));  // the clean-ups take the lock and keep every entry
  cache.replace(WithTexts(ManyEntries(500), true));
  std::atomic<int> other{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25 && !stop.load(); ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i % 5);
        cache.Set(id, TestSymKey(), {1, "", "", "", false});
        if (i % 7 == 3) cache.del(id);
        Status st = db.writeEncryptionSessions(cache);
        if (!st && !st.error().Is(ErrorDatabaseClosed)) other.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) cache.clean();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(db.close().has_value());
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  encryptionSessionsMap back;
  ASSERT_TRUE(readStorage(db.path(kEncryptionSessionsFile), key, back).has_value());
  EXPECT_GE(back.size(), 500u);
  for (const auto& [id, e] : back) EXPECT_EQ(e.Text.view(), CacheMemberText(id, e)->view());
  EXPECT_FALSE(HasTemporaryFile(tmp.path()));
}

}  // namespace
}  // namespace morva::sdk
