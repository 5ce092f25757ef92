// Contacts refresh: one users-check request per ten stored contacts, a
// search only for changed and new users.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "contacts_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/storage/file_storage.hpp"
#include "support/forwarding_database.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ScriptedAnswer;

TEST_F(ContactsTest, RenewedOrNewDeviceIsPickedUpWithOneCheckAndOneSearch) {
  ASSERT_TRUE(refresh({kB, kC}));
  addDevice(kB, kBDevice2, 6);
  clearJournal();
  auto r = refresh({kB, kC});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Contacts.size(), 2u);
  EXPECT_EQ(r->Contacts[0]->Devices.size(), 2u);
  EXPECT_EQ(usersChecks(), 1u);
  EXPECT_EQ(searches(), 1u);
  EXPECT_EQ(chainPages(), 1u);

  renew(kBDevice2, 8);
  clearJournal();
  r = refresh({kB, kC});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Contacts[0]->Devices[1].EncryptionKey, PoolKey(8).Public());
  EXPECT_EQ(usersChecks(), 1u);
  EXPECT_EQ(searches(), 1u);
}

TEST_F(ContactsTest, UnchangedContactsCostOneCheckPerTenAndNoSearch) {
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(fmt::format("e0000000-0000-4000-8000-{:012d}", i));
    addUser(ids.back(), fmt::format("e0000000-0000-4000-8000-1{:011d}", i), 2 * (i % 4));
  }
  ASSERT_TRUE(refresh(ids));
  EXPECT_EQ(usersChecks(), 0u);  // none was known
  EXPECT_EQ(searches(), 25u);

  clearJournal();
  auto r = refresh(ids);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Contacts.size(), 25u);
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(chainPages(), 0u);
  std::vector<std::size_t> sizes;
  for (const auto& req : server_.journal().All()) {
    sizes.push_back(nlohmann::json::parse(req.Body).at("users").size());
  }
  // The checks go out concurrently: their order on the wire is not fixed.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 10, 10}));
}

TEST_F(ContactsTest, KnownContactsComeFirstAbsentIdsAreSearchedDisabledAreCounted) {
  ASSERT_TRUE(refresh({kC}));
  addUser("d0000000-0000-4000-8000-000000000001", "d0000000-0000-4000-8000-0000000000d1", 6);
  disableTeam("d0000000-0000-4000-8000-000000000001");
  // The users check leaves C out: treated as changed, searched.
  server_.server().Script("POST", kCheckUsersPath, ScriptedAnswer{.Reply = {.Status = 200, .Body = R"({"users":{}})"}});
  clearJournal();
  auto r = refresh({kB, "d0000000-0000-4000-8000-000000000001", kC});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Contacts.size(), 2u);
  EXPECT_EQ(r->Contacts[0]->Id, kC);
  EXPECT_EQ(r->Contacts[1]->Id, kB);
  EXPECT_EQ(r->RemovedCount, 1);
  // C's chain has not grown: one page and no search; B and D are searched.
  EXPECT_EQ(searches(), 2u);
  EXPECT_EQ(chainPages(), 3u);
}

TEST_F(ContactsTest, IdsAreCheckedBeforeAnythingIsFetched) {
  EXPECT_EQ(CodeOf(refresh({kB, "not-a-uuid"})), "INVALID_UUID_SLICE");
  EXPECT_EQ(CodeOf(refresh({kB, kC, kB})), "NOT_UNIQUE");
  EXPECT_EQ(server_.journal().Size(), 0u);
}

TEST_F(ContactsTest, SingleRefreshOfARemovedUserFails) {
  disableTeam(kB);
  std::shared_lock device(state_->locks().currentDeviceLock);
  utils::MutexGroupGuard hold(state_->locks().contactsLockGroup, {kB});
  EXPECT_EQ(CodeOf(sdk::contacts::getUpdatedContactUnlocked(*state_, kB)), "CONTACTS_CONTACT_REMOVED");
  auto c = sdk::contacts::getUpdatedContactUnlocked(*state_, kC);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Id, kC);
}

TEST_F(ContactsTest, FailedUsersCheckStopsTheRefresh) {
  ASSERT_TRUE(refresh({kB}));
  server_.server().Script("POST", kCheckUsersPath,
                          ScriptedAnswer{.Reply = fake_server::ApiServer::Error(500, "INTERNAL_ERROR")});
  clearJournal();
  auto r = refresh({kB, kC});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r), "INTERNAL_ERROR");
  EXPECT_EQ(searches(), 0u);
}

// A refresh that learns several users writes the contacts store once, at its
// end, also when it fails part-way; what it wrote opens to the same contacts.
TEST_F(ContactsTest, LearningSeveralUsersWritesTheContactsStoreOnce) {
  TempDir dir;
  const Bytes key(64, 7);
  auto file = FileStorage::New(key, dir.path());
  ASSERT_TRUE(file) << file.error().Text();
  auto db = std::make_shared<ForwardingDatabase>(std::shared_ptr<FileStorage>(std::move(*file)));
  int writes = 0;
  db->Before(ForwardingDatabase::Op::WriteContacts, [&writes] {
    ++writes;
    return Ok();
  });
  InitializeOptions options = options_;
  options.Database = db;
  auto opened = Initialize(options);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<State> me = *opened;
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*me, state_->store().currentDevice.get()));
  auto refreshOn = [&me](const std::vector<std::string>& ids) {
    std::shared_lock device(me->locks().currentDeviceLock);
    return sdk::contacts::getUpdatedContacts(*me, ids);
  };
  auto reopened = [&]() {
    auto again = FileStorage::New(key, dir.path());
    EXPECT_TRUE(again);
    storage back;
    EXPECT_TRUE((*again)->initialize());
    EXPECT_TRUE((*again)->readContacts(back.contacts));
    EXPECT_TRUE((*again)->close());
    return back.contacts.copy();
  };

  auto r = refreshOn({kA, kB, kC});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Contacts.size(), 3u);
  EXPECT_EQ(writes, 1);

  // Nothing learned: nothing written.
  ASSERT_TRUE(refreshOn({kA, kB, kC}));
  EXPECT_EQ(writes, 1);

  // The second new user cannot be found: the first one, stored before the
  // failure, is written with the rest in the one write.
  const std::string kD = "d0000000-0000-4000-8000-000000000001";
  const std::string kE = "e0000000-0000-4000-8000-000000000001";
  addUser(kD, "d0000000-0000-4000-8000-0000000000d1", 6);
  auto failed = refreshOn({kD, kE});
  ASSERT_FALSE(failed);
  EXPECT_EQ(writes, 2);
  ASSERT_TRUE(me->Close());
  const contactsMap written = me->store().contacts.copy();
  EXPECT_EQ(written.size(), 4u);
  EXPECT_TRUE(written.contains(kD));
  // Closed first: the directory is free for a second reader.
  EXPECT_TRUE(reopened() == written);
}

}  // namespace
}  // namespace morva::sdk::testing
