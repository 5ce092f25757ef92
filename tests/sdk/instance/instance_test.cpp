/*
 * Tests an instance's start, stop and state checks against memory and file databases and a fake
 * API server. Initialize checks its options in a fixed order, fills defaults back into the
 * caller's options, and leaves no trace when it refuses. Close stops the session-cache cleanup
 * timer and closes the database once; a failed database close leaves the instance open so Close
 * can be retried. Forwarding databases inject close, read and write failures to show how the
 * instance reacts. The last tests check that a session id read from a message, header bytes or a
 * file matches what retrieval and opening use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "fake_server/api_server.hpp"
#include "messages/messages.hpp"
#include "instance_fixture.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/sessions/sessions.hpp"
#include "support/forwarding_database.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::TestOptions;

// The cases fix the order of the checks: app id, then key size, then platform, then database. Only
// the first failure is reported, so "everything wrong" gives INVALID_APP_ID.
TEST(InitializeValidation, FirstFailingCheckWins) {
  struct Case {
    const char* name;
    std::string appId;
    int keySize;
    std::string platform;
    bool database;
    const char* code;  // "" when the options are valid
  } cases[] = {
      {"valid", testing::kAppId, 1024, "p", true, ""},
      {"key size 0 is 4096", testing::kAppId, 0, "p", true, ""},
      {"upper-case app id", "00000000-0000-4000-8000-00000000000A", 1024, "p", true, "INVALID_APP_ID"},
      {"app id not a UUID", "app", 1024, "p", true, "INVALID_APP_ID"},
      {"key size 3072", testing::kAppId, 3072, "p", true, "INVALID_KEY_SIZE"},
      {"negative key size", testing::kAppId, -1024, "p", true, "INVALID_KEY_SIZE"},
      {"empty platform", testing::kAppId, 2048, "", true, "SDK_PLATFORM_REQUIRED"},
      {"no database", testing::kAppId, 4096, "p", false, "SDK_DATABASE_REQUIRED"},
      {"bad app id and empty platform", "x", 1024, "", true, "INVALID_APP_ID"},
      {"everything wrong", "x", 3072, "", false, "INVALID_APP_ID"},
      {"bad key size, no platform, no database", testing::kAppId, 1, "", false, "INVALID_KEY_SIZE"},
      {"empty platform and no database", testing::kAppId, 1024, "", false, "SDK_PLATFORM_REQUIRED"},
  };
  for (const Case& c : cases) {
    InitializeOptions o = TestOptions();
    o.AppId = c.appId;
    o.KeySize = c.keySize;
    o.Platform = c.platform;
    auto memory = std::make_shared<MemoryStorage>();
    o.Database = c.database ? memory : nullptr;
    // The writer starts null so the check below can show that a refused start left it unfilled.
    o.LogWriter = nullptr;

    auto state = Initialize(o);
    EXPECT_EQ(CodeOf(state), c.code) << c.name;
    if (state) {
      // A successful start initialized the caller's memory storage; a closed instance is needed
      // before the next case.
      EXPECT_TRUE(memory->initialized()) << c.name;
      EXPECT_TRUE((*state)->Close()) << c.name;
    } else {
      // A refused start did nothing beyond the key-size default.
      EXPECT_FALSE(memory->initialized()) << c.name;
      EXPECT_EQ(o.LogWriter, nullptr) << c.name;
      const auto* err = state.error().AsMorva();
      ASSERT_NE(err, nullptr) << c.name;
      // A refusal is a Morva error with empty Details.
      EXPECT_EQ(err->Details, "") << c.name;
    }
  }
}

TEST(InitializeDefaults, KeySizeZeroBecomes4096AndWriterIsFilled) {
  InitializeOptions o = TestOptions();
  o.KeySize = 0;
  o.LogWriter = nullptr;
  auto state = Initialize(o);
  ASSERT_TRUE(state) << state.error().Text();
  // The default is written back into the caller's options as well as kept in the instance's own
  // copy.
  EXPECT_EQ(o.KeySize, 4096);
  EXPECT_EQ((*state)->options().KeySize, 4096);
  EXPECT_NE(o.LogWriter, nullptr);
  // The instance shares the caller's database object.
  EXPECT_EQ((*state)->options().Database, o.Database);
  EXPECT_TRUE((*state)->Close());
}

TEST(InitializeDefaults, CleanupInterval) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds want;
    bool armed;
  } cases[] = {
      {1h, 0ns, 1h, true},
      {0ns, 0ns, 10s, true},
      {-5s, 0ns, 10s, true},
      {1500ms, 0ns, 10s, true},
      {1h, 5s, 5s, true},
      {1h, -1ns, -1ns, false},
      {-1ns, -1h, -1h, false},
  };
  for (const Case& c : cases) {
    InitializeOptions o = TestOptions();
    o.EncryptionSessionCacheTTL = c.ttl;
    o.EncryptionSessionCacheCleanupInterval = c.interval;
    auto state = Initialize(o);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(o.EncryptionSessionCacheCleanupInterval, c.want) << c.ttl.count() << " " << c.interval.count();
    const encryptionSessionCache& cache = (*state)->store().encryptionSessionsCache;
    EXPECT_EQ(cache.cacheTTL(), c.ttl);
    EXPECT_EQ(cache.cleanupArmed(), c.armed);
    ASSERT_TRUE((*state)->Close());
    // Close disarms the cleanup timer in every case.
    EXPECT_FALSE(cache.cleanupArmed());
  }
}

TEST(InitializeClient, FixedHeadersAndOneTrailingSlashDropped) {
  fake_server::ApiServer server;
  // The base URL ends in "//" so the check below shows that only one trailing slash is removed.
  InitializeOptions o = TestOptions(server.BaseURL() + "//");
  auto state = Initialize(o);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(server.journal().Size(), 0u) << "no request at start";

  auto& client = dynamic_cast<tovanApiClient&>((*state)->apiClient());
  // Exactly one slash is dropped, so the transport's URL still ends in "/".
  EXPECT_EQ(client.transport().ApiURL(), server.BaseURL() + "/");
  EXPECT_FALSE((*state)->hasSession());

  (void)client.getChallenge();  // the fake server does not know the "//" path: only the request matters
  auto sent = server.journal().Last();
  ASSERT_TRUE(sent.has_value());
  // The request path is the remaining "/" followed by "/api/…", which the fake server does not
  // route; only the recorded request matters.
  EXPECT_EQ(sent->Path, "//api/user/create_challenge/");
  EXPECT_EQ(sent->HeaderValues("X-MORVA-APP-ID"), std::vector<std::string>{testing::kAppId});
  // Each fixed header is sent exactly once, and the version header embeds the options' platform.
  EXPECT_EQ(sent->HeaderValues("X-MORVA-VERSION"), std::vector<std::string>{"zephkit/test-platform/0.10.0-beta.1"});
  EXPECT_TRUE((*state)->Close());
}

// A database that counts closes and can be told to fail them (or the read
// of the groups store).
struct CountingDatabase : testing::ForwardingDatabase {
  CountingDatabase() {
    // Each close is counted before any injected failure, so a failed attempt still counts.
    Before(Op::Close, [this]() -> Status {
      ++closes;
      if (failClose) return Fail(Error::Plain("close failed"));
      return Ok();
    });
    Before(Op::ReadGroups, [this]() -> Status {
      if (failReadGroups) return Fail(Error::Plain("groups unreadable"));
      return Ok();
    });
  }
  int closes = 0;
  bool failClose = false;
  bool failReadGroups = false;
};

TEST(Close, TwiceClosesTheDatabaseOnce) {
  InitializeOptions o = TestOptions();
  auto db = std::make_shared<CountingDatabase>();
  o.Database = db;
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)->Close());
  // The second Close succeeds without closing the database again.
  EXPECT_TRUE((*state)->Close());
  EXPECT_EQ(db->closes, 1);
  EXPECT_TRUE((*state)->closed());
  EXPECT_EQ(CodeOf((*state)->checkSdkState(false)), "SDK_CLOSED");
}

TEST(Close, DatabaseErrorKeepsTheInstanceOpen) {
  InitializeOptions o = TestOptions();
  auto db = std::make_shared<CountingDatabase>();
  o.Database = db;
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  // Only the database's close fails; by then the cleanup timer is already stopped and is not
  // restarted.
  db->failClose = true;
  auto closed = (*state)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "close failed");
  EXPECT_FALSE((*state)->closed());
  EXPECT_TRUE((*state)->checkSdkState(false));
  EXPECT_FALSE((*state)->store().encryptionSessionsCache.cleanupArmed()) << "the timer stays stopped";

  db->failClose = false;
  // The retry reaches the database again, so it has now been asked to close twice.
  EXPECT_TRUE((*state)->Close());
  EXPECT_EQ(db->closes, 2);
}

TEST(Initialize, FailedStoreReadClosesTheDatabaseAgain) {
  InitializeOptions o = TestOptions();
  auto db = std::make_shared<CountingDatabase>();
  db->failReadGroups = true;
  o.Database = db;
  auto state = Initialize(o);
  ASSERT_FALSE(state);
  // The groups read happens after the database is opened; its failure is returned as is and the
  // database is closed once.
  EXPECT_EQ(state.error().Text(), "groups unreadable");
  EXPECT_EQ(db->closes, 1);
}

TEST(CheckSdkState, AccountAndClosedStates) {
  InitializeOptions o = TestOptions();
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  State& s = **state;
  // checkSdkState(true) needs an account and checkSdkState(false) needs none. After Close both
  // return SDK_CLOSED, whatever the account state.
  EXPECT_EQ(CodeOf(s.checkSdkState(true)), "REQUIRE_ACCOUNT");
  EXPECT_EQ(CodeOf(s.checkSdkState(false)), "");
  testing::SetTestAccount(s);
  EXPECT_EQ(CodeOf(s.checkSdkState(true)), "");
  EXPECT_EQ(CodeOf(s.checkSdkState(false)), "REQUIRE_NO_ACCOUNT");
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(CodeOf(s.checkSdkState(true)), "SDK_CLOSED");
  EXPECT_EQ(CodeOf(s.checkSdkState(false)), "SDK_CLOSED");
}

// After a change the server applied, the current device is what memory
// holds whatever the disk did: written when it can be, else logged (with
// the operation, the record and the write's error) and never returned.
// Before the server may learn a change, a failed write undoes it and is
// returned. Either way a change that changes nothing writes nothing.
struct DeviceWrites : testing::ForwardingDatabase {
  // The write is counted before any injected failure, and the device id is recorded only when the
  // write goes through.
  Status writeCurrentDevice(const currentDeviceStorage& s) override {
    ++writes;
    if (fail) return Fail(Error::Plain("disk full"));
    written = s.get().DeviceId;
    return ForwardingDatabase::writeCurrentDevice(s);
  }
  bool fail = false;
  int writes = 0;
  std::string written;  // the device id of the last record written
};

TEST(KeepCurrentDevice, WrittenOrLoggedNeverReturned) {
  auto log = std::make_shared<std::ostringstream>();
  InitializeOptions o = TestOptions("http://127.0.0.1:1", log);
  auto db = std::make_shared<DeviceWrites>();
  o.Database = db;
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  State& s = **state;
  auto setDevice = [](std::string id) {
    return [id = std::move(id)](currentDevice& d) {
      d.UserId = testing::kUserId;
      d.DeviceId = id;
      return true;
    };
  };

  // A change that returns true is kept in memory, written to disk, and leaves nothing in the log.
  EXPECT_TRUE(s.keepCurrentDevice("Renew", "the renewed device", setDevice(testing::kDeviceId)));
  EXPECT_EQ(s.store().currentDevice.get().DeviceId, testing::kDeviceId);
  EXPECT_EQ(db->written, testing::kDeviceId);
  EXPECT_EQ(log->str().find("could not be written"), std::string::npos) << log->str();
  // A change that returns false makes keepCurrentDevice return false and writes nothing, so the
  // write count stays at 1.
  EXPECT_FALSE(s.keepCurrentDevice("Renew", "nothing", [](currentDevice&) { return false; }));
  EXPECT_EQ(db->writes, 1);

  db->fail = true;
  const std::string second = "33333333-3333-4333-8333-333333333333";
  // With the disk failing, keepCurrentDevice still returns true and memory holds the new device.
  // The disk keeps the old one, and the log names the operation and the record, followed by the
  // disk error.
  EXPECT_TRUE(s.keepCurrentDevice("Renew", "the renewed device", setDevice(second)));
  EXPECT_EQ(s.store().currentDevice.get().DeviceId, second);
  EXPECT_EQ(db->written, testing::kDeviceId);
  const std::string text = log->str();
  const auto line = text.find("Renew: the renewed device could not be written");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find("disk full", line), std::string::npos) << text;

  // storeCurrentDevice returns the write failure and leaves memory on the previous device.
  const auto failed = s.storeCurrentDevice(setDevice(testing::kDeviceId));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("disk full"), std::string::npos);
  EXPECT_EQ(s.store().currentDevice.get().DeviceId, second);
  db->fail = false;
  EXPECT_TRUE(s.storeCurrentDevice(setDevice(testing::kDeviceId)));
  EXPECT_EQ(s.store().currentDevice.get().DeviceId, testing::kDeviceId);
  EXPECT_EQ(db->written, testing::kDeviceId);
  EXPECT_TRUE(s.Close());
}

// Each Options call opens a new FileStorage on the same temporary directory, encrypted with the
// given key.
class FileDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = symmetric_key::Generate();
    ASSERT_TRUE(k);
    key_ = k->Encode();
  }

  InitializeOptions Options(ByteView key) {
    InitializeOptions o = TestOptions();
    auto db = FileStorage::New(key, dir_.path());
    EXPECT_TRUE(db);
    o.Database = std::shared_ptr<FileStorage>(std::move(*db));
    return o;
  }

  testing::TempDir dir_;
  SecureBytes key_;
};

TEST_F(FileDatabase, SecondInstanceOnTheSameDirectoryIsLockedUntilClose) {
  InitializeOptions first = Options(key_);
  auto a = Initialize(first);
  ASSERT_TRUE(a) << a.error().Text();

  InitializeOptions second = Options(key_);
  auto b = Initialize(second);
  // The first instance holds the directory's lock, so a second one cannot start until the first is
  // closed.
  EXPECT_EQ(CodeOf(b), "DATABASE_LOCKED");

  ASSERT_TRUE((*a)->Close());
  InitializeOptions third = Options(key_);
  auto c = Initialize(third);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Close());
}

TEST_F(FileDatabase, StoresSurviveCloseAndAWrongKeyDoesNotKeepTheLock) {
  {
    InitializeOptions o = Options(key_);
    auto s = Initialize(o);
    ASSERT_TRUE(s);
    // The account written here must still be readable by a later instance that uses the right key.
    testing::SetTestAccount(**s);
    ASSERT_TRUE((*s)->Close());
  }
  auto otherKey = symmetric_key::Generate();
  ASSERT_TRUE(otherKey);
  InitializeOptions wrong = Options(otherKey->Encode());
  auto refused = Initialize(wrong);
  // A wrong key fails the decryption check, and the lock it took is released even though `wrong`
  // still holds its database object.
  EXPECT_EQ(CodeOf(refused), "SYMKEY_DECRYPT_MAC_MISMATCH");

  // The refused start's database object is still alive, yet the lock is free.
  InitializeOptions right = Options(key_);
  auto s = Initialize(right);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->currentUserId(), testing::kUserId);
  EXPECT_EQ(CodeOf((*s)->checkSdkState(true)), "");
  EXPECT_TRUE((*s)->Close());
}

TEST(KeyPair, TwoDistinctKeysOfTheInstanceSizeUntilClose) {
  InitializeOptions o = TestOptions();
  auto state = Initialize(o);
  ASSERT_TRUE(state) << state.error().Text();
  auto pair = generateKeyPair(**state);
  ASSERT_TRUE(pair) << pair.error().Text();
  // Both keys take the instance's key size of 1024 bits, and they must differ.
  EXPECT_EQ(pair->first.Bits(), 1024);
  EXPECT_EQ(pair->second.Bits(), 1024);
  EXPECT_FALSE(pair->first == pair->second);

  EXPECT_TRUE((*state)->Close());
  // Once the instance is closed, key generation returns SDK_CLOSED.
  EXPECT_EQ(CodeOf(generateKeyPair(**state)), "SDK_CLOSED");
}

// The session a message is retrieved for (its id as read by
// ParseSessionIdFromMessage) is the session that opens it: both read the
// envelope the same way, whatever its duplicate members, name cases and nulls.
TEST(ParseSessionId, RetrievalAndOpeningReadTheSameSession) {
  const std::string a = "33333333-3333-4333-8333-333333333333";
  const std::string b = "44444444-4444-4444-8444-444444444444";
  const auto key = symmetric_key::Generate().value();
  // The message is sealed for session b with a key that all the envelopes below share.
  const std::string sealed = messages::EncryptMessage("abc", b, &key).value();
  const std::string data = messages::UnmarshalMessage(sealed).value().Data;
  auto member = [](const std::string& name, const std::string& value) { return "\"" + name + "\":" + value; };
  auto text = [](const std::string& v) { return "\"" + v + "\""; };
  const std::string d = member("data", text(data));
  // The envelopes mix duplicate members, name cases and null values. Parsing must return the same
  // id as UnmarshalMessage, and decryption with that id must give back "abc".
  const std::vector<std::string> envelopes = {
      sealed,
      "{" + d + "," + member("sessionId", text(a)) + "," + member("SESSIONID", text(b)) + "}",
      "{" + d + "," + member("SESSIONID", text(a)) + "," + member("sessionId", text(b)) + "}",
      "{" + d + "," + member("sessionId", text(b)) + "," + member("sessionId", "null") + "}",
      "{" + d + "," + member("sessionId", text(b)) + "," + member("SessionID", "null") + "}",
      "{" + d + "," + member("sessionId", text(a)) + "," + member("sessionId", text(b)) + "}",
      "{" + d + "," + member("sessionid", text(b)) + "," + member("Data", "null") + "}",
      "{" + member("sessionId", "null") + "," + member("sessionId", text(b)) + "," + d + "}",
  };
  for (const std::string& envelope : envelopes) {
    SCOPED_TRACE(envelope);
    auto id = sessions::ParseSessionIdFromMessage(envelope);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, messages::UnmarshalMessage(envelope).value().SessionId);
    auto clear = messages::DecryptMessage(envelope, *id, &key);
    ASSERT_TRUE(clear) << clear.error().Text();
    EXPECT_EQ(*clear, "abc");
  }
}

TEST(ParseSessionId, MessageFileBytesAndPath) {
  const std::string id = "33333333-3333-4333-8333-333333333333";
  EXPECT_EQ(sessions::ParseSessionIdFromMessage(R"({"data":"AAAA","sessionId":")" + id + "\"}").value_or("?"), id);
  // Input without a session id, including the JSON literal null, succeeds with an empty id. A
  // member named in upper case is still read.
  EXPECT_EQ(sessions::ParseSessionIdFromMessage("{}").value_or("?"), "");
  EXPECT_EQ(sessions::ParseSessionIdFromMessage(R"({"SESSIONID":")" + id + "\"}").value_or("?"), id);
  EXPECT_EQ(sessions::ParseSessionIdFromMessage("null").value_or("?"), "");
  // Text that is not such JSON fails with the JSON decoder's own error (a
  // plain error, "OTHER_ERROR" in C), not with the message envelope's code.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string(R"({"sessionId":5})"),
                                 std::string(R"({"data":true})"), deep}) {
    auto r = sessions::ParseSessionIdFromMessage(bad);
    ASSERT_FALSE(r) << bad;
    // Each failure must be a plain error, not a Morva one, and must carry a trace.
    EXPECT_EQ(r.error().AsMorva(), nullptr) << bad << ": " << r.error().Text();
    EXPECT_TRUE(r.error().HasTrace()) << bad;
  }

  auto header = encrypt_decrypt_file::GenerateFileHeader(id);
  ASSERT_TRUE(header);
  EXPECT_EQ(sessions::ParseSessionIdFromBytes(*header).value_or("?"), id);
  // Bytes that do not form a valid file header are refused.
  EXPECT_FALSE(sessions::ParseSessionIdFromBytes(AsBytes("MORVAHDX_")));

  testing::TempDir dir;
  const std::string path = dir.path() + "/f.morva";
  {
    std::ofstream out(path, std::ios::binary);
    // Writes only the header bytes, which are enough for the file parse to read the session id.
    out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  }
  EXPECT_EQ(sessions::ParseSessionIdFromFile(path).value_or("?"), id);
  // A missing file is an error, not an empty id.
  EXPECT_FALSE(sessions::ParseSessionIdFromFile(dir.path() + "/missing.morva"));
}

}  // namespace
}  // namespace morva::sdk
