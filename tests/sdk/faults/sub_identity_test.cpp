// A sub-identity whose validation's outcome this device did not learn: the
// answer was lost and the own chain could not be read right after. Its
// identity waits in the store, and the own chain decides what becomes of it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exported_identity/exported_identity.hpp"
#include "faults_fixture.hpp"
#include "support/refusal.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ApiServer;
using morva::testing::IsRefusal;

struct SubIdentity : ::testing::Test {
  ApiServer server;
  fake_server::SeededUser meUser = fake_server::SeedUser(server, {.DisplayName = "me"}).value();
  fake_server::SeededUser peerUser = fake_server::SeedUser(server, {.DisplayName = "peer"}).value();
  ScratchDir dir;
  symmetric_key::SymKey dbKey = symmetric_key::Generate().value();
  std::shared_ptr<FaultyDatabase> db;
  std::shared_ptr<State> me;
  std::shared_ptr<State> peer = OpenInstance(server, std::make_shared<MemoryStorage>(), "peer").value();
  std::size_t creationExchanges = 0;  // of one CreateSubIdentity on a live session

  void SetUp() override {
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*peer, peerUser.CurrentDevice()));
    Reopen();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*me, meUser.CurrentDevice()));
    std::vector<std::string> made;
    creationExchanges = ExchangesOfOneCreation(server, *me, made);
    ASSERT_EQ(made.size(), 2u);
  }
  void TearDown() override {
    if (me) {
      EXPECT_TRUE(me->Close());
    }
    EXPECT_TRUE(peer->Close());
  }

  void Reopen() {
    if (me) {
      ASSERT_TRUE(me->Close());
    }
    db = std::make_shared<FaultyDatabase>(std::make_shared<FileStorage>(dbKey, dir.path()));
    me = OpenInstance(server, db, "me").value();
  }

  // CreateSubIdentity "phone" (with `keys` when given) whose validation gets
  // `validation` and whose chain read right after fails: it fails, and
  // nothing says whether the device exists. Returns the id of the device the
  // server added.
  std::string LoseValidation(ApiServer::Fault validation, const std::optional<PreGeneratedKeys>& keys = std::nullopt) {
    EXPECT_TRUE(sdk::accounts::Heartbeat(*me));  // a live session: no login in the count
    ApiServer::Fault after = ApiServer::Fault::ServerError;
    server.FailExchange(creationExchanges, validation);
    server.AlsoFailExchange(creationExchanges + 1, after);
    auto sub = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone", .PreGeneratedKeys = keys});
    server.FailExchange(0, after);
    EXPECT_FALSE(sub);
    // The caller learns that a retry settles it.
    if (!sub) {
      EXPECT_NE(sub.error().Text().find("is not known"), std::string::npos) << sub.error().Text();
    }
    const auto waiting = me->store().currentDevice.get().PendingSubIdentities;
    EXPECT_EQ(waiting.size(), 1u);
    return waiting.empty() ? std::string() : waiting[0].DeviceId;
  }

  std::size_t ChainLength() {
    return server.WithState([&](fake_server::ServerState& s) { return s.Users[meUser.UserId].Chain.size(); });
  }
  // Whether `backup` is the identity of the chain's device `deviceId`.
  bool IsChainDevice(const SecureBytes& backup, const std::string& deviceId) {
    exported_identity::ExportedIdentity identity;
    return identity.UnmarshalBSON(backup) && identity.KeyId == deviceId && identity.UserId == meUser.UserId &&
           ChainNamesIdentity(server, backup);
  }
  bool InChain(const std::string& deviceId) { return ChainDevices(server, meUser.UserId).contains(deviceId); }
  std::size_t Waiting() { return me->store().currentDevice.get().PendingSubIdentities.size(); }
};

// The scenario in full: the device is in the chain, the call failed, the
// process ends. After a restart the retry hands back that very device, whose
// identity opens a session the peer made for me meanwhile.
TEST_F(SubIdentity, LostAnswerUnreadableChainThenRestartRetryHandsBackTheSameDevice) {
  for (ApiServer::Fault fault : {ApiServer::Fault::AnswerLost, ApiServer::Fault::CutShort}) {
    SCOPED_TRACE(fault == ApiServer::Fault::AnswerLost ? "answer lost" : "answer cut short");
    const std::string phone = LoseValidation(fault);
    ASSERT_FALSE(phone.empty());
    ASSERT_TRUE(InChain(phone)) << "the server validated the device";
    const std::size_t blocks = ChainLength();

    // Meanwhile the peer shares with me: with every device the chain names.
    auto session = sdk::sessions::CreateEncryptionSession(*peer, {{meUser.UserId, std::nullopt}}, false, "");
    ASSERT_TRUE(session) << session.error().Text();

    Reopen();
    ASSERT_EQ(Waiting(), 1u) << "the identity was not stored";
    auto again = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone"});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->DeviceId, phone);
    EXPECT_TRUE(IsChainDevice(again->BackupKey, phone));
    EXPECT_EQ(ChainLength(), blocks) << "the retry made another device";
    EXPECT_EQ(Waiting(), 0u);

    // The device handed back works: it opens the session made for me.
    auto other = OpenInstance(server, std::make_shared<MemoryStorage>(), "phone").value();
    ASSERT_TRUE(sdk::accounts::ImportIdentity(*other, again->BackupKey));
    EXPECT_TRUE(sdk::sessions::RetrieveEncryptionSession(*other, (*session)->Id(), false, false, false));
    EXPECT_TRUE(other->Close());

    // Handed back once: the next call makes a new device, also after a restart.
    Reopen();
    EXPECT_EQ(Waiting(), 0u);
    auto next = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone"});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_NE(next->DeviceId, phone);
    EXPECT_EQ(ChainLength(), blocks + 1);
  }
}

// While a validated device waits, a creation under another name, or under
// the same name with other pre-generated keys, is another device: it is made,
// and the waiting one stays until its own name is asked for again.
TEST_F(SubIdentity, OtherCreationsLeaveTheWaitingDeviceAlone) {
  const std::string phone = LoseValidation(ApiServer::Fault::AnswerLost);
  ASSERT_TRUE(InChain(phone));
  const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                             .SigningKey = asymkey::Generate(1024).value()};
  const struct {
    const char* name;
    CreateSubIdentityOptions options;
  } others[] = {
      {"another name", {.DeviceName = "laptop"}},
      {"other pre-generated keys", {.DeviceName = "phone", .PreGeneratedKeys = keys}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    auto made = sdk::accounts::CreateSubIdentity(*me, other.options);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_NE(made->DeviceId, phone);
    EXPECT_TRUE(IsChainDevice(made->BackupKey, made->DeviceId));
    EXPECT_EQ(Waiting(), 1u);
  }
  // Neither a device update nor a restart drops a device the chain names.
  ASSERT_TRUE(sdk::accounts::UpdateCurrentDevice(*me));
  Reopen();
  EXPECT_EQ(Waiting(), 1u);
  auto again = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DeviceId, phone);
  EXPECT_TRUE(IsChainDevice(again->BackupKey, phone));
}

// The retry of a creation made with pre-generated keys, with the same keys,
// gets the device made with them.
TEST_F(SubIdentity, RetryWithTheSamePreGeneratedKeysHandsBack) {
  const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                             .SigningKey = asymkey::Generate(1024).value()};
  server.FailExchange(creationExchanges, ApiServer::Fault::AnswerLost);
  server.AlsoFailExchange(creationExchanges + 1, ApiServer::Fault::ServerError);
  EXPECT_FALSE(sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone", .PreGeneratedKeys = keys}));
  server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_EQ(Waiting(), 1u);
  const std::string phone = me->store().currentDevice.get().PendingSubIdentities[0].DeviceId;
  Reopen();
  auto again = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone", .PreGeneratedKeys = keys});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DeviceId, phone);
  EXPECT_TRUE(IsChainDevice(again->BackupKey, phone));
  EXPECT_EQ(Waiting(), 0u);
}

// The keys of a device that waits to be handed back are its own: a creation
// under another name, or a renewal, asking for them is refused
// ("NOT_UNIQUE", naming the waiting device) and adds no device; the retry
// under the device's name still gets it. Once handed back, the device is
// one of the account's, and its keys stay refused.
TEST_F(SubIdentity, TheKeysOfAWaitingDeviceAreItsOwn) {
  const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                             .SigningKey = asymkey::Generate(1024).value()};
  const std::string phone = LoseValidation(ApiServer::Fault::AnswerLost, keys);
  ASSERT_TRUE(InChain(phone));
  const std::size_t blocks = ChainLength();
  const std::size_t added = server.RequestCount("POST", "/api/device/add_device/");
  const std::string waiting = "the pre-generated encryption key is the encryption key of the device " + phone +
                              ", a sub-identity whose validation is pending";
  EXPECT_TRUE(IsRefusal(sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "laptop", .PreGeneratedKeys = keys}),
                        "NOT_UNIQUE", waiting));
  EXPECT_TRUE(IsRefusal(sdk::accounts::RenewKeys(*me, {.PreGeneratedKeys = keys}), "NOT_UNIQUE", waiting));
  EXPECT_EQ(server.RequestCount("POST", "/api/device/add_device/"), added) << "a device was added";
  EXPECT_EQ(ChainLength(), blocks);
  EXPECT_EQ(Waiting(), 1u);

  auto again = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone", .PreGeneratedKeys = keys});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->DeviceId, phone);
  EXPECT_TRUE(IsRefusal(sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone", .PreGeneratedKeys = keys}),
                        "NOT_UNIQUE",
                        "the pre-generated encryption key is the encryption key of the device " + phone + " of this account"));
  EXPECT_EQ(ChainLength(), blocks);
}

// A device whose validation the server refused (and whose outcome was not
// learnt) is dropped by the next call that reads the own chain; a creation
// then makes a new device.
TEST_F(SubIdentity, ADeviceTheServerNeverValidatedIsDroppedByTheNextAccountCall) {
  const struct {
    const char* name;
    std::function<Status(State&)> call;
  } calls[] = {
      {"UpdateCurrentDevice", [](State& s) { return sdk::accounts::UpdateCurrentDevice(s); }},
      {"RenewKeys", [](State& s) { return sdk::accounts::RenewKeys(s, {}); }},
      {"CreateSubIdentity", [](State& s) { return Done(sdk::accounts::CreateSubIdentity(s, {.DeviceName = "phone"})); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const std::string phone = LoseValidation(ApiServer::Fault::ServerError);
    ASSERT_FALSE(phone.empty());
    ASSERT_FALSE(InChain(phone));
    Reopen();
    ASSERT_EQ(Waiting(), 1u);
    const std::size_t blocks = ChainLength();
    const Status st = c.call(*me);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Waiting(), 0u);
    Reopen();
    EXPECT_EQ(Waiting(), 0u) << "the drop was not written";
    EXPECT_EQ(ChainLength(), blocks + (c.name == std::string("UpdateCurrentDevice") ? 0 : 1));
  }
}

// The identity cannot be stored: the validation is not sent (the device the
// server added stays pending there), and nothing is left waiting.
TEST_F(SubIdentity, NothingIsValidatedWhenTheIdentityCannotBeStored) {
  server.journal().Clear();
  const std::size_t blocks = ChainLength();
  db->FailWrite(1);  // the own contact is up to date: the identity is the first write
  auto sub = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone"});
  db->FailWrite(0);
  ASSERT_FALSE(sub);
  EXPECT_NE(sub.error().Text().find("injected write failure"), std::string::npos) << sub.error().Text();
  bool added = false;
  bool validated = false;
  for (const auto& r : server.journal().All()) {
    added = added || r.Path == "/api/device/add_device/";
    validated = validated || r.Path.find("validate_pending_device") != std::string::npos;
  }
  EXPECT_TRUE(added);
  EXPECT_FALSE(validated);
  EXPECT_EQ(ChainLength(), blocks);
  EXPECT_EQ(Waiting(), 0u);
  auto again = sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "phone"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(IsChainDevice(again->BackupKey, again->DeviceId));
}

}  // namespace
}  // namespace morva::sdk::testing
