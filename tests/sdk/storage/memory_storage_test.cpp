/*
 * Checks the lifecycle of MemoryStorage. Initialize succeeds only once. While the store is open,
 * every read and write succeeds, but nothing written is kept. After close, reads and writes fail
 * with ErrorDatabaseClosed. Each test first fills a storage so that a read which empties it, or a
 * refusal which leaves it alone, can be seen.
 */
#include <gtest/gtest.h>

#include "sdk/storage/database.hpp"
#include "sdk/common/errors.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk {
namespace {

TEST(MemoryStorage, InitializeOnce) {
  MemoryStorage db;
  EXPECT_FALSE(db.initialized());
  ASSERT_TRUE(db.initialize().has_value());
  // A second initialize is refused with ErrorDatabaseAlreadyInitialized, not ignored.
  auto again = db.initialize();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorDatabaseAlreadyInitialized));
}

TEST(MemoryStorage, ReadsYieldEmptyStoresAndWritesKeepNothing) {
  MemoryStorage db;
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  currentDevice d;
  d.UserId = "u";
  sdk::testing::SeedCurrentDevice(s.currentDevice, d);
  s.contacts.set(contact{"c", false, {}, {}});
  s.groups.set(group{});
  ASSERT_TRUE(s.connectors.set({"u", "AP", "x", "", ""}).has_value());
  s.encryptionSessionsCache.setTTL(std::chrono::nanoseconds(-1));
  s.encryptionSessionsCache.Set("s", symmetric_key::Generate().value(), {});

  EXPECT_TRUE(db.writeCurrentDevice(s.currentDevice).has_value());
  EXPECT_TRUE(db.writeContacts(s.contacts).has_value());
  EXPECT_TRUE(db.writeConnectors(s.connectors).has_value());
  EXPECT_TRUE(db.writeGroups(s.groups).has_value());
  EXPECT_TRUE(db.writeEncryptionSessions(s.encryptionSessionsCache).has_value());

  // Each read replaces the store's content with an empty one rather than the text written above.
  // That is why UserId comes back empty and every size is zero.
  ASSERT_TRUE(db.readCurrentDevice(s.currentDevice).has_value());
  ASSERT_TRUE(db.readContacts(s.contacts).has_value());
  ASSERT_TRUE(db.readGroups(s.groups).has_value());
  ASSERT_TRUE(db.readConnectors(s.connectors).has_value());
  ASSERT_TRUE(db.readEncryptionSessions(s.encryptionSessionsCache).has_value());
  EXPECT_TRUE(s.currentDevice.get().UserId.empty());
  EXPECT_EQ(s.contacts.size(), 0u);
  EXPECT_EQ(s.groups.size(), 0u);
  EXPECT_EQ(s.connectors.size(), 0u);
  EXPECT_EQ(s.encryptionSessionsCache.size(), 0u);
}

TEST(MemoryStorage, ClosedRefusesReadsAndWritesAndClosesAgain) {
  MemoryStorage db;
  // Close succeeds even on a store that was never initialized.
  ASSERT_TRUE(db.close().has_value());  // before initialize: allowed
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  s.contacts.set(contact{"c", false, {}, {}});
  // The close before initialize still holds, so this read is refused. The refusal carries a trace.
  auto r = db.readContacts(s.contacts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorDatabaseClosed));
  EXPECT_TRUE(r.error().HasTrace());
  // A refused read leaves the in-memory store as it was, with the one contact still there.
  EXPECT_EQ(s.contacts.size(), 1u);
  EXPECT_TRUE(db.writeGroups(s.groups).error().Is(ErrorDatabaseClosed));
  EXPECT_TRUE(db.readCurrentDevice(s.currentDevice).error().Is(ErrorDatabaseClosed));
  EXPECT_TRUE(db.writeEncryptionSessions(s.encryptionSessionsCache).error().Is(ErrorDatabaseClosed));
  // Closing an already closed store also succeeds.
  EXPECT_TRUE(db.close().has_value());
}

}  // namespace
}  // namespace morva::sdk
