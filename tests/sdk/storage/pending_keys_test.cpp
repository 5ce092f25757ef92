#include "sdk/storage/pending_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdk/common/errors.hpp"
#include "support/key_pool.hpp"
#include "support/seed_device.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {
namespace {

using testing::PoolKey;

// An entry of the pending list in a letter: 'U' its outcome unknown, 'K'
// started with its keys (its group not on disk yet), 'S' started without
// them, 'A' a creation whose first answer was lost, 'R' a renewal of
// unknown outcome, 'r' one applied and waiting without its keys. Entry i is
// the group "g<i>", and its key (pendingEntryKey) is "g<i>" too: its last
// block's hash, or its signing key's for an 'A'.
std::vector<pendingGroup> List(const std::string& kinds) {
  std::vector<pendingGroup> out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const char kind = kinds[i];
    const std::string id = "g" + std::to_string(i);
    pendingGroup p;
    p.Started = kind == 'K' || kind == 'S';
    if (kind != 'S' && kind != 'r') {
      p.Group.CurrentKey = {.MessageId = "m", .SigningPrivateKey = PoolKey(0), .EncryptionPrivateKey = PoolKey(1)};
    }
    if (kind == 'A') {
      p.Name = id;
      p.Contact.Devices = {device{.SigningKey = asymkey::PublicKey::FromB64Deferred(id)}};
    } else {
      p.Group.Id = id;
      p.Contact.Sigchain.Blocks.resize(2);
      p.Contact.Sigchain.Blocks[1].Signature.Hash = id;
      if (kind == 'R' || kind == 'r') p.Contact.Sigchain.Blocks[1].Transaction.Operation.Type = "renewal";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The list back in letters, with each entry's key.
std::vector<std::string> Kinds(const std::vector<pendingGroup>& list) {
  std::vector<std::string> out;
  for (const pendingGroup& p : list) {
    char kind = !p.Started ? 'U' : holdsGroupKeys(p) ? 'K' : 'S';
    if (unansweredCreation(p)) kind = 'A';
    if (pendingRenewal(p)) kind = holdsGroupKeys(p) ? 'R' : 'r';
    const std::string key = unansweredCreation(p) ? p.Name : pendingEntryKey(p);
    out.push_back(std::string(1, kind) + key);
  }
  return out;
}

TEST(PendingGroupList, SettlementAndBound) {
  static_assert(kKeptStoredGroups == 8, "the cases below are written for a bound of 8");
  static_assert(kKeptUnansweredCreations == 8, "the cases below are written for a bound of 8");
  struct Case {
    const char* name;
    std::string before;
    std::unordered_set<std::string> started, stored, leaving;
    std::vector<std::string> after;
    std::vector<std::string> bounded;
    std::unordered_set<std::string> unanswered = {};
    // Entries whose pair a running call holds (it sent them or repeats them).
    std::unordered_set<std::string> running = {};
  } cases[] = {
      {"an unknown one seen started keeps its keys", "UU", {"g0"}, {}, {}, {"Kg0", "Ug1"}, {}},
      {"one whose group is on disk drops them", "UK", {"g0", "g1"}, {"g0", "g1"}, {}, {"Sg0", "Sg1"}, {}},
      {"leaving", "UKS", {}, {}, {"g0", "g2"}, {"Kg1"}, {}},
      {"the bound reached", "SSSSSSSK", {"g7"}, {"g7"}, {},
       {"Sg0", "Sg1", "Sg2", "Sg3", "Sg4", "Sg5", "Sg6", "Sg7"}, {}},
      {"past the bound the oldest without keys leave", "USKSSSSSSSKK", {"g10", "g11"}, {"g10", "g11"}, {},
       {"Ug0", "Kg2", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8", "Sg9", "Sg10", "Sg11"}, {"g1", "g3"}},
      {"entries with keys never leave for the bound", "UUUUUKKKKKSSSSSSSS", {}, {}, {},
       {"Ug0", "Ug1", "Ug2", "Ug3", "Ug4", "Kg5", "Kg6", "Kg7", "Kg8", "Kg9", "Sg10", "Sg11", "Sg12", "Sg13", "Sg14",
        "Sg15", "Sg16", "Sg17"},
       {}},
      {"a leaving one frees its place first", "SSSSSSSSK", {"g8"}, {"g8"}, {"g3"},
       {"Sg0", "Sg1", "Sg2", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8"}, {}},
      // A renewal waiting without its keys counts as a creation does.
      {"renewals without keys share the bound", "rSSSSSSSSR", {}, {}, {},
       {"Sg1", "Sg2", "Sg3", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8", "Rg9"}, {"g0"}},
      // What a running call holds is neither dropped nor counted: of ten
      // without keys, one repeated right now, only the oldest other leaves.
      {"what a running call holds is passed over", "SSSSSSSSSK", {"g9"}, {"g9"}, {},
       {"Sg0", "Sg2", "Sg3", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8", "Sg9"}, {"g1"}, {}, {"g0"}},
      {"a chain never started with a caller's pair waits as unanswered", "UU", {}, {}, {}, {"A", "Ug1"}, {}, {"g0"}},
      {"past their own bound the oldest unanswered leave", "AAAAAUAAAAAK", {}, {}, {},
       {"Ag1", "Ag2", "Ag3", "Ag4", "Ug5", "Ag6", "Ag7", "Ag8", "Ag9", "Ag10", "Kg11"}, {"\"g0\""}, {}, {"g1"}},
      // Eight whose answer was lost and a ninth in flight: the ninth's answer
      // is not known to be lost yet, and all nine stay.
      {"one whose request is in flight is not counted", "AAAAAAAAA", {}, {}, {},
       {"Ag0", "Ag1", "Ag2", "Ag3", "Ag4", "Ag5", "Ag6", "Ag7", "Ag8"}, {}, {}, {"g8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    currentDevice d;
    d.PendingGroups = List(c.before);
    // A running entry's pair is a key of the pool, reserved as its call does.
    keysInFlight flying;
    std::vector<keysInFlight::Hold> holds;
    for (pendingGroup& p : d.PendingGroups) {
      if (!c.running.contains(unansweredCreation(p) ? p.Name : pendingEntryKey(p))) continue;
      const asymkey::PublicKey key = PoolKey(holds.size()).Public();
      p.Contact.Devices = {device{.SigningKey = key}};
      holds.push_back(flying.reserve(asymkey::PublicKey(), key, "test").value());
    }
    std::vector<std::string> bounded;
    const bool changed = settlePendingGroupList(
        d,
        pendingGroupSettlement{
            .Started = c.started, .Stored = c.stored, .Leaving = c.leaving, .Unanswered = c.unanswered},
        bounded, flying);
    EXPECT_EQ(Kinds(d.PendingGroups), c.after);
    EXPECT_EQ(bounded, c.bounded);
    EXPECT_EQ(changed, Kinds(List(c.before)) != c.after);
  }
}

// A started creation of the group "g" with the device "gd", made with the
// pool's keys 0 and 1; its blocks are known by their hashes only.
pendingGroup Made(bool withKeys) {
  pendingGroup p;
  p.Name = "team";
  p.Started = true;
  p.Group.Id = "g";
  p.Group.DeviceId = "gd";
  p.Group.Members = {{.Id = "me", .IsAdmin = true}};
  if (withKeys) {
    p.Group.CurrentKey = {.MessageId = "m", .SigningPrivateKey = PoolKey(0), .EncryptionPrivateKey = PoolKey(1)};
  }
  p.Contact.Id = "g";
  p.Contact.IsGroup = true;
  p.Contact.Sigchain.Blocks.resize(2);
  p.Contact.Sigchain.Blocks[0].Signature.Hash = "h0";
  p.Contact.Sigchain.Blocks[1].Signature.Hash = "h1";
  p.Contact.Devices = {device{.Id = "gd", .SigningKey = PoolKey(0).Public(), .EncryptionKey = PoolKey(1).Public()}};
  return p;
}

group GroupWithKeys(const std::string& id, const std::string& deviceId, std::size_t signing, std::size_t encryption) {
  group g;
  g.Id = id;
  g.DeviceId = deviceId;
  g.CurrentKey = {.MessageId = "m", .SigningPrivateKey = PoolKey(signing), .EncryptionPrivateKey = PoolKey(encryption)};
  return g;
}

// What storeCreatedGroup finds stored, and what it does: the records under
// the group id must be the creation's own (told by the public keys' hashes
// and the chain start, so also for an entry without its keys), and neither
// new id may be held by anything else.
TEST(StoreCreatedGroup, OwnRecordsOnlyAndNewIds) {
  struct Case {
    const char* name;
    bool withKeys;
    std::function<void(storage&)> stored;
    const utils::MorvaError* refused;  // null: stored
    bool added;
  } cases[] = {
      {"nothing stored", true, [](storage&) {}, nullptr, true},
      {"without its keys, nothing stored: no group can be made", false, [](storage&) {}, &ErrorGroupsNotMember, false},
      {"without its keys, its group renewed since", false,
       [](storage& s) {
         group g = GroupWithKeys("g", "gd", 2, 3);
         g.OldKeys = {{.MessageId = "m", .SigningPrivateKey = PoolKey(0), .EncryptionPrivateKey = PoolKey(1)}};
         s.groups.set(g);
       },
       nullptr, true},
      {"its group and contact stored", false,
       [](storage& s) {
         s.groups.set(GroupWithKeys("g", "gd", 0, 1));
         s.contacts.set(Made(false).Contact);
       },
       nullptr, false},
      {"a group with other keys under its id", false, [](storage& s) { s.groups.set(GroupWithKeys("g", "gd", 2, 1)); },
       &utils::ErrorNotUnique, false},
      {"a contact of another chain under its id", true,
       [](storage& s) {
         contact c = Made(false).Contact;
         c.IsGroup = false;
         c.Sigchain.Blocks[0].Signature.Hash = "other";
         s.contacts.set(c);
       },
       &utils::ErrorNotUnique, false},
      {"another group's device", true, [](storage& s) { s.groups.set(GroupWithKeys("x", "gd", 2, 3)); },
       &utils::ErrorNotUnique, false},
      {"a contact's device", true,
       [](storage& s) { s.contacts.set(contact{.Id = "u", .Devices = {device{.Id = "gd"}}}); }, &utils::ErrorNotUnique,
       false},
      {"my own device", true,
       [](storage& s) {
         currentDevice me;
         me.UserId = "me";
         me.DeviceId = "gd";
         testing::SeedCurrentDevice(s.currentDevice, me);
       },
       &utils::ErrorNotUnique, false},
      {"its own pending entry", true,
       [](storage& s) {
         currentDevice me;
         me.PendingGroups = {Made(true)};
         testing::SeedCurrentDevice(s.currentDevice, me);
       },
       nullptr, true},
      {"another pending creation under its id, with other blocks", true,
       [](storage& s) {
         currentDevice me;
         pendingGroup other = Made(true);
         other.Contact.Sigchain.Blocks[1].Signature.Hash = "h2";
         me.PendingGroups = {other};
         testing::SeedCurrentDevice(s.currentDevice, me);
       },
       &utils::ErrorNotUnique, false},
      {"another pending creation naming its device", true,
       [](storage& s) {
         currentDevice me;
         pendingGroup other = Made(true);
         other.Group.Id = other.Contact.Id = "g2";
         other.Contact.Sigchain.Blocks[0].Signature.Hash = "h2";
         me.PendingGroups = {other};
         testing::SeedCurrentDevice(s.currentDevice, me);
       },
       &utils::ErrorNotUnique, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage stores;
    c.stored(stores);
    const auto groupsBefore = stores.groups.copy();
    const auto contactsBefore = stores.contacts.copy();
    const pendingGroup made = Made(c.withKeys);
    Result<bool> added = storeCreatedGroup(stores, made);
    if (c.refused != nullptr) {
      ASSERT_FALSE(added);
      EXPECT_TRUE(added.error().Is(*c.refused)) << added.error().Text();
      EXPECT_EQ(stores.groups.copy(), groupsBefore);
      EXPECT_EQ(stores.contacts.copy(), contactsBefore);
      continue;
    }
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(*added, c.added);
    ASSERT_TRUE(stores.groups.get("g"));
    ASSERT_TRUE(stores.contacts.get("g"));
    EXPECT_EQ(*stores.contacts.get("g"), made.Contact);
  }
}

}  // namespace
}  // namespace morva::sdk
