/*
 * Tests for the storage stores. Connector keys are built as the type, a slash and the value, where
 * only email values are lower-cased. The connector, contact, group and current-device stores are
 * each driven through their set, get, remove and whole-store calls. The last test has one reader
 * thread run against a writer to show that a record is never read half-replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/common/errors.hpp"
#include "sdk/storage/stores.hpp"
#include "storage_test_util.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk {
namespace {

using common_models::Connector;

// Only the exact types "EM" and "AP" are accepted. An EM value is lower-cased one code point at a
// time, so "Σ" becomes "σ" even at the end of a word, and an invalid byte such as 0xFF comes out
// as the UTF-8 replacement character. AP values keep their case.
TEST(ConnectorIndexKey, EmailLowerCasedApplicationIdsKept) {
  struct Case {
    const char* value;
    const char* type;
    const char* key;
  } cases[] = {
      {"Alice@Example.COM", "EM", "EM/alice@example.com"},
      {"ÉLODIE@ÉCOLE.FR", "EM", "EM/élodie@école.fr"},
      {"ΣΊΣΥΦΟΣ@x", "EM", "EM/σίσυφοσ@x"},  // simple case mapping, code point by code point
      {"a\xff@x", "EM", "EM/a\xEF\xBF\xBD@x"},
      {"", "EM", "EM/"},
      {"Alice@Example.COM", "AP", "AP/Alice@Example.COM"},
      {"ÉLODIE", "AP", "AP/ÉLODIE"},
  };
  for (const auto& c : cases) {
    auto key = getConnectorIndexKey(c.value, c.type);
    ASSERT_TRUE(key.has_value()) << c.value;
    EXPECT_EQ(*key, c.key);
  }
  // Types are matched exactly: a lower-case "em", an unknown "SMS", an empty type and a type that
  // already holds the slash are all refused with ErrorInvalidConnectorType.
  for (const char* type : {"", "em", "SMS", "EM/"}) {
    auto key = getConnectorIndexKey("v", type);
    ASSERT_FALSE(key.has_value()) << type;
    EXPECT_TRUE(key.error().Is(ErrorInvalidConnectorType));
  }
}

// Both emails lower-case to the same key, so the second set overwrites the first and the entry now
// belongs to u2. The lookup in capitals still finds it, because the query is lower-cased in the
// same way.
TEST(ConnectorsStorage, EmailValuesDifferingInCaseShareOneEntry) {
  connectorsStorage store;
  ASSERT_TRUE(store.set(Connector{"u1", "EM", "Bob@Mail.org", "1", "VO"}).has_value());
  ASSERT_TRUE(store.set(Connector{"u2", "EM", "bob@mail.ORG", "2", "VO"}).has_value());
  EXPECT_EQ(store.size(), 1u);
  auto found = store.getByValue("BOB@MAIL.ORG", "EM");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->MorvaId, "u2");

  // AP keys keep their case, so "Ref-1" and "ref-1" are two entries beside the email one. A lookup
  // of "REF-1" succeeds but finds nothing, since the outer result is a success and the inner one
  // is empty.
  ASSERT_TRUE(store.set(Connector{"u1", "AP", "Ref-1", "3", "VO"}).has_value());
  ASSERT_TRUE(store.set(Connector{"u1", "AP", "ref-1", "4", "VO"}).has_value());
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.getByValue("REF-1", "AP")->has_value());

  // u1 holds only its two AP entries here, because its email entry was taken over by u2.
  EXPECT_EQ(store.getFromMorvaId("u1").size(), 2u);
  EXPECT_TRUE(store.getFromMorvaId("nobody").empty());

  // The entry is removed by key alone, so the other fields can stay empty and the value can differ
  // in case.
  ASSERT_TRUE(store.remove(Connector{"", "EM", "BOB@mail.org", "", ""}).has_value());
  EXPECT_EQ(store.size(), 2u);
}

// A refused set or remove leaves the store as it was. A lookup with the lower-case type "ap" fails
// with an error that carries a trace, so it does not report a plain absence.
TEST(ConnectorsStorage, UnknownTypeChangesNothing) {
  connectorsStorage store;
  ASSERT_TRUE(store.set(Connector{"u", "AP", "x", "", ""}).has_value());
  for (auto st : {store.set(Connector{"u", "SMS", "x", "", ""}), store.remove(Connector{"u", "XX", "x", "", ""})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrorInvalidConnectorType));
  }
  auto get = store.getByValue("x", "ap");
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().HasTrace());
  EXPECT_EQ(store.size(), 1u);
}

// Readers share a stored contact; a writer replaces it whole. A snapshot
// handed out never changes, and every later reader sees the replacement.
TEST(ContactsAndGroupsStorage, ContactSnapshotsAreSharedAndReplacedWhole) {
  contactsStorage contacts;
  EXPECT_EQ(contacts.snapshot("c1"), nullptr);
  contact c;
  c.Id = "c1";
  c.Devices.push_back(device{"d1", {}, {}});
  contacts.set(c);
  // snapshot hands out a shared pointer to the stored object. nullptr means the id is absent.
  const auto first = contacts.snapshot("c1");
  ASSERT_TRUE(first);
  EXPECT_EQ(contacts.snapshot("c1"), first);  // shared, not copied

  c.Devices.push_back(device{"d2", {}, {}});
  contacts.set(c);
  const auto second = contacts.snapshot("c1");
  // set installs a new object instead of changing the shared one, so the first snapshot still
  // shows one device.
  EXPECT_NE(second, first);
  EXPECT_EQ(first->Devices.size(), 1u);
  EXPECT_EQ(second->Devices.size(), 2u);
  EXPECT_EQ(contacts.get("c1")->Devices.size(), 2u);

  // The whole-store forms copy contacts out and in.
  contactsMap all = contacts.copy();
  // Clearing the copy leaves the stored contact untouched, while replace later installs the whole
  // map as the store's contents.
  all.at("c1").Devices.clear();
  EXPECT_EQ(contacts.snapshot("c1")->Devices.size(), 2u);
  contacts.replace(std::move(all));
  EXPECT_TRUE(contacts.snapshot("c1")->Devices.empty());
  EXPECT_EQ(second->Devices.size(), 2u);
  contacts.del("c1");
  EXPECT_EQ(contacts.snapshot("c1"), nullptr);
  EXPECT_EQ(first->Id, "c1");  // still held
}

TEST(ContactsAndGroupsStorage, CopiesAreTheCallersOwn) {
  contactsStorage contacts;
  contact c;
  c.Id = "c1";
  c.Devices.push_back(device{"d1", {}, {}});
  contacts.set(c);
  auto copy = contacts.get("c1");
  ASSERT_TRUE(copy.has_value());
  copy->Devices.clear();
  EXPECT_EQ(contacts.get("c1")->Devices.size(), 1u);
  EXPECT_FALSE(contacts.get("c2").has_value());
  contacts.del("c2");  // absent: nothing happens
  contacts.del("c1");
  EXPECT_EQ(contacts.size(), 0u);

  groupsStorage groups;
  group g;
  g.Id = "g1";
  g.Members.push_back({"u", true});
  groups.set(g);
  g.Members.clear();
  groups.set(g);  // replaces
  EXPECT_TRUE(groups.get("g1")->Members.empty());
}

// A reader thread keeps copying the record while this thread writes 20000 others. A torn read
// would show a UserId from one record and a DeviceId from another.
TEST(CurrentDeviceStorage, ReadersNeverSeeHalfReplacedRecords) {
  currentDeviceStorage store;
  EXPECT_TRUE(store.get().UserId.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      currentDevice d = store.get();
      // Every record written below has UserId == DeviceId.
      if (d.UserId != d.DeviceId) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    currentDevice d;
    // The strings vary in length (0 to 63) and in letter, so two different records never compare
    // equal. The first record, of empty strings, matches the store's initial empty record.
    d.UserId = d.DeviceId = std::string(static_cast<std::size_t>(i % 64), static_cast<char>('a' + i % 26));
    sdk::testing::SeedCurrentDevice(store, d);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace morva::sdk
