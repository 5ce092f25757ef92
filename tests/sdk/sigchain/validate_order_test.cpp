// Chain validation: a block that breaks several rules is rejected with the
// code of the rule tested first.
#include <gtest/gtest.h>

#include "chain_builder.hpp"

namespace morva::sigchain {
namespace {

using testing::ChainBuilder;
using testing::CodeOf;
using testing::PoolKey;
using std::chrono::seconds;

ChainBuilder twoDevices() {
  ChainBuilder c;
  c.Create("A", 0).Create("B", 1, "A");
  return c;
}

// Each case breaks two rules at once, and rule names the one expected to be reported, so the cases
// fix the order of the checks.
struct OrderCase {
  const char* name;
  std::function<ChainBuilder()> build;
  const char* rule;  // the code expected, without its prefix
  // Passed to Check; SIGNER_EXPIRED for a self-renewal is reported only when it is true.
  bool strict = false;
};

TEST(ValidateOrder, FirstBrokenRuleWins) {
  const OrderCase cases[] = {
      {"protocol before position",
       [] {
         auto c = twoDevices();
         c.Mutate(1, [](Block& b) { b.Transaction.Position = 5; });
         // MutateRaw runs after Mutate, so the block keeps the protocol "1" as written and still
         // has a position that skips ahead.
         c.MutateRaw(1, [](Block& b) { b.Signature.Protocol = "1"; });
         return c;
       },
       "INVALID_PROTOCOL"},
      {"signature form before previous hash",
       [] {
         auto c = twoDevices();
         // Two faults are set here: an all-zero previous hash that matches no block, and "!!!!",
         // which is not base64. The signature form is checked first.
         c.Mutate(1, [](Block& b) { b.Transaction.PreviousHash = std::string(64, '0'); });
         c.MutateRaw(1, [](Block& b) { b.Signature.SignatureString = "!!!!"; });
         return c;
       },
       "SIGNATURE_MALFORMED"},
      {"created order before first operation type",
       [] {
         auto c = twoDevices();
         c.Mutate(0, [](Block& b) {
           // A renewal first block breaks the first-type rule, but -8000 lies more than 7200 s
           // below zero, so the creation-time order is reported first; ExpireAt 0 keeps the
           // lifetime small.
           b.Transaction.Operation.Type = "renewal";
           b.Transaction.CreatedAt = -8000;
           b.Transaction.ExpireAt = 0;
         });
         return c;
       },
       "CREATED_ORDER"},
      {"created in future before create existing",
       [] {
         auto c = twoDevices();
         // The clock is set to the cursor, then B is created again 4000 s later, above the 3600 s
         // allowed; the time check runs before the existing-device check.
         c.SetClock(c.Cursor()).Advance(4000).Create("B", 2, "A");
         return c;
       },
       "CREATED_IN_FUTURE"},
      {"create existing before lifetime",
       [] {
         auto c = twoDevices();
         // B already exists and its lifetime is one second over the maximum; the existing-device
         // error wins.
         c.Create("B", 2, "A", seconds(MaxKeyLifetimeSeconds + 1));
         return c;
       },
       "CREATE_EXISTING"},
      {"expiry before signer",
       [] {
         auto c = twoDevices();
         c.Mutate(1, [](Block& b) {
           // The unknown signer "X" would fail later; the expiry one second before creation is
           // reported first.
           b.Transaction.Signer.DeviceId = "X";
           b.Transaction.ExpireAt = b.Transaction.CreatedAt - 1;
         });
         return c;
       },
       "EXPIRE_BEFORE_CREATE"},
      {"creation key scan before members list",
       [] {
         auto c = twoDevices();
         c.Mutate(1, [](Block& b) {
           // No pubkeys and a members list on a creation block; the missing key is found before
           // the stray list.
           b.Extras.PublicKeys.clear();
           b.Transaction.Operation.Members = std::vector<std::string>{"u"};
         });
         return c;
       },
       "MISSING_KEY_CREATE"},
      {"members list before renewal key scan",
       [] {
         auto c = twoDevices();
         c.Renew("B", 2);
         c.Mutate(2, [](Block& b) {
           // "%%%%" would fail the renewal key scan, but the members list on a renewal is reported
           // first.
           b.Extras.PublicKeys = {"%%%%"};
           b.Transaction.Operation.Members = std::vector<std::string>{"u"};
         });
         return c;
       },
       "MEMBERS"},
      {"signer expiry before renewal key scan",
       [] {
         ChainBuilder c;
         // A's key lasts 1 s, so it has expired when A renews itself; in strict mode that is
         // reported before the pubkey that matches nothing.
         c.Create("A", 0, {}, seconds(1)).Renew("A", 1);
         c.Mutate(1, [](Block& b) { b.Extras.PublicKeys = {PoolKey(6).Public().ToB64()}; });
         return c;
       },
       "SIGNER_EXPIRED", true},
      {"revocation expiry before members list",
       [] {
         auto c = twoDevices();
         c.Revoke("B", "A");
         c.Mutate(2, [](Block& b) {
           // A revocation with both an expiry and a members list; the expiry rule is tested first.
           b.Transaction.ExpireAt = 1;
           b.Transaction.Operation.Members = std::vector<std::string>{"u"};
         });
         return c;
       },
       "REVOKE_EXPIRATION"},
      {"server removal expiry before empty list",
       [] {
         auto c = twoDevices();
         // An empty removal list with an expiry set; the expiry is reported before the emptiness.
         c.ServerRemoveMembers({});
         c.Mutate(2, [](Block& b) { b.Transaction.ExpireAt = 5; });
         return c;
       },
       "SERVER_REMOVE_EXPIRATION"},
      {"unknown member before unsigned-block tests",
       [] {
         auto c = twoDevices();
         // "nobody" is not a member, and a signer device id on a server block would also fail; the
         // unknown user comes first.
         c.ServerRemoveMembers({"nobody"});
         c.Mutate(2, [](Block& b) { b.Transaction.Signer.DeviceId = "A"; });
         return c;
       },
       "UNKNOWN_USER_TO_REMOVE"},
      {"members device before signer",
       [] {
         auto c = twoDevices();
         c.AddMembers("A", {"u"});
         c.Mutate(2, [](Block& b) {
           // A members block that names device A and has the unknown signer "Z"; the device rule
           // wins.
           b.Transaction.Operation.Device = SigchainDevice{"A", "", ""};
           b.Transaction.Signer.DeviceId = "Z";
         });
         return c;
       },
       "MEMBERS_NO_DEVICE"},
      {"members expiry before unsigned-block tests",
       [] {
         auto c = twoDevices();
         c.AddMembers("A", {"u"});
         c.Mutate(2, [](Block& b) {
           // The signer user is "server" on a members block that also has an expiry; the expiry
           // rule wins.
           b.Transaction.Signer.User = "server";
           b.Transaction.ExpireAt = 1;
         });
         return c;
       },
       "MEMBERS_EXPIRATION"},
      {"signature before key hash",
       [] {
         auto c = twoDevices();
         c.Revoke("B", "A");
         // Mutate's third argument signs the block with pool key 6, whose hash the block now
         // names; the signature that fails for signer A is reported before the mismatched key
         // hash.
         c.Mutate(
             2, [](Block& b) { b.Transaction.Operation.Device->SigningPublicKeyHash = PoolKey(6).Public().GetHash(); },
             PoolKey(6));
         return c;
       },
       "SIGNATURE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Codes are compared in full, with the shared prefix added to each rule name.
    EXPECT_EQ(CodeOf(c.build().Check(c.strict)), std::string("INVALID_SIGCHAIN_TRANSACTION_") + c.rule);
  }
}

}  // namespace
}  // namespace morva::sigchain
