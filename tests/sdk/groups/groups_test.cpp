// Group creation, membership and admins against the stateful fake server:
// what reaches the server and the chain, what is stored, and what stands
// after a failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../sessions/sharing_fixture.hpp"
#include "fake_server/group_key_seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "support/crafted_keys.hpp"
#include "support/refusal.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using json = nlohmann::json;

// A memory database whose groups or contacts writes can be made to fail. It
// can be opened again after a close, with the groups and contacts written
// before (the other stores start empty).
class FlakyStorage final : public Database {
 public:
  Status close() override { return Ok(); }
  Status initialize() override {
    if (opened_.exchange(true)) return Ok();
    return inner_.initialize();
  }
  Status readConnectors(connectorsStorage& s) override { return inner_.readConnectors(s); }
  Status readContacts(contactsStorage& s) override {
    std::lock_guard hold(mu_);
    s.replace(contacts_);
    return Ok();
  }
  Status readCurrentDevice(currentDeviceStorage& s) override { return inner_.readCurrentDevice(s); }
  Status readEncryptionSessions(encryptionSessionCache& s) override { return inner_.readEncryptionSessions(s); }
  Status readGroups(groupsStorage& s) override {
    std::lock_guard hold(mu_);
    s.replace(groups_);
    return Ok();
  }
  Status writeConnectors(const connectorsStorage& s) override { return inner_.writeConnectors(s); }
  Status writeContacts(const contactsStorage& s) override {
    if (failContacts) return Fail(Error::Plain("disk full"));
    std::lock_guard hold(mu_);
    contacts_ = s.copy();
    return Ok();
  }
  Status writeCurrentDevice(const currentDeviceStorage& s) override { return inner_.writeCurrentDevice(s); }
  Status writeEncryptionSessions(const encryptionSessionCache& s) override { return inner_.writeEncryptionSessions(s); }
  Status writeGroups(const groupsStorage& s) override {
    if (failGroups) return Fail(Error::Plain("disk full"));
    std::lock_guard hold(mu_);
    groups_ = s.copy();
    return Ok();
  }

  std::atomic<bool> failGroups{false};
  std::atomic<bool> failContacts{false};

 private:
  std::atomic<bool> opened_{false};
  MemoryStorage inner_;
  std::mutex mu_;
  contactsMap contacts_;
  groupsStorage::Map groups_;
};

constexpr const char* kCreatePath = "/api/group/";
constexpr const char* kInitPath = "/api/group/[^/]+/init_sigchain/";
constexpr const char* kMembersPath = "/api/group/[^/]+/members/";

class Groups : public SharingTest {
 protected:
  void SetUp() override {
    a_ = &Add("a");
    b_ = &Add("b");
    c_ = &Add("c");
  }

  // `who`'s instance, on a database whose writes can be made to fail.
  std::shared_ptr<FlakyStorage> MakeFlaky(Actor& who) {
    auto db = std::make_shared<FlakyStorage>();
    InitializeOptions o = TestOptions(server_.BaseURL());
    o.Database = db;
    auto s = Initialize(o);
    if (!s) ADD_FAILURE() << s.error().Text();
    EXPECT_TRUE(who.Sdk->Close());
    who.Sdk = *s;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*who.Sdk, who.User.CurrentDevice()));
    return db;
  }

  // `who`'s instance opened again on `db`, with what was written to it.
  void Reopen(Actor& who, const std::shared_ptr<FlakyStorage>& db) {
    ASSERT_TRUE(who.Sdk->Close());
    InitializeOptions o = TestOptions(server_.BaseURL());
    o.Database = db;
    auto reopened = Initialize(o);
    ASSERT_TRUE(reopened) << reopened.error().Text();
    who.Sdk = *reopened;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*who.Sdk, who.User.CurrentDevice()));
  }

  // The contacts refresh of the group, as every group operation opens.
  void Refresh(Actor& who, const std::string& groupId) {
    std::shared_lock device(who.Sdk->locks().currentDeviceLock);
    auto refreshed = sdk::contacts::getUpdatedContacts(*who.Sdk, {groupId});
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
  }

  std::vector<std::string> Ids(const std::vector<const Actor*>& actors) {
    std::vector<std::string> out;
    for (const Actor* x : actors) out.push_back(x->User.UserId);
    return out;
  }

  std::set<std::string> GroupsOnServer() {
    return server_.WithState([](fake_server::ServerState& s) {
      std::set<std::string> ids;
      for (const auto& [id, g] : s.Groups) ids.insert(id);
      return ids;
    });
  }

  Actor* a_ = nullptr;
  Actor* b_ = nullptr;
  Actor* c_ = nullptr;
};

TEST_F(Groups, CreationStoresTheChainTheServerHoldsAndTheRecords) {
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_, c_}), Ids({a_, b_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();

  auto stored = a_->Sdk->store().contacts.get(*id);
  ASSERT_TRUE(stored);
  const auto& blocks = stored->Sigchain.Blocks;
  ASSERT_EQ(blocks.size(), 2u);
  const auto& t0 = blocks[0].Transaction;
  const auto& t1 = blocks[1].Transaction;
  EXPECT_EQ(t0.Operation.Type, "creation");
  EXPECT_EQ(t1.Operation.Type, "members");
  EXPECT_EQ(t0.CreatedAt, t1.CreatedAt);
  EXPECT_EQ(t0.ExpireAt, t0.CreatedAt + 157'680'000);
  EXPECT_EQ(t1.ExpireAt, 0);
  EXPECT_EQ(t1.PreviousHash, blocks[0].Signature.Hash);
  EXPECT_EQ(*t1.Operation.Members, Ids({a_, b_, c_}));
  auto proven = sigchain::CheckSigchainTransactions(blocks, false);
  ASSERT_TRUE(proven) << proven.error().Text();
  EXPECT_EQ(proven->KnownMembers.Size(), 3u);

  auto onServer = server_.User(*id);
  ASSERT_TRUE(onServer);
  ASSERT_EQ(onServer->Chain.size(), 2u);
  EXPECT_EQ(onServer->Chain[1].Hash, blocks[1].Signature.Hash);

  auto g = a_->Sdk->store().groups.get(*id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->DeviceExpires.Unix(), t0.ExpireAt);
  EXPECT_EQ(g->DeviceExpires.Nanosecond(), 0);
  EXPECT_TRUE(g->OldKeys.empty());
  EXPECT_EQ(g->CurrentKey.EncryptionPrivateKey.Public(), stored->Devices.at(0).EncryptionKey);
  ASSERT_EQ(g->Members.size(), 3u);
  EXPECT_TRUE(g->Members[0].IsAdmin && g->Members[1].IsAdmin && !g->Members[2].IsAdmin);
}

TEST_F(Groups, PreGeneratedKeysBecomeTheGroupDevice) {
  PreGeneratedKeys keys{.EncryptionKey = *asymkey::Generate(1024), .SigningKey = *asymkey::Generate(1024)};
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_}), Ids({a_}), keys);
  ASSERT_TRUE(id) << id.error().Text();
  auto device = server_.Device(server_.User(*id)->DeviceIds.at(0));
  EXPECT_EQ(device->EncryptionKey, keys.EncryptionKey.Public().ToB64());
  EXPECT_EQ(device->SigningKey, keys.SigningKey.Public().ToB64());
}

// Pre-generated group keys that are not a usable pair are refused before
// any request, creation and renewal alike, whichever of the two is bad, for
// the reason of the key's row: a group key of exponent 1 would hand every
// session sealed for the group to anyone, a damaged one would leave them
// unreadable to every member, and one whose public operations OpenSSL
// refuses (a 4096-bit pair with an exponent over 64 bits) would leave a
// group nobody can seal for.
TEST_F(Groups, UnusablePreGeneratedKeysAreRefusedBeforeAnyRequest) {
  using asymkey::KeyRole;
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  const group before = *a_->Sdk->store().groups.get(*id);
  // Two keys: one key as both halves is refused for that alone.
  const asymkey::PrivateKey good = *asymkey::Generate(1024);
  const asymkey::PrivateKey goodSigning = *asymkey::Generate(1024);
  const std::set<std::string> groupsBefore = GroupsOnServer();
  server_.journal().Clear();
  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    if (!crafted.Decodes) continue;
    SCOPED_TRACE(crafted.Name);
    const asymkey::PrivateKey bad = *asymkey::PrivateKeyDecode(crafted.Pkcs8);
    for (const KeyRole role : {KeyRole::Encryption, KeyRole::Signing}) {
      SCOPED_TRACE(role == KeyRole::Encryption ? "bad encryption key" : "bad signing key");
      PreGeneratedKeys keys{.EncryptionKey = good, .SigningKey = goodSigning};
      (role == KeyRole::Encryption ? keys.EncryptionKey : keys.SigningKey) = bad;
      EXPECT_TRUE(morva::testing::IsRefusalOf(groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), keys),
                                              crafted, role));
      EXPECT_TRUE(morva::testing::IsRefusalOf(groups::RenewGroupKey(*a_->Sdk, *id, keys), crafted, role));
    }
  }
  EXPECT_EQ(server_.journal().Size(), 0u) << "a request was sent";
  EXPECT_EQ(GroupsOnServer(), groupsBefore);
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->CurrentKey, before.CurrentKey);
}

// A pair this device already holds is refused as a group's keys, creation
// and renewal alike, before any request: "NOT_UNIQUE" naming the key and its
// holder, whichever half it is given as. The group's private keys are sealed
// for every member's devices: a group made with the creator's device keys
// would hand them to every member, one made with another group's keys would
// let its members read what is sealed for that group.
TEST_F(Groups, KeysThisDeviceHoldsAreRefusedBeforeAnyRequest) {
  const currentDevice first = a_->Sdk->store().currentDevice.get();
  ASSERT_TRUE(sdk::accounts::RenewKeys(*a_->Sdk, {}));
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  auto other = groups::CreateGroup(*a_->Sdk, "other", Ids({a_, c_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, *other, std::nullopt));
  const currentDevice before = a_->Sdk->store().currentDevice.get();
  const groupsStorage::Map groupsBefore = a_->Sdk->store().groups.copy();
  const group& team = groupsBefore.at(*id);
  const group& otherTeam = groupsBefore.at(*other);
  const asymkey::PrivateKey fresh = *asymkey::Generate(1024);
  const std::vector<morva::testing::HeldKey> holders = {
      {"this device's encryption key", before.EncryptionPrivateKey, "this device's current encryption key"},
      {"this device's signing key", before.SigningPrivateKey, "this device's current signing key"},
      {"this device's old key", first.SigningPrivateKey, "an old signing key of this device"},
      {"the group's own current key", team.CurrentKey.EncryptionPrivateKey,
       "the current encryption key of the group " + *id},
      {"another group's current key", otherTeam.CurrentKey.SigningPrivateKey,
       "the current signing key of the group " + *other},
      {"another group's old key", otherTeam.OldKeys.at(0).EncryptionPrivateKey,
       "an old encryption key of the group " + *other},
      // A key is its modulus: another exponent on a held modulus is that key.
      {"this device's encryption key's modulus, another exponent",
       morva::testing::WithOtherExponent(before.EncryptionPrivateKey), "this device's current encryption key"},
      {"another group's signing key's modulus, another exponent",
       morva::testing::WithOtherExponent(otherTeam.CurrentKey.SigningPrivateKey),
       "the current signing key of the group " + *other},
  };
  using Run = std::function<Status(const PreGeneratedKeys&)>;
  const std::vector<std::pair<const char*, Run>> operations = {
      {"CreateGroup",
       [&](const PreGeneratedKeys& k) -> Status {
         auto made = groups::CreateGroup(*a_->Sdk, "new team", Ids({a_, b_, c_}), Ids({a_}), k);
         if (!made) return Fail(made.error());
         return Ok();
       }},
      {"RenewGroupKey", [&](const PreGeneratedKeys& k) { return groups::RenewGroupKey(*a_->Sdk, *id, k); }},
  };
  const std::set<std::string> onServer = GroupsOnServer();
  server_.journal().Clear();
  for (const auto& [operation, run] : operations) {
    EXPECT_TRUE(morva::testing::RefusesHeldKeys(run, holders, fresh, "NOT_UNIQUE", "pre-generated")) << operation;
  }
  EXPECT_EQ(server_.journal().Size(), 0u) << "a request was sent";
  EXPECT_EQ(GroupsOnServer(), onServer);
  EXPECT_EQ(a_->Sdk->store().groups.copy(), groupsBefore);
  EXPECT_EQ(a_->Sdk->store().currentDevice.get(), before);
}

// One pair given to two groups (G1 = {A, C}, then G2 = {A, B}) is taken the
// first time only: C, holding G1's keys, would read what A seals for G2.
TEST_F(Groups, OnePairGivenToTwoGroupsIsRefusedTheSecondTime) {
  const PreGeneratedKeys keys{.EncryptionKey = *asymkey::Generate(1024), .SigningKey = *asymkey::Generate(1024)};
  auto g1 = groups::CreateGroup(*a_->Sdk, "g1", Ids({a_, c_}), Ids({a_}), keys);
  ASSERT_TRUE(g1) << g1.error().Text();
  const std::set<std::string> onServer = GroupsOnServer();
  server_.journal().Clear();
  EXPECT_TRUE(morva::testing::IsRefusal(groups::CreateGroup(*a_->Sdk, "g2", Ids({a_, b_}), Ids({a_}), keys),
                                        "NOT_UNIQUE",
                                        "the pre-generated encryption key is the current encryption key of the group " + *g1));
  EXPECT_EQ(server_.journal().Size(), 0u) << "a request was sent";
  EXPECT_EQ(GroupsOnServer(), onServer);
  // Nor does the pair go to the group it was given to again, by a renewal.
  EXPECT_TRUE(morva::testing::IsRefusal(groups::RenewGroupKey(*a_->Sdk, *g1, keys), "NOT_UNIQUE",
                                        "the current encryption key of the group " + *g1));
}

// A pair is new here while no other call is bringing it in: what the stores
// hold does not show a pair a running call will store. A second call handed
// the pair while the first one's creation request is on its way (run from
// the server's hook, so the first call is inside) is refused before any
// request of its own; once the first call ended, its group holds the keys.
TEST_F(Groups, OnePairGivenToTwoCallsAtOnceIsTakenByOne) {
  const PreGeneratedKeys keys{.EncryptionKey = *asymkey::Generate(1024), .SigningKey = *asymkey::Generate(1024)};
  struct Second {
    const char* name;
    std::function<Status(const PreGeneratedKeys&)> run;
  };
  const Second seconds[] = {
      {"CreateGroup",
       [this](const PreGeneratedKeys& k) -> Status {
         MORVA_TRY(groups::CreateGroup(*a_->Sdk, "g2", Ids({a_, b_}), Ids({a_}), k));
         return Ok();
       }},
      {"RenewKeys", [this](const PreGeneratedKeys& k) { return sdk::accounts::RenewKeys(*a_->Sdk, {.PreGeneratedKeys = k}); }},
  };
  for (const Second& second : seconds) {
    SCOPED_TRACE(second.name);
    const PreGeneratedKeys pair{.EncryptionKey = *asymkey::Generate(1024), .SigningKey = *asymkey::Generate(1024)};
    // The second call runs in the hook of the first creation request only
    // (its own requests pass through the hook too).
    std::atomic<bool> entered{false};
    std::mutex mu;  // not held while the second call runs
    std::optional<Status> during;
    std::size_t sentDuring = 0;
    server_.SetRequestHook([&](const fake_server::RecordedRequest& r) {
      if (r.Method != "POST" || r.Path != "/api/group/" || entered.exchange(true)) return;
      const std::size_t before = server_.journal().Size();
      Status outcome = second.run(pair);
      const std::size_t sent = server_.journal().Size() - before;
      std::lock_guard lock(mu);
      during = std::move(outcome);
      sentDuring = sent;
    });
    auto first = groups::CreateGroup(*a_->Sdk, "g1", Ids({a_, c_}), Ids({a_}), pair);
    server_.SetRequestHook(nullptr);
    ASSERT_TRUE(first) << first.error().Text();
    std::lock_guard lock(mu);
    ASSERT_TRUE(during.has_value());
    EXPECT_TRUE(morva::testing::IsRefusal(*during, "NOT_UNIQUE",
                                          "the pre-generated encryption key is brought in by another call running on "
                                          "this instance"));
    EXPECT_EQ(sentDuring, 0u) << "the second call sent a request";
    // Afterwards the pair is the group's, and refused as such.
    EXPECT_TRUE(morva::testing::IsRefusal(second.run(pair), "NOT_UNIQUE",
                                          "the current encryption key of the group " + *first));
  }
  // A call that failed gives its pair back: the next one may use it.
  server_.Queue("POST", "/api/group/", fake_server::ApiServer::Error(500, "INTERNAL_ERROR", "refused"));
  EXPECT_EQ(CodeOf(groups::CreateGroup(*a_->Sdk, "g3", Ids({a_, b_}), Ids({a_}), keys)), "INTERNAL_ERROR");
  auto taken = groups::CreateGroup(*a_->Sdk, "g3", Ids({a_, b_}), Ids({a_}), keys);
  EXPECT_TRUE(taken) << taken.error().Text();
}

// The admin and member checks of creation and addition keep their codes and
// their order on lists of tens of thousands of ids (looked up in a hash set,
// so the checks grow linearly), and refuse before any request.
TEST_F(Groups, ListChecksOnLargeListsKeepTheirCodesAndOrder) {
  auto small = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(small) << small.error().Text();
  std::vector<std::string> many;
  for (int i = 0; i < 40'000; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    many.push_back(id);
  }
  const std::string me = a_->User.UserId;
  const std::string outsider = "ffffffff-0000-4000-8000-000000000000";
  auto with = [](std::vector<std::string> list, const std::vector<std::string>& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
  };
  std::vector<std::string> reversed(many.rbegin(), many.rend());
  const std::vector<std::string> members = with(many, {me});
  server_.journal().Clear();

  EXPECT_EQ(CodeOf(groups::CreateGroup(*a_->Sdk, "big", members, with(reversed, {outsider}), std::nullopt)),
            "GROUPS_CREATE_SELF_NOT_ADMIN");
  EXPECT_EQ(CodeOf(groups::CreateGroup(*a_->Sdk, "big", members, with(reversed, {me, outsider}), std::nullopt)),
            "GROUPS_CREATE_ADMIN_NOT_MEMBER");
  EXPECT_EQ(CodeOf(groups::CreateGroup(*a_->Sdk, "big", with(members, {many[7]}), with(reversed, {me}), std::nullopt)),
            "NOT_UNIQUE");

  auto added = groups::AddGroupMembers(*a_->Sdk, *small, with(many, {*small}), with(reversed, {outsider}));
  ASSERT_FALSE(added);
  EXPECT_EQ(CodeOf(added), "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER");
  EXPECT_EQ(added.error().AsMorva()->Details, outsider);
  EXPECT_EQ(CodeOf(groups::AddGroupMembers(*a_->Sdk, *small, with(many, {*small}), reversed)),
            "GROUPS_GROUP_CANNOT_BE_MEMBER");
  EXPECT_EQ(CodeOf(groups::AddGroupMembers(*a_->Sdk, *small, with(many, {many[0]}), reversed)), "NOT_UNIQUE");
  EXPECT_EQ(server_.journal().Size(), 0u) << "a request was sent";

  // A member already in the group is found after the refresh.
  auto again = groups::AddGroupMembers(*a_->Sdk, *small, Ids({c_, b_}), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again), "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP");
  EXPECT_EQ(again.error().AsMorva()->Details, b_->User.UserId);
}

// A refused creation leaves nothing; a failure once the server has the group
// names it, so the caller never makes a second one.
TEST_F(Groups, FailuresOfCreation) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    fake_server::Answer answer;
    bool groupOnServer;
    bool storedLocally;
    bool failGroupsWrite = false;
    bool reportedDone = false;  // the group exists whole on the server
  };
  const std::string badIds =
      json{{"group", {{"tovanuser", {{"id", "../../api/user"}}}, {"device_id", "d"}}}, {"groupdevicekey", json::object()}}
          .dump();
  const std::vector<Case> cases = {
      {"creation refused", "POST", kCreatePath, fake_server::ApiServer::Error(400, "BAD_REQUEST"), false, false},
      {"answer with a path for an id", "POST", kCreatePath, {.Status = 200, .Body = badIds}, false, false},
      {"chain start lost", "POST", kInitPath, fake_server::ApiServer::Error(500, "BOOM"), true, false},
      // The group is whole on the server: failing would have the caller
      // make a second one. The record stays in memory.
      {"groups write fails", "", "", {}, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = MakeFlaky(*a_);
    db->failGroups = c.failGroupsWrite;
    if (*c.method != '\0') server_.Queue(c.method, c.path, c.answer);
    const std::set<std::string> before = GroupsOnServer();
    auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
    ASSERT_EQ(static_cast<bool>(id), c.reportedDone);
    std::vector<std::string> created;
    for (const auto& g : GroupsOnServer()) {
      if (!before.contains(g)) created.push_back(g);
    }
    EXPECT_EQ(created.size(), c.groupOnServer ? 1u : 0u);
    EXPECT_EQ(a_->Sdk->store().groups.size(), c.storedLocally ? 1u : 0u);
    if (created.empty() || id) continue;
    const utils::SerializableError shown = utils::ToSerializableError(id.error());
    EXPECT_NE(shown.Details.find("group " + created[0]), std::string::npos) << shown.Details;
  }
}

// An addition wraps every generation (current first) for every device of the
// new member, and the block lists the old members first.
TEST_F(Groups, AdditionCoversEveryGenerationAndDevice) {
  auto group = fake_server::SeedGroup(server_, Ids({a_, b_}), *asymkey::Generate(1024), *asymkey::Generate(1024));
  ASSERT_TRUE(group);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fake_server::SeedGroupGeneration(server_, *group, *asymkey::Generate(1024), *asymkey::Generate(1024)));
  }
  server_.WithState([&](fake_server::ServerState& s) { s.Groups.at(group->GroupId).Members[0].second = true; });
  auto cSecond = fake_server::AddSeededDevice(server_, c_->User);
  ASSERT_TRUE(cSecond);

  ASSERT_TRUE(groups::AddGroupMembers(*a_->Sdk, group->GroupId, Ids({c_}), std::nullopt));
  auto sent = Requests("POST", kMembersPath);
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].Body);
  EXPECT_EQ(body["added_admins"], json::array());
  const json& entries = body["edited_tovanusers_device_messages"][c_->User.UserId];
  ASSERT_EQ(entries.size(), 3u);
  const auto gens = server_.WithState([&](fake_server::ServerState& s) { return s.Groups.at(group->GroupId).Generations; });
  EXPECT_EQ(entries[0]["message_id"], gens[2].MessageId);
  EXPECT_EQ(entries[1]["message_id"], gens[0].MessageId);
  EXPECT_EQ(entries[2]["message_id"], gens[1].MessageId);
  for (const auto& e : entries) EXPECT_EQ(e["message_keys"].size(), 2u);
  EXPECT_EQ(body["transaction_data_members"]["transaction"]["operation"]["members"],
            json(Ids({a_, b_, c_})));

  // The new member adopts every generation on its second device too.
  Actor& c2 = Install("c2", *cSecond);
  {
    std::shared_lock device(c2.Sdk->locks().currentDeviceLock);
    ASSERT_TRUE(sdk::contacts::search(*c2.Sdk, group->GroupId, true));
  }
  auto adopted = c2.Sdk->store().groups.get(group->GroupId);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->OldKeys.size(), 2u);
  auto local = a_->Sdk->store().groups.get(group->GroupId);
  ASSERT_EQ(local->Members.size(), 3u);
  EXPECT_FALSE(local->Members[2].IsAdmin);

  // The next addition finds the group's chain up to date: no chain fetch and
  // no member listing, whatever the group's size.
  Actor& d = Add("d");
  server_.journal().Clear();
  ASSERT_TRUE(groups::AddGroupMembers(*a_->Sdk, group->GroupId, Ids({&d}), std::nullopt));
  EXPECT_EQ(Count("GET", "/api/sigchain/" + group->GroupId + "/"), 0u);
  EXPECT_EQ(Count("GET", kMembersPath), 0u);
}

TEST_F(Groups, AdminsChangeOnTheServerAndLocallyOnly) {
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_, c_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id);
  const auto chainBefore = server_.User(*id)->Chain.size();
  server_.journal().Clear();
  // The same id in both lists: both elements go, the last one decides.
  ASSERT_TRUE(groups::SetGroupAdmins(*a_->Sdk, *id, Ids({b_, c_}), Ids({b_})));
  auto sent = Requests("PATCH", kMembersPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].Body)["members"],
            json::parse(R"([{"tovanuser_id":")" + b_->User.UserId + R"(","is_admin":true},{"tovanuser_id":")" +
                        c_->User.UserId + R"(","is_admin":true},{"tovanuser_id":")" + b_->User.UserId +
                        R"(","is_admin":false}])"));
  // A listed admin is not asked about: only the change itself was sent.
  EXPECT_EQ(Count("GET", kMembersPath), 0u);
  auto g = a_->Sdk->store().groups.get(*id);
  EXPECT_FALSE(g->Members[1].IsAdmin);
  EXPECT_TRUE(g->Members[2].IsAdmin);
  EXPECT_EQ(server_.User(*id)->Chain.size(), chainBefore);
}

// After the server accepted a change, a failed local write is not reported
// (the change is done) and the change stays in memory; a refused change
// leaves the record as it was.
TEST_F(Groups, MembershipChangeFailures) {
  auto db = MakeFlaky(*a_);
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();

  server_.Queue("POST", kMembersPath, fake_server::ApiServer::Error(500, "BOOM"));
  EXPECT_FALSE(groups::AddGroupMembers(*a_->Sdk, *id, Ids({c_}), std::nullopt));
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->Members.size(), 2u);

  // 423 is retried after a pause.
  int waits = 0;
  a_->Sdk->setLockRetryWait([&] { ++waits; });
  server_.Queue("POST", kMembersPath, fake_server::ApiServer::Error(423, "LOCKED"));
  db->failGroups = true;
  auto st = groups::AddGroupMembers(*a_->Sdk, *id, Ids({c_}), std::nullopt);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->Members.size(), 3u);
  db->failGroups = false;

  // The removed member leaves the chain too (the server's own block).
  ASSERT_TRUE(groups::RemoveGroupMembers(*a_->Sdk, *id, Ids({c_})));
  auto chain = server_.User(*id)->Chain;
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.back().Block["transaction"]["operation"]["type"], "server-remove-members");
  std::vector<sigchain::Block> blocks;
  for (const auto& e : chain) blocks.push_back(*sigchain::BlockFromJSON(e.Block));
  auto proven = sigchain::CheckSigchainTransactions(blocks, false);
  ASSERT_TRUE(proven) << proven.error().Text();
  EXPECT_FALSE(proven->KnownMembers.Has(c_->User.UserId));
  EXPECT_TRUE(proven->KnownMembers.Has(b_->User.UserId));
}

// The advice answers from the stored expiry when it is far, refreshes
// otherwise, and turns false once the group was renewed.
TEST_F(Groups, RenewalAdviceAndRenewal) {
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id);
  server_.journal().Clear();
  auto far = groups::ShouldRenewGroup(*a_->Sdk, *id);
  ASSERT_TRUE(far);
  EXPECT_FALSE(*far);
  EXPECT_EQ(server_.journal().All().size(), 0u);

  // Expiring in 100 days, on both sides.
  const std::int64_t soon = Time::Now().Unix() + 100 * 86400;
  server_.WithState([&](fake_server::ServerState& s) { s.Groups.at(*id).Generations.back().KeyExpirationDate = soon; });
  auto g = *a_->Sdk->store().groups.get(*id);
  g.DeviceExpires = Time::FromUnixLocal(soon);
  a_->Sdk->store().groups.set(g);
  auto due = groups::ShouldRenewGroup(*a_->Sdk, *id);
  ASSERT_TRUE(due) << due.error().Text();
  EXPECT_TRUE(*due);
  auto notAdmin = groups::ShouldRenewGroup(*b_->Sdk, *id);
  ASSERT_TRUE(notAdmin) << notAdmin.error().Text();
  EXPECT_FALSE(*notAdmin);

  const groupKey outgoing = g.CurrentKey;
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, *id, std::nullopt));
  auto renewed = *a_->Sdk->store().groups.get(*id);
  ASSERT_EQ(renewed.OldKeys.size(), 1u);
  EXPECT_EQ(renewed.OldKeys.back(), outgoing);
  auto contact = *a_->Sdk->store().contacts.get(*id);
  EXPECT_EQ(contact.Sigchain.Blocks.back().Transaction.Operation.Type, "renewal");
  EXPECT_EQ(contact.Devices.front().Id, renewed.DeviceId);
  EXPECT_EQ(contact.Devices.front().EncryptionKey, renewed.CurrentKey.EncryptionPrivateKey.Public());
  auto after = groups::ShouldRenewGroup(*a_->Sdk, *id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// The lines of `log` that hold `message` (followed by its fields or the end).
std::vector<std::string> LinesOf(const std::ostringstream& log, const std::string& message) {
  std::vector<std::string> out;
  std::istringstream lines(log.str());
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" " + message);
    if (at == std::string::npos) continue;
    const std::size_t end = at + 1 + message.size();
    if (end == line.size() || line[end] == ' ') out.push_back(line);
  }
  return out;
}

// The renewal advice says at trace level which way it went, the renewal each
// step it took; both name the group.
TEST_F(Groups, RenewalAdviceAndRenewalTraceTheirSteps) {
  auto log = std::make_shared<std::ostringstream>();
  for (Actor* who : {a_, b_}) {
    ASSERT_TRUE(who->Sdk->Close());
    InitializeOptions o = TestOptions(server_.BaseURL(), log);
    auto s = Initialize(o);
    ASSERT_TRUE(s) << s.error().Text();
    who->Sdk = *s;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*who->Sdk, who->User.CurrentDevice()));
  }
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  auto expectLine = [&](const std::string& message, std::vector<std::string> fields) {
    SCOPED_TRACE(message);
    const std::vector<std::string> lines = LinesOf(*log, message);
    ASSERT_EQ(lines.size(), 1u) << log->str();
    fields.insert(fields.begin(), "groupId=" + *id);
    for (const std::string& f : fields) EXPECT_NE(lines[0].find(" " + f), std::string::npos) << f << ": " << lines[0];
  };

  // Known, far from expiry: no refresh.
  ASSERT_TRUE(groups::ShouldRenewGroup(*a_->Sdk, *id));
  expectLine("ShouldRenewGroup: called", {"maxExpiration="});
  expectLine("ShouldRenewGroup: group already known, with long device expiration => returning false",
             {"deviceExpires="});
  // Not known yet: refreshed, then the member who is not admin is told no.
  ASSERT_FALSE(b_->Sdk->store().groups.get(*id));
  log->str("");
  ASSERT_TRUE(groups::ShouldRenewGroup(*b_->Sdk, *id));
  expectLine("ShouldRenewGroup: group not known => retrieving the group", {});
  expectLine("ShouldRenewGroup: current user not group admin => cannot renew", {});
  // Known, close to expiry: refreshed, and the admin is told yes.
  const std::int64_t soon = Time::Now().Unix() + 100 * 86400;
  server_.WithState([&](fake_server::ServerState& s) { s.Groups.at(*id).Generations.back().KeyExpirationDate = soon; });
  auto g = *a_->Sdk->store().groups.get(*id);
  g.DeviceExpires = Time::FromUnixLocal(soon);
  a_->Sdk->store().groups.set(g);
  log->str("");
  auto due = groups::ShouldRenewGroup(*a_->Sdk, *id);
  ASSERT_TRUE(due && *due);
  expectLine("ShouldRenewGroup: group already known, but with short device expiration => updating the group, to "
             "check if it was already renewed",
             {"deviceExpires=" + g.DeviceExpires.Format()});
  expectLine("ShouldRenewGroup: group retrieved", {"deviceExpires=", "shouldRenew=true"});

  log->str("");
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, *id, std::nullopt));
  const std::string renewedExpiry = a_->Sdk->store().groups.get(*id)->DeviceExpires.Format();
  expectLine("RenewGroupKey: called", {});
  expectLine("RenewGroupKey: retrieved group", {"deviceExpires=" + g.DeviceExpires.Format()});
  EXPECT_EQ(LinesOf(*log, "RenewGroupKey: Generating keys...").size(), 1u);
  EXPECT_EQ(LinesOf(*log, "RenewGroupKey: Listing group TMR temporary keys...").size(), 1u);
  EXPECT_EQ(LinesOf(*log, "RenewGroupKey: Got group TMR temporary keys to convert").size(), 1u);
  EXPECT_EQ(LinesOf(*log, "RenewGroupKey: All group TMR temporary keys converted").size(), 1u);
  expectLine("RenewGroupKey: Generating sigchain transaction", {});
  expectLine("RenewGroupKey: group keys renewed", {"deviceExpires=" + renewedExpiry});
}

// A renewal the server accepted but whose groups write failed is reported
// done and found again from the server after the next open of the database,
// although the contact, written, already holds the renewal block.
TEST_F(Groups, RenewalLostLocallyIsFoundFromTheServer) {
  auto db = MakeFlaky(*a_);
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id);
  db->failGroups = true;
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, *id, std::nullopt));
  db->failGroups = false;
  const groupKey renewed = a_->Sdk->store().groups.get(*id)->CurrentKey;

  Reopen(*a_, db);
  ASSERT_TRUE(a_->Sdk->store().groups.get(*id));
  EXPECT_NE(a_->Sdk->store().groups.get(*id)->CurrentKey, renewed);
  Refresh(*a_, *id);
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->CurrentKey, renewed);
}

// The same for a member list left behind its chain; and a user removed from
// the group is never brought back in by it, nor costs a group request.
TEST_F(Groups, UnchangedChainBringsTheMembersBackInStep) {
  auto db = MakeFlaky(*a_);
  auto id = groups::CreateGroup(*a_->Sdk, "team", Ids({a_, b_}), Ids({a_}), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  Refresh(*b_, *id);
  ASSERT_TRUE(b_->Sdk->store().groups.get(*id));

  db->failGroups = true;
  ASSERT_TRUE(groups::AddGroupMembers(*a_->Sdk, *id, Ids({c_}), std::nullopt));
  db->failGroups = false;
  Reopen(*a_, db);
  ASSERT_TRUE(a_->Sdk->store().groups.get(*id));
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->Members.size(), 2u);
  Refresh(*a_, *id);
  EXPECT_EQ(a_->Sdk->store().groups.get(*id)->Members.size(), 3u);

  ASSERT_TRUE(groups::RemoveGroupMembers(*a_->Sdk, *id, Ids({b_})));
  Refresh(*b_, *id);
  EXPECT_FALSE(b_->Sdk->store().groups.get(*id));
  server_.journal().Clear();
  Refresh(*b_, *id);
  EXPECT_FALSE(b_->Sdk->store().groups.get(*id));
  EXPECT_EQ(Requests("GET", "/api/group/.*").size(), 0u);
}

}  // namespace
}  // namespace morva::sdk::testing
