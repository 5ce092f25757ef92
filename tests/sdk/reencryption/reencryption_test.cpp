// Re-encryption for a user's new device and conversion of two-man-rule
// accesses, between instances on the stateful fake API server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "../sessions/sharing_fixture.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk::testing {
namespace {

using namespace std::chrono_literals;

// The first two paths are patterns in which [^/]+ stands for any device id.
constexpr const char* kMissingPath = "/api/device/[^/]+/missing_encrypted_message_keys/";
constexpr const char* kUploadPath = "/api/device/[^/]+/add_encrypted_message_keys/";
constexpr const char* kDevicesPath = "/api/device/devices_missing_keys/";
constexpr const char* kListPath = "/api/tmr_keys/";
constexpr const char* kConvertPath = "/api/tmr_keys/convert/";
constexpr const char* kEmail = "erin@example.com";

// No restarts, and provisioning waits of 1 ms growing by 1 ms up to 2 ms for at most 3 retries, so
// waiting tests finish in milliseconds.
MassReencryptOptions Options(std::int64_t batch) {
  return MassReencryptOptions{.Retries = 0,
                              .RetrieveBatchSize = batch,
                              .WaitProvisioning = true,
                              .WaitProvisioningTime = 1ms,
                              .WaitProvisioningTimeMax = 2ms,
                              .WaitProvisioningTimeStep = 1ms,
                              .WaitProvisioningRetries = 3,
                              .ForceLocalAccountUpdate = true};
}

class ReencryptTest : public SharingTest {
 protected:
  // Alice is the only actor until a test adds a device or another user.
  void SetUp() override { alice_ = &Add("alice"); }

  // `n` sessions of Alice's; their ids.
  std::vector<std::string> Seal(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      // Alice creates each session for herself alone. A failed Create is skipped, so it shows up
      // later as a count that falls short of `n`.
      auto s = Create(*alice_, {alice_});
      if (s) ids.push_back(s->Id());
    }
    return ids;
  }

  // A second device of Alice's with an instance of its own.
  Actor& NewDevice(const std::string& name = "alice2") {
    // The server registers a new device under Alice's user, and Install gives it an instance.
    auto d = fake_server::AddSeededDevice(server_, alice_->User);
    if (!d) ADD_FAILURE() << d.error().Text();
    return Install(name, std::move(*d));
  }

  static int Readable(Actor& who, const std::vector<std::string>& ids) {
    int n = 0;
    // Counts the ids whose session the actor's instance can retrieve.
    for (const auto& id : ids) n += sdk::sessions::RetrieveEncryptionSession(*who.Sdk, id, false, false, false) ? 1 : 0;
    return n;
  }

  // A session of Alice's whose key for her device is `token` (hash `hash`).
  std::string PlantToken(const std::string& token, const std::string& hash) {
    // Writes the message straight into the server state with one token for Alice's current device,
    // so the token can be anything, even text that is not base64.
    return server_.WithState([&](fake_server::ServerState& s) {
      fake_server::MessageRecord m{.Id = fake_server::NewUUID(), .OwnerId = alice_->User.UserId};
      m.Tokens.push_back({alice_->User.DeviceId, hash, token});
      m.UserRights[alice_->User.UserId] = {.Read = true, .Forward = true, .Revoke = true};
      const std::string id = m.Id;
      s.Messages[id] = std::move(m);
      return id;
    });
  }

  // The counts reached and the code of the error that ended the call ("" on
  // success).
  std::pair<MassReencryptCounts, std::string> Reencrypt(const std::string& deviceId,
                                                        const MassReencryptOptions& options) {
    // -1 marks counts that MassReencrypt never wrote. On success, the returned counts must equal
    // those written through `reached`.
    MassReencryptCounts reached{.Reencrypted = -1, .Failed = -1};
    auto r = reencryption::MassReencrypt(*alice_->Sdk, deviceId, options, &reached);
    if (r && (r->Reencrypted != reached.Reencrypted || r->Failed != reached.Failed)) ADD_FAILURE() << "counts differ";
    // A plain error gives its text through CodeOf, which the bad-arguments cases rely on.
    return {reached, r ? std::string() : CodeOf(r.error())};
  }

  Actor* alice_ = nullptr;
};

TEST_F(ReencryptTest, NewDeviceReadsEverySessionAfterBatchesOfMissingKeys) {
  const auto ids = Seal(7);
  Actor& second = NewDevice();
  EXPECT_EQ(Readable(second, ids), 0);
  // The missing-keys listing now answers in pages of 2 keys.
  server_.SetMissingKeysPageSize(2);

  // Only the new device lacks keys, so it is the only device listed.
  auto devices = reencryption::DevicesMissingKeys(*alice_->Sdk, true);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).DeviceId, second.User.DeviceId);

  server_.journal().Clear();
  auto [out, outCode] = Reencrypt(second.User.DeviceId, Options(3));
  ASSERT_EQ(outCode, "");
  EXPECT_EQ(out.Reencrypted, 7);
  EXPECT_EQ(out.Failed, 0);
  // Batches of at least 3 keys in pages of 2: 4 keys (2 pages), 3 keys (2
  // pages), then an empty page ends the run; one upload per batch with keys.
  EXPECT_EQ(Count("GET", kMissingPath), 5u);
  EXPECT_EQ(Count("POST", kUploadPath), 2u);
  const auto first = Requests("GET", kMissingPath).front();
  // Only the first listing asks for an error if the device is not provisioned yet; later listings
  // pass false.
  EXPECT_NE(first.Target.find("error_if_not_provisioned=true"), std::string::npos);
  EXPECT_NE(Requests("GET", kMissingPath).back().Target.find("error_if_not_provisioned=false"), std::string::npos);

  EXPECT_EQ(Readable(second, ids), 7);
  // Once the run is done, no device is listed as missing keys.
  EXPECT_TRUE(reencryption::DevicesMissingKeys(*alice_->Sdk, false)->empty());
}

TEST_F(ReencryptTest, UploadsGoOutAHundredKeysAtATime) {
  const asymkey::PublicKey& own = alice_->User.EncryptionKey.Public();
  // 250 tokens wrapped with Alice's own key, each over 64 bytes, so every one opens and can be
  // re-encrypted.
  for (int i = 0; i < 250; ++i) PlantToken(utils::Base64Encode(*own.Encrypt(Bytes(64, 9))), own.GetHash());
  Actor& second = NewDevice();
  // Pages and batches of 1000 take all 250 keys in one listing, and uploads go out as 100, 100 and
  // 50.
  server_.SetMissingKeysPageSize(1000);
  server_.journal().Clear();
  auto [out, outCode] = Reencrypt(second.User.DeviceId, Options(1000));
  ASSERT_EQ(outCode, "");
  EXPECT_EQ(out.Reencrypted, 250);
  std::vector<std::size_t> sizes;
  for (const auto& r : Requests("POST", kUploadPath)) sizes.push_back(nlohmann::json::parse(r.Body)["keys"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // A single listing request serves the whole run.
  EXPECT_EQ(Count("GET", kMissingPath), 1u);
}

// Batch sizes below 1 give a plain error with this text, and a malformed device id gives
// INVALID_DEVICE_ID, all before any request.
TEST_F(ReencryptTest, BadArgumentsAreRefusedBeforeAnyRequest) {
  Actor& second = NewDevice();
  struct Case {
    std::string device;
    std::int64_t batch;
    std::string code;  // the code, or the text of a plain error
  } cases[] = {
      {second.User.DeviceId, 0, "mass re-encryption: the batch size must be at least 1, got 0"},
      {second.User.DeviceId, -5, "mass re-encryption: the batch size must be at least 1, got -5"},
      {"not-a-device", 10, "INVALID_DEVICE_ID"},
  };
  for (const Case& c : cases) {
    server_.journal().Clear();
    auto [out, outCode] = Reencrypt(c.device, Options(c.batch));
    EXPECT_EQ(outCode, c.code) << c.code;
    EXPECT_EQ(server_.journal().All().size(), 0u) << c.code;
  }
  // A fresh UUID passes the local check and reaches the server, which answers UNKNOWN_DEVICE.
  auto [unknown, unknownCode] = Reencrypt(fake_server::NewUUID(), Options(10));
  EXPECT_EQ(unknownCode, "UNKNOWN_DEVICE");
}

TEST_F(ReencryptTest, KeysThatCannotBeOpenedFailAloneAndTheRunEnds) {
  const auto ids = Seal(4);
  // A key that Alice does not hold.
  const auto stranger = asymkey::PrivateKey::Generate(1024);
  ASSERT_TRUE(stranger);
  // Three bad tokens: text that is not base64 with no hash, 128 arbitrary bytes labelled with
  // Alice's hash, and a wrapping for the stranger's key.
  PlantToken("not base64 at all!", "");
  PlantToken(utils::Base64Encode(Bytes(128, 7)), alice_->User.EncryptionKey.Public().GetHash());
  PlantToken(utils::Base64Encode(*stranger->Public().Encrypt(Bytes(64, 1))), stranger->Public().GetHash());
  Actor& second = NewDevice();
  server_.SetMissingKeysPageSize(2);

  // Batches of 2: the failed keys stay missing and come back in every batch,
  // which grows by them; each is counted once.
  server_.journal().Clear();
  auto [out, outCode] = Reencrypt(second.User.DeviceId, Options(2));
  ASSERT_EQ(outCode, "");
  EXPECT_EQ(out.Reencrypted, 4);
  EXPECT_EQ(out.Failed, 3);
  // Only an upper bound, since the three failed keys come back in every listing.
  EXPECT_LE(Count("GET", kMissingPath), 12u);
  EXPECT_EQ(Readable(second, ids), 4);
}

TEST_F(ReencryptTest, KeysTheServerRefusesAreFailedAndEndTheRun) {
  Seal(5);
  Actor& second = NewDevice();
  // The server now expects another key for the device (renewed meanwhile):
  // every upload is refused.
  server_.WithState([&](fake_server::ServerState& s) { s.Devices.at(second.User.DeviceId).EncryptionKeyHash = "other"; });
  server_.SetMissingKeysPageSize(2);
  server_.journal().Clear();
  auto [out, outCode] = Reencrypt(second.User.DeviceId, Options(2));
  ASSERT_EQ(outCode, "");
  EXPECT_EQ(out.Reencrypted, 0);
  EXPECT_EQ(out.Failed, 2);
  EXPECT_EQ(Count("POST", kUploadPath), 1u);
}

TEST_F(ReencryptTest, AFailedRunRestartsAndCountsEachKeyOnce) {
  const auto ids = Seal(5);
  Actor& second = NewDevice();
  server_.SetMissingKeysPageSize(2);
  auto options = Options(2);

  // The first upload fails. Without restarts the error comes back with the
  // counts reached.
  server_.Queue("POST", kUploadPath, fake_server::ApiServer::Error(500, "BOOM"));
  auto [failed, failedCode] = Reencrypt(second.User.DeviceId, options);
  EXPECT_EQ(failedCode, "BOOM");
  EXPECT_EQ(failed.Reencrypted, 0);
  // Both keys of the refused batch count as failed, and none as re-encrypted.
  EXPECT_EQ(failed.Failed, 2);

  // With restarts, the keys that failed are accepted on the next run and
  // count as re-encrypted only.
  options.Retries = 2;
  // A 1 ms pause before each restart keeps the run short.
  options.WaitBetweenRetries = 1ms;
  server_.Queue("POST", kUploadPath, fake_server::ApiServer::Error(500, "BOOM"));
  // The restart lists the keys again, and the two that failed are uploaded and counted once, as
  // re-encrypted.
  auto [out, outCode] = Reencrypt(second.User.DeviceId, options);
  ASSERT_EQ(outCode, "");
  EXPECT_EQ(out.Reencrypted, 5);
  EXPECT_EQ(out.Failed, 0);
  EXPECT_EQ(Readable(second, ids), 5);
}

TEST_F(ReencryptTest, FirstBatchWaitsForProvisioning) {
  Seal(2);
  Actor& second = NewDevice();
  server_.SetDeviceProvisioned(second.User.DeviceId, false);

  // Waits of 1, 2, 2, 2 ms, then the server's error (five requests).
  server_.journal().Clear();
  auto options = Options(10);
  // 4 retries give 5 listing requests: the first one, plus one after each wait.
  options.WaitProvisioningRetries = 4;
  auto [out, outCode] = Reencrypt(second.User.DeviceId, options);
  EXPECT_EQ(outCode, "DEVICE_NOT_PROVISIONED_YET");
  EXPECT_EQ(Count("GET", kMissingPath), 5u);

  // Without waiting: one request.
  server_.journal().Clear();
  options.WaitProvisioning = false;
  EXPECT_EQ(Reencrypt(second.User.DeviceId, options).second, "DEVICE_NOT_PROVISIONED_YET");
  EXPECT_EQ(Count("GET", kMissingPath), 1u);

  // Provisioned while the run waits.
  options.WaitProvisioning = true;
  // 20 ms waits with up to 200 retries allow about 4 s, well beyond the release at 100 ms.
  options.WaitProvisioningTime = options.WaitProvisioningTimeMax = 20ms;
  options.WaitProvisioningRetries = 200;
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    server_.SetDeviceProvisioned(second.User.DeviceId, true);
  });
  auto [released, releasedCode] = Reencrypt(second.User.DeviceId, options);
  // The task is waited for before any ASSERT, so it never outlives the locals it captures by
  // reference.
  release.wait();
  ASSERT_EQ(releasedCode, "");
  EXPECT_EQ(released.Reencrypted, 2);
}

TEST_F(ReencryptTest, CloseEndsALongWaitPromptly) {
  Seal(1);
  Actor& second = NewDevice();
  server_.SetDeviceProvisioned(second.User.DeviceId, false);
  auto options = Options(10);
  // Waits of nanoseconds::max and an hour between restarts mean only Close can end this run within
  // the test.
  options.WaitProvisioningTime = options.WaitProvisioningTimeMax = std::chrono::nanoseconds::max();
  options.WaitProvisioningRetries = 1000;
  options.Retries = 1000;
  options.WaitBetweenRetries = 1h;

  // The run goes to another thread. After 200 ms it is expected to be waiting for provisioning.
  auto run = std::async(std::launch::async, [&] { return Reencrypt(second.User.DeviceId, options).second; });
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(alice_->Sdk->Close());
  // Close must return within 2 s, and the waiting run ends with SDK_CLOSED.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(run.get(), "SDK_CLOSED");
}

TEST_F(ReencryptTest, SingleDeviceListsNoneWithoutAsking) {
  server_.journal().Clear();
  // With only one device of Alice's, the listing is empty and the server is never asked.
  auto devices = reencryption::DevicesMissingKeys(*alice_->Sdk, true);
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(Count("GET", kDevicesPath), 0u);
}

class ConvertTest : public ReencryptTest {
 protected:
  // Erin is the second user. overKey_ over-encrypts each access made for her e-mail address, and
  // jwt_ is the server-minted proof of that factor that conversion needs.
  void SetUp() override {
    ReencryptTest::SetUp();
    erin_ = &Add("erin");
    auto k = symmetric_key::Generate();
    ASSERT_TRUE(k);
    overKey_ = k->Encode();
    jwt_ = server_.MintFactorJWT("EM", kEmail);
  }

  // `n` sessions of Alice's, each with an access for Erin's e-mail address.
  std::vector<std::string> SealForFactor(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto s = Create(*alice_, {alice_});
      if (!s) continue;
      // An access for Erin's e-mail address with the read right, over-encrypted with overKey_.
      auto access = s->AddTmrAccess(TmrRecipientWithRights{.AuthFactor = {.Type = "EM", .Value = kEmail},
                                                           .Rights = RecipientRights{.Read = true},
                                                           .OverEncryptionKey = overKey_});
      EXPECT_TRUE(access) << access.error().Text();
      ids.push_back(s->Id());
    }
    return ids;
  }

  // Counts the accesses still stored on the server.
  std::size_t AccessesLeft() {
    return server_.WithState([](fake_server::ServerState& s) { return s.TmrAccesses.size(); });
  }

  // Erin's second device (with an instance), then Erin converts everything
  // with listings of `pageSize` accesses (also the server's pagination limit).
  Result<ConvertTmrAccessesResponse> ConvertWithTwoDevices(std::int64_t pageSize) {
    auto d = fake_server::AddSeededDevice(server_, erin_->User);
    if (!d) return Forward(d.error());
    erin2_ = &Install("erin2", std::move(*d));
    // The page size is both the listing's pagination limit and the cap on device tokens per
    // conversion batch.
    server_.SetTmrPageSize(pageSize);
    server_.journal().Clear();
    // No filters; the last argument, false, keeps the accesses on the server after conversion.
    return reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, overKey_, std::nullopt, false);
  }

  Actor* erin_ = nullptr;
  Actor* erin2_ = nullptr;
  SecureBytes overKey_;
  std::string jwt_;
};

TEST_F(ConvertTest, AccessesBecomeKeysForEveryOwnDevice) {
  const auto ids = SealForFactor(5);
  // Pages of 3 accesses, batches of at most 3 device tokens for 2 devices:
  // one access per pass.
  auto out = ConvertWithTwoDevices(3);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Status, "ok");
  EXPECT_EQ(out->Converted.size(), 5u);
  EXPECT_EQ(out->Succeeded.size(), 5u);
  EXPECT_TRUE(out->Errored.empty());
  for (const auto& r : Requests("POST", kConvertPath)) {
    const auto body = nlohmann::json::parse(r.Body);
    std::size_t tokens = 0;
    for (const auto& mt : body["message_tokens"]) tokens += mt["device_tokens"].size();
    EXPECT_LE(tokens, 3u);
  }
  EXPECT_EQ(Readable(*erin_, ids), 5);
  EXPECT_EQ(Readable(*erin2_, ids), 5);
  EXPECT_EQ(AccessesLeft(), 5u) << "kept without deleteOnConvert";

  // Converted accesses are no longer listed: a second call sends nothing.
  server_.journal().Clear();
  auto again = reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, overKey_, std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Converted.empty());
  EXPECT_EQ(Count("POST", kConvertPath), 0u);
}

TEST_F(ConvertTest, ALimitBelowTheDeviceCountSpreadsAnAccessOverBatches) {
  const auto ids = SealForFactor(2);
  // A limit of 1 with two devices: each access needs two batches, so 2 accesses × 2 devices = 4
  // batches.
  auto out = ConvertWithTwoDevices(1);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Converted.size(), 2u);
  // One device token per batch; an access is listed as converted with the
  // batch that carries its last device's token.
  const auto batches = Requests("POST", kConvertPath);
  ASSERT_EQ(batches.size(), 4u);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto body = nlohmann::json::parse(batches[i].Body);
    ASSERT_EQ(body["message_tokens"].size(), 1u);
    EXPECT_EQ(body["message_tokens"][0]["device_tokens"].size(), 1u);
    // `converted` is empty in an access's first batch and names that access in its second, hence i
    // % 2.
    EXPECT_EQ(body["converted"].size(), i % 2) << "batch " << i;
  }
  EXPECT_EQ(Readable(*erin_, ids), 2);
  EXPECT_EQ(Readable(*erin2_, ids), 2);
}

TEST_F(ConvertTest, DeleteOnConvertRemovesTheAccesses) {
  const auto ids = SealForFactor(3);
  auto out = reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, overKey_,
                                TmrAccessesConvertFilters{.CreatedById = alice_->User.UserId}, true);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Converted.size(), 3u);
  EXPECT_EQ(AccessesLeft(), 0u);
  EXPECT_EQ(Readable(*erin_, ids), 3);
}

TEST_F(ConvertTest, ErrorsEndTheCallInOrder) {
  SealForFactor(2);
  auto wrongKey = symmetric_key::Generate()->Encode();
  // A session-id filter that is not a UUID and a 63-byte key both fail before any listing. A key
  // of the right length that opens nothing fails after the listing. No case sends a conversion
  // batch.
  struct Case {
    std::string name;
    std::optional<TmrAccessesConvertFilters> filters;
    SecureBytes key;
    std::string code;
    bool requests;
  } cases[] = {
      {"filter not an id", TmrAccessesConvertFilters{.SessionId = "../x"}, overKey_, "INVALID_UUID", false},
      {"short key", std::nullopt, SecureBytes(63, 1), "SYMKEY_DECODE_INVALID_LENGTH", false},
      {"wrong key", std::nullopt, wrongKey, "TMR_ACCESS_CANNOT_DECRYPT_ON_CONVERT", true},
  };
  for (const Case& c : cases) {
    server_.journal().Clear();
    auto out = reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, c.key, c.filters, false);
    EXPECT_EQ(CodeOf(out), c.code) << c.name;
    EXPECT_EQ(Count("GET", kListPath) > 0, c.requests) << c.name;
    EXPECT_EQ(Count("POST", kConvertPath), 0u) << c.name;
  }
}

// The listing's numbers cannot overflow the pass arithmetic nor keep it
// asking: the largest pagination limit with a page that repeats, or the
// largest page count, end the call with an error after at most two listing
// requests and before any conversion batch.
TEST_F(ConvertTest, HugeListingNumbersEndTheCallPromptly) {
  SealForFactor(2);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Builds a listing answer holding every stored access, with the given nb_page and
  // pagination_limit.
  const auto page = [&](std::int64_t nbPage, std::int64_t limit) {
    return server_.WithState([&](fake_server::ServerState& s) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& [id, a] : s.TmrAccesses) {
        items.push_back({{"id", a.Id}, {"data", a.Data}, {"message_id", a.MessageId}, {"created_by_id", a.CreatedById}});
      }
      return nlohmann::json{{"nb_page", nbPage}, {"pagination_limit", limit}, {"tmr_mks", items}};
    });
  };
  // `requests` is both the number of crafted answers queued and the number of listings expected;
  // `why` is text the error must contain.
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::size_t requests;
    const char* why;
  } cases[] = {
      {"largest limit, the page repeated", page(5, max), 2, "page 2 repeats results"},
      {"largest limit and page count", page(max, max), 1, "more than the 1000 a listing reads"},
      {"largest page count, one access a pass", page(max, 1), 1, "more than the 1000 a listing reads"},
  };
  for (const Case& c : cases) {
    // Queues c.requests copies of the crafted answer for the listing path.
    server_.Queue("GET", kListPath, fake_server::JsonAnswer(200, c.answer), static_cast<int>(c.requests));
    server_.journal().Clear();
    auto out = reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, overKey_, std::nullopt, false);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().Text().find(c.why), std::string::npos) << c.name << ": " << out.error().Text();
    EXPECT_EQ(Count("GET", kListPath), c.requests) << c.name;
    EXPECT_EQ(Count("POST", kConvertPath), 0u) << c.name;
  }
}

TEST_F(ConvertTest, AServerListingTheSameAccessesForEverCannotHoldTheCall) {
  SealForFactor(2);
  // The listing claims more pages and keeps showing the first page's
  // accesses, converted or not.
  auto page = server_.WithState([&](fake_server::ServerState& s) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, a] : s.TmrAccesses) {
      items.push_back({{"id", a.Id}, {"data", a.Data}, {"message_id", a.MessageId}, {"created_by_id", a.CreatedById}});
    }
    return nlohmann::json{{"nb_page", 50}, {"pagination_limit", 1}, {"tmr_mks", items}};
  });
  // 100 copies are queued, yet the call has to stop after at most 4 listings, with both accesses
  // converted.
  server_.Queue("GET", kListPath, fake_server::JsonAnswer(200, page), 100);
  server_.journal().Clear();
  auto out = reencryption::ConvertTmrAccesses(*erin_->Sdk, jwt_, overKey_, std::nullopt, false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Converted.size(), 2u);
  EXPECT_LE(Count("GET", kListPath), 4u);
}

}  // namespace
}  // namespace morva::sdk::testing
