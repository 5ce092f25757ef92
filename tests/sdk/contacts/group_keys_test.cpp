// Group key retrieval and member refresh, through search of a group.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts_fixture.hpp"
#include "sdk/contacts/contacts.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ScriptedAnswer;

class Groups : public ContactsTest {};

TEST_F(Groups, FirstSearchAdoptsEveryGenerationNewestCurrentOldestFirst) {
  addGroup(6, {kA, kB});
  addGeneration(8);
  addGeneration(10);
  auto r = search(kG);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  EXPECT_TRUE((*r)->IsGroup);

  auto g = state_->store().groups.get(kG);
  ASSERT_TRUE(g);
  const auto& gens = generations();
  EXPECT_EQ(g->DeviceId, kGDevice);
  EXPECT_EQ(g->CurrentKey.MessageId, gens[2].MessageId);
  EXPECT_EQ(g->CurrentKey.EncryptionPrivateKey, PoolKey(10));
  EXPECT_EQ(g->CurrentKey.SigningPrivateKey, PoolKey(11));
  ASSERT_EQ(g->OldKeys.size(), 2u);
  EXPECT_EQ(g->OldKeys[0].MessageId, gens[0].MessageId);
  EXPECT_EQ(g->OldKeys[1].MessageId, gens[1].MessageId);
  EXPECT_EQ(g->DeviceExpires.Unix(), gens[2].KeyExpirationDate);
  ASSERT_EQ(g->Members.size(), 2u);
  EXPECT_EQ(g->Members[0].Id, kA);
  // The group is a key holder: current key first.
  EXPECT_EQ(g->getEncryptionKeys().front(), PoolKey(10));
  EXPECT_EQ(count("GET", kMessagePath), 3u);
}

TEST_F(Groups, RenewalAppendsTheSupersededGenerationAndAnUnchangedGroupCostsTheListingOnly) {
  addGroup(6, {kA, kB});
  ASSERT_TRUE(search(kG));
  const auto first = state_->store().groups.get(kG);

  addGeneration(8);
  clearJournal();
  ASSERT_TRUE(search(kG));
  auto g = state_->store().groups.get(kG);
  ASSERT_EQ(g->OldKeys.size(), 1u);
  EXPECT_EQ(g->OldKeys[0], first->CurrentKey);
  EXPECT_EQ(g->CurrentKey.EncryptionPrivateKey, PoolKey(8));
  EXPECT_EQ(server_.journal().All()[2].QueryParam("after_message"), first->CurrentKey.MessageId);

  // A retrieval that lists nothing new changes nothing.
  clearJournal();
  {
    std::shared_lock device(state_->locks().currentDeviceLock);
    ASSERT_TRUE(sdk::contacts::retrieveGroupKeys(*state_, kG, kGDevice));
  }
  EXPECT_EQ(count("GET", kGroupDevicesPath), 1u);
  EXPECT_EQ(count("GET", kMessagePath), 0u);
  EXPECT_EQ(state_->store().groups.get(kG), g);
}

TEST_F(Groups, GenerationWhoseKeysTheChainDoesNotNameIsRefused) {
  addGroup(6, {kA, kB});
  addGeneration(8, /*inChain=*/false);
  EXPECT_EQ(CodeOf(search(kG)), "SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH");
  EXPECT_FALSE(state_->store().groups.get(kG));
  EXPECT_FALSE(state_->store().contacts.get(kG));  // retried on the next search
}

TEST_F(Groups, RefusedGenerationAfterAKnownOneLeavesTheGroupAsItWas) {
  addGroup(6, {kA, kB});
  ASSERT_TRUE(search(kG));
  const auto before = state_->store().groups.get(kG);
  const auto contactBefore = state_->store().contacts.get(kG);
  // The chain is renewed to keys 8/9, but the newest generation the server
  // lists holds 10/11.
  addGeneration(8);
  addGeneration(10, /*inChain=*/false);
  EXPECT_EQ(CodeOf(search(kG)), "SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH");
  EXPECT_EQ(state_->store().groups.get(kG), before);
  EXPECT_EQ(state_->store().contacts.get(kG), contactBefore);
}

TEST_F(Groups, ServerMembersMustMatchTheChainAsAMultiset) {
  addGroup(6, {kA, kB, kB});
  setServerMembers({{kB, true}, {kA, false}, {kB, false}});
  ASSERT_TRUE(search(kG));
  EXPECT_EQ(state_->store().groups.get(kG)->Members.size(), 3u);

  state_->store().groups.del(kG);
  state_->store().contacts.del(kG);
  setServerMembers({{kA, false}, {kB, true}});
  EXPECT_EQ(CodeOf(search(kG)), "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN");
  EXPECT_FALSE(state_->store().contacts.get(kG));
}

// The server's member list disagrees with a group chain that does not move,
// while its users check claims the chain moves at every call: the
// disagreement stands, after one read of the chain and one page.
TEST_F(Groups, ListingsDisagreeingWithAStillChainStandAfterOneReadAndAPage) {
  server_.SetChainPageSize(1);
  addGroup(6, {kA, kB});
  for (std::size_t k : {8, 10, 12, 14}) addGeneration(k);  // 6 blocks, 6 pages
  clearJournal();
  ASSERT_TRUE(search(kG));
  const std::size_t oneRead = chainPages();
  ASSERT_EQ(oneRead, 6u);

  state_->store().groups.del(kG);
  state_->store().contacts.del(kG);
  setServerMembers({{kA, true}});
  moveEveryUsersCheck();
  clearJournal();
  EXPECT_EQ(CodeOf(search(kG)), "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN");
  EXPECT_EQ(chainPages(), oneRead + 1);
  EXPECT_FALSE(state_->store().contacts.get(kG));
}

TEST_F(Groups, MemberRefreshWithoutTheCurrentUserForgetsTheGroupButReturnsIt) {
  addGroup(6, {kA, kB});
  ASSERT_TRUE(search(kG));
  const contact groupContact = *state_->store().contacts.get(kG);
  // The chain still lists A; the server's list must match it, so only the
  // chain's members are given to retrieveGroupInfo here. The server refuses
  // its member list to a non-member: the answer is scripted.
  contact without = groupContact;
  for (auto& b : without.Sigchain.Blocks) {
    if (b.Transaction.Operation.Members) b.Transaction.Operation.Members = std::vector<std::string>{kB};
  }
  server_.Queue("GET", kMembersPath,
                fake_server::JsonAnswer(200, {{"results", {{{"display_name", ""}, {"id", kB}, {"is_admin", true}}}},
                                              {"status", "ok"},
                                              {"NbPage", 1}}));
  std::shared_lock device(state_->locks().currentDeviceLock);
  auto g = sdk::contacts::retrieveGroupInfo(*state_, without);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Members.size(), 1u);
  EXPECT_FALSE(state_->store().groups.get(kG));
}

TEST_F(Groups, NonMemberGetsTheContactAndNoGroup) {
  addGroup(6, {kB, kC});
  auto r = search(kG);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  EXPECT_FALSE(state_->store().groups.get(kG));
  EXPECT_TRUE(state_->store().contacts.get(kG));
  EXPECT_EQ(count("GET", kGroupDevicesPath), 0u);
}

TEST_F(Groups, GroupWithoutGenerationIsNotStoredAndItsMemberRefreshFails) {
  addGroup(6, {kA, kB});
  clearGenerations();
  EXPECT_EQ(CodeOf(search(kG)), "GROUPS_RETRIEVE_INFO_NO_GROUP");
  EXPECT_FALSE(state_->store().groups.get(kG));
}

TEST_F(Groups, UnchangedGroupWithoutExpiryIsMigratedOnce) {
  addGroup(6, {kA, kB});
  ASSERT_TRUE(refresh({kG}));
  auto g = *state_->store().groups.get(kG);
  g.DeviceExpires = Time();
  state_->store().groups.set(g);
  clearJournal();
  ASSERT_TRUE(refresh({kG}));
  EXPECT_EQ(count("GET", kGroupDevicesPath), 1u);
  EXPECT_EQ(state_->store().groups.get(kG)->DeviceExpires.Unix(), generations()[0].KeyExpirationDate);
  clearJournal();
  ASSERT_TRUE(refresh({kG}));
  EXPECT_EQ(count("GET", kGroupDevicesPath), 0u);

  // No key listed for such a group fails.
  g.DeviceExpires = Time();
  state_->store().groups.set(g);
  clearGenerations();
  EXPECT_EQ(CodeOf(refresh({kG})), "CONTACTS_GROUP_DEVICEEXPIRES_MIGRATION_EMPTY_KEYS");
}

}  // namespace
}  // namespace morva::sdk::testing
