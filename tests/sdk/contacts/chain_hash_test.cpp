// GetSigchainHash and CheckSigchainHash on a refreshed chain.
#include <gtest/gtest.h>

#include "contacts_fixture.hpp"
#include "sdk/contacts/contacts.hpp"

namespace morva::sdk::testing {
namespace {

// Before each test B gets a second device and its first device renews its keys, so B's chain holds
// three blocks at positions 0 to 2.
class ChainHash : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    addDevice(kB, kBDevice2, 6);
    renew(kBDevice, 8);
  }
  // The hash of block i as the server holds it.
  std::string hashAt(std::size_t i) { return chain(kB).at(i).Signature.Hash; }
};

TEST_F(ChainHash, HashAtAPositionOrTheLast) {
  // -1 asks for the last block.
  auto last = sdk::contacts::GetSigchainHash(*state_, kB, -1);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Hash, hashAt(2));
  EXPECT_EQ(last->Position, 2);
  auto first = sdk::contacts::GetSigchainHash(*state_, kB, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Hash, hashAt(0));
  EXPECT_EQ(first->Position, 0);
  EXPECT_EQ(sdk::contacts::GetSigchainHash(*state_, kB, 2)->Hash, hashAt(2));

  // Position 3 equals the chain length, one past the end; Details names both numbers.
  auto past = sdk::contacts::GetSigchainHash(*state_, kB, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(CodeOf(past), "CONTACTS_SIGCHAIN_OUT_OF_RANGE");
  EXPECT_EQ(past.error().AsMorva()->Details, R"(Requested: "3", sigchain length: "3")");
}

TEST_F(ChainHash, CheckAnywhereOrAtOnePosition) {
  auto any = sdk::contacts::CheckSigchainHash(*state_, kB, hashAt(1), -1);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_TRUE(any->Found);
  EXPECT_EQ(any->Position, 1);
  EXPECT_EQ(any->LastPosition, 2);

  // With a position given, only that block is compared: hash 1 at position 2 is not found, and
  // Position reads 0.
  auto elsewhere = sdk::contacts::CheckSigchainHash(*state_, kB, hashAt(1), 2);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->Found);
  EXPECT_EQ(elsewhere->Position, 0);
  EXPECT_EQ(elsewhere->LastPosition, 2);

  auto at = sdk::contacts::CheckSigchainHash(*state_, kB, hashAt(2), 2);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->Found);
  EXPECT_EQ(at->Position, 2);

  // A hash absent from the chain gives Found false, not an error.
  EXPECT_FALSE(sdk::contacts::CheckSigchainHash(*state_, kB, "nothing", -1)->Found);
  // An out-of-range position fails even for a hash the chain holds.
  EXPECT_EQ(CodeOf(sdk::contacts::CheckSigchainHash(*state_, kB, hashAt(0), 3)), "CONTACTS_SIGCHAIN_OUT_OF_RANGE");
}

TEST_F(ChainHash, ChecksComeFirstAndUnknownOrRemovedUsersFail) {
  // A malformed user id fails before any request, so the journal stays empty.
  EXPECT_EQ(CodeOf(sdk::contacts::GetSigchainHash(*state_, "nope", 0)), "INVALID_UUID");
  EXPECT_EQ(server_.journal().Size(), 0u);
  auto unknown = sdk::contacts::GetSigchainHash(*state_, "f0000000-0000-4000-8000-000000000001", 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(sdk::contacts::isUnknownUserError(unknown.error())) << unknown.error().Text();
  // With C's team disabled on the server, C reads as a removed contact.
  disableTeam(kC);
  EXPECT_EQ(CodeOf(sdk::contacts::CheckSigchainHash(*state_, kC, "", -1)), "CONTACTS_CONTACT_REMOVED");
  ASSERT_TRUE(state_->Close());
  // After Close the instance refuses before anything else.
  EXPECT_EQ(CodeOf(sdk::contacts::GetSigchainHash(*state_, kB, 0)), "SDK_CLOSED");
}

}  // namespace
}  // namespace morva::sdk::testing
