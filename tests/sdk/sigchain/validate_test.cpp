// Chain validation: one table of chains, each valid or breaking exactly one
// rule, and the result of valid chains.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "chain_builder.hpp"
#include "utils/encoding.hpp"

namespace morva::sigchain {
namespace {

using testing::ChainBuilder;
using testing::CodeOf;
using testing::PoolKey;

// The tests use the same bound as validation, so "at the bound" and "one over" track any change to
// it.
constexpr std::int64_t kLifetime = MaxKeyLifetimeSeconds;

// A: self-created at position 0; B: created by A at position 1.
ChainBuilder twoDevices() {
  ChainBuilder c;
  c.Create("A", 0).Create("B", 1, "A");
  return c;
}

// Only the time and the type are set; callers add a device or members and then pass the
// transaction to AppendSigned.
Transaction unsignedTx(std::string_view type, std::int64_t createdAt) {
  Transaction t;
  t.CreatedAt = createdAt;
  t.Operation.Type = std::string(type);
  return t;
}

// Returns the SHA-256 digest of the bytes in base64. The tests use it to plant a matching hash for
// bytes that are not a key, so the pubkey scan gets as far as parsing the key.
std::string sha256B64(std::string_view data) {
  // The key hash form of arbitrary bytes, through a block that hashes them.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return utils::Base64Encode(ByteView(md, len));
}

struct Case {
  const char* name;
  std::function<ChainBuilder()> build;
  // An empty code means the chain must validate; Check is then expected to succeed.
  std::string code;  // "" when the chain is valid
  bool strict = false;
};

std::string code(const char* rule) { return std::string("INVALID_SIGCHAIN_TRANSACTION_") + rule; }

std::vector<Case> cases() {
  std::vector<Case> v;
  // An empty rule string means the case is valid; any other rule gets the full prefixed code.
  auto add = [&](const char* name, std::function<ChainBuilder()> build, const char* rule, bool strict = false) {
    v.push_back({name, std::move(build), rule[0] ? code(rule) : "", strict});
  };

  add("valid two devices", [] { return twoDevices(); }, "");
  // 1-4: hash and signature form.
  add("hash input not UTF-8", [&] {
    auto c = twoDevices();
    // "\xff" can never appear in UTF-8, so the transaction cannot be put into canonical JSON to be
    // hashed.
    c.MutateRaw(1, [](Block& b) { b.Transaction.Operation.Device->EncryptionPublicKeyHash = "\xff"; });
    return c;
  }, "HASH_MALFORMED");
  add("stated hash differs", [&] {
    auto c = twoDevices();
    // Swapping between 'a' and 'b' always changes the first character, whatever it was.
    c.MutateRaw(1, [](Block& b) { b.Signature.Hash[0] = b.Signature.Hash[0] == 'a' ? 'b' : 'a'; });
    return c;
  }, "INVALID_HASH");
  add("transaction changed, hash kept", [&] {
    auto c = twoDevices();
    // MutateRaw keeps the old hash and signature, so any change to the transaction shows up as a
    // hash mismatch.
    c.MutateRaw(1, [](Block& b) { b.Transaction.CreatedAt += 1; });
    return c;
  }, "INVALID_HASH");
  add("protocol 1", [&] {
    auto c = twoDevices();
    c.MutateRaw(1, [](Block& b) { b.Signature.Protocol = "1"; });
    return c;
  }, "INVALID_PROTOCOL");
  add("protocol with space", [&] {
    auto c = twoDevices();
    // The protocol is compared exactly, with no trimming; the first block is checked as well.
    c.MutateRaw(0, [](Block& b) { b.Signature.Protocol = "2 "; });
    return c;
  }, "INVALID_PROTOCOL");
  add("signature not padded base64", [&] {
    auto c = twoDevices();
    // Dropping the last character leaves a length that is not a multiple of 4.
    c.MutateRaw(1, [](Block& b) { b.Signature.SignatureString.pop_back(); });
    return c;
  }, "SIGNATURE_MALFORMED");
  add("signature url-safe base64", [&] {
    auto c = twoDevices();
    // The URL-safe alphabet ("-" and "_") is refused; only standard padded base64 is accepted.
    c.MutateRaw(1, [](Block& b) { b.Signature.SignatureString = "-_-_"; });
    return c;
  }, "SIGNATURE_MALFORMED");
  // Refused forms include padding inside the text, too much or too little padding, lengths that
  // are not a multiple of 4, and line breaks, even at the end.
  for (const char* text : {"AA=A", "A===", "====", "AAAA====", "AAA", "AAAA=", "AA\nAA", "AA+/AA==\n"}) {
    add("signature not strict padded base64", [text] {
      auto c = twoDevices();
      c.MutateRaw(1, [text](Block& b) { b.Signature.SignatureString = text; });
      return c;
    }, "SIGNATURE_MALFORMED");
  }
  // These are well-formed padded base64, but the bytes are not a valid signature, so the error is
  // INVALID rather than MALFORMED.
  for (const char* text : {"AAA=", "AA==", "AAAA", "+/+/AAAA", "AAAAAB=="}) {
    add("signature in base64 of wrong bytes", [text] {
      auto c = twoDevices();
      c.MutateRaw(1, [text](Block& b) { b.Signature.SignatureString = text; });
      return c;
    }, "SIGNATURE_INVALID");
  }
  add("empty signature on a signed block", [&] {
    auto c = twoDevices();
    // An empty signature counts as invalid rather than malformed when the block is signed.
    c.MutateRaw(1, [](Block& b) { b.Signature.SignatureString.clear(); });
    return c;
  }, "SIGNATURE_INVALID");
  // 5-7: place in the chain.
  add("position skips", [&] {
    auto c = twoDevices();
    // Positions must count up from 0 with no gaps, and a negative position on the first block
    // fails the same way.
    c.Mutate(1, [](Block& b) { b.Transaction.Position = 2; });
    return c;
  }, "WRONG_POSITION");
  add("negative position", [&] {
    auto c = twoDevices();
    c.Mutate(0, [](Block& b) { b.Transaction.Position = -1; });
    return c;
  }, "WRONG_POSITION");
  add("previous hash of another block", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Transaction.PreviousHash = std::string(64, '0'); });
    return c;
  }, "WRONG_PREVIOUS_HASH");
  add("first block with a previous hash", [&] {
    auto c = twoDevices();
    // The first block must have an empty previous hash.
    c.Mutate(0, [](Block& b) { b.Transaction.PreviousHash = "x"; });
    return c;
  }, "WRONG_PREVIOUS_HASH");
  add("created 7200 s before predecessor", [] {
    ChainBuilder c;
    // Going back 7200 s from the previous block is accepted and going back 7201 s is refused, so
    // the limit is inclusive at 7200 s.
    c.Create("A", 0).Advance(-ChainBuilder::kStep - 7200).Create("B", 1, "A").SetClock(ChainBuilder::kStart);
    return c;
  }, "");
  add("created 7201 s before predecessor", [] {
    ChainBuilder c;
    c.Create("A", 0).Advance(-ChainBuilder::kStep - 7201).Create("B", 1, "A").SetClock(ChainBuilder::kStart);
    return c;
  }, "CREATED_ORDER");
  add("first block created at -7200", [&] {
    auto c = twoDevices();
    // Block 1 moves too: A's key now expires at 0, so a later B signed by A would fail as signed
    // by an expired key.
    auto early = [](Block& b) {
      b.Transaction.CreatedAt = -7200;
      b.Transaction.ExpireAt = 0;
    };
    c.Mutate(0, early);
    c.Mutate(1, early);
    return c;
  }, "");
  add("first block created at -7201", [&] {
    auto c = twoDevices();
    // The first block is held to the same 7200 s limit, measured from time zero.
    c.Mutate(0, [](Block& b) { b.Transaction.CreatedAt = -7201; });
    return c;
  }, "CREATED_ORDER");
  // 8: the first block.
  add("first block is a renewal", [&] {
    auto c = twoDevices();
    c.Mutate(0, [](Block& b) { b.Transaction.Operation.Type = "renewal"; });
    return c;
  }, "FIRST_OPERATION_TYPE");
  add("first block signed by another device id", [&] {
    auto c = twoDevices();
    // The first block must be signed by the device it creates; it fails the same way if it names
    // no device.
    c.Mutate(0, [](Block& b) { b.Transaction.Signer.DeviceId = "other"; });
    return c;
  }, "FIRST_OPERATION_AUTOSIGN");
  add("first block names no device", [&] {
    auto c = twoDevices();
    c.Mutate(0, [](Block& b) { b.Transaction.Operation.Device.reset(); });
    return c;
  }, "FIRST_OPERATION_AUTOSIGN");
  // 9: the clock.
  add("created exactly 3600 s ahead", [] {
    auto c = twoDevices();
    // Exactly 3600 s ahead of the clock is accepted, and 3601 s is refused.
    c.SetClock(c.Cursor()).Advance(3600).AddMembers("A", {"u"});
    return c;
  }, "");
  add("created 3601 s ahead", [] {
    auto c = twoDevices();
    c.SetClock(c.Cursor()).Advance(3601).AddMembers("A", {"u"});
    return c;
  }, "CREATED_IN_FUTURE");
  // 10: creation.
  add("creation not by self", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Transaction.Signer.User = "server"; });
    return c;
  }, "CREATE_SELF");
  add("creation of a known device", [] {
    auto c = twoDevices();
    c.Create("B", 2, "A");
    return c;
  }, "CREATE_EXISTING");
  add("re-creation of a revoked device", [] {
    auto c = twoDevices();
    // A revoked device still counts as existing, so it cannot be created again.
    c.Revoke("B", "A").Create("B", 2, "A");
    return c;
  }, "CREATE_EXISTING");
  add("creation naming no device", [&] {
    auto c = twoDevices();
    // A creation that names no device is reported with the existing-device code.
    c.Mutate(1, [](Block& b) { b.Transaction.Operation.Device.reset(); });
    return c;
  }, "CREATE_EXISTING");
  add("creation above 0 signed by the new device", [] {
    ChainBuilder c;
    // Only the first block may be signed by the device it creates.
    c.Create("A", 0).Create("B", 1, "B");
    return c;
  }, "CREATE_SIGNER");
  add("creation signed by an unknown device", [] {
    auto c = twoDevices();
    // The signer "X" is not known; the block is signed with pool key 4 so that a matching key
    // exists but no device owns it.
    c.Mutate(1, [](Block& b) { b.Transaction.Signer.DeviceId = "X"; }, PoolKey(4));
    return c;
  }, "SIGNER_UNKNOWN");
  add("creation expiring at its creation time", [&] {
    auto c = twoDevices();
    // A lifetime of zero is allowed; only ExpireAt below CreatedAt is refused.
    c.Mutate(1, [](Block& b) { b.Transaction.ExpireAt = b.Transaction.CreatedAt; });
    return c;
  }, "");
  add("creation expiring before it is created", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Transaction.ExpireAt = b.Transaction.CreatedAt - 1; });
    return c;
  }, "EXPIRE_BEFORE_CREATE");
  add("creation lifetime at the bound", [&] {
    auto c = twoDevices();
    // The maximum lifetime is inclusive: CreatedAt + kLifetime passes, and one second more fails.
    c.Mutate(1, [](Block& b) { b.Transaction.ExpireAt = b.Transaction.CreatedAt + kLifetime; });
    return c;
  }, "");
  add("creation lifetime one second over", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Transaction.ExpireAt = b.Transaction.CreatedAt + kLifetime + 1; });
    return c;
  }, "EXPIRE_TOO_LATE_CREATE");
  add("creation lifetime overflowing", [&] {
    auto c = twoDevices();
    // CreatedAt + max would overflow int64; the test expects it to be refused as too late, not
    // wrapped. Block 0 moves so that A's key is still valid at -7200.
    c.Mutate(0, [](Block& b) {
      b.Transaction.CreatedAt = -7200;
      b.Transaction.ExpireAt = 0;
    });
    c.Mutate(1, [](Block& b) {
      b.Transaction.CreatedAt = -7200;
      b.Transaction.ExpireAt = std::numeric_limits<std::int64_t>::max();
    });
    return c;
  }, "EXPIRE_TOO_LATE_CREATE");
  add("first pubkey not base64, second matches", [&] {
    auto c = twoDevices();
    // Pubkeys are scanned in order and each is decoded; a bad entry before the match is reported
    // even though a later one matches.
    c.Mutate(1, [](Block& b) { b.Extras.PublicKeys.insert(b.Extras.PublicKeys.begin(), "not base64!"); });
    return c;
  }, "BAD_KEY_CREATE_2");
  add("matching pubkey is not a key", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) {
      b.Extras.PublicKeys = {utils::Base64Encode(AsBytes("not a key"))};
      // The hash matches the planted bytes, so the scan stops there and then fails to parse them
      // as a key.
      b.Transaction.Operation.Device->SigningPublicKeyHash = sha256B64("not a key");
    });
    return c;
  }, "BAD_KEY_CREATE_1");
  add("other pubkeys before the matching one", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) {
      b.Extras.PublicKeys.insert(b.Extras.PublicKeys.begin(), PoolKey(6).Public().ToB64());
      // The scan stops at the first entry whose hash matches; entries before it may be other valid
      // keys.
      b.Extras.PublicKeys.push_back("not base64!");  // after the match: never examined
    });
    return c;
  }, "");
  add("no pubkey matches", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Extras.PublicKeys = {PoolKey(6).Public().ToB64()}; });
    return c;
  }, "MISSING_KEY_CREATE");
  add("no pubkeys", [&] {
    auto c = twoDevices();
    c.Mutate(1, [](Block& b) { b.Extras.PublicKeys.clear(); });
    return c;
  }, "MISSING_KEY_CREATE");
  // 10: renewal.
  add("renewal not by self", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    // A renewal must be signed by user "self".
    c.Mutate(2, [](Block& b) { b.Transaction.Signer.User = "x"; });
    return c;
  }, "RENEW_SELF");
  add("renewal of an unknown device", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    // A renewal must name a known device; naming none is reported the same way.
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device->Id = "Z"; });
    return c;
  }, "RENEW_NOT_EXISTING");
  add("renewal naming no device", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device.reset(); });
    return c;
  }, "RENEW_NOT_EXISTING");
  add("renewal of another device's key", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    // The renewal is for device B but is signed as device A.
    c.Mutate(2, [](Block& b) { b.Transaction.Signer.DeviceId = "A"; }, PoolKey(1));
    return c;
  }, "RENEW_SAME_KEY");
  add("renewal expiring before it is created", [] {
    auto c = twoDevices();
    // Renewal lifetimes follow the creation bounds: negative is refused, and one second over the
    // maximum is too late.
    c.Renew("B", 2, std::chrono::seconds(-1));
    return c;
  }, "EXPIRE_BEFORE_RENEW");
  add("renewal lifetime one second over", [] {
    auto c = twoDevices();
    c.Renew("B", 2, std::chrono::seconds(kLifetime + 1));
    return c;
  }, "EXPIRE_TOO_LATE_RENEW");
  add("renewal pubkey not base64", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    c.Mutate(2, [](Block& b) { b.Extras.PublicKeys = {"%%%%"}; });
    return c;
  }, "BAD_KEY_RENEW_2");
  add("renewal pubkey not a key", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    c.Mutate(2, [](Block& b) {
      b.Extras.PublicKeys = {utils::Base64Encode(AsBytes("junk"))};
      // The hash matches the bytes "junk", so the scan reaches key parsing and fails there.
      b.Transaction.Operation.Device->SigningPublicKeyHash = sha256B64("junk");
    });
    return c;
  }, "BAD_KEY_RENEW_1");
  add("renewal pubkey missing", [] {
    auto c = twoDevices();
    c.Renew("B", 2);
    c.Mutate(2, [](Block& b) { b.Extras.PublicKeys = {PoolKey(3).Public().ToB64()}; });
    return c;
  }, "MISSING_KEY_RENEW");
  add("block signed with the key a renewal replaced", [] {
    auto c = twoDevices();
    c.Renew("B", 2).AddMembers("B", {"u"});
    // After B's renewal, only its new key verifies B's blocks.
    c.Mutate(3, [](Block&) {}, PoolKey(3));  // B's key before the renewal
    return c;
  }, "SIGNATURE_INVALID");
  // 10: revocation.
  add("revocation of an unknown device", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device->Id = "Z"; });
    return c;
  }, "REVOKE_NOT_EXISTING");
  add("revocation naming no device", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    // A revocation must name a known device; naming none is reported the same way.
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device.reset(); });
    return c;
  }, "REVOKE_NOT_EXISTING");
  add("revocation twice", [] {
    auto c = twoDevices();
    c.Revoke("B", "A").Revoke("B", "A");
    return c;
  }, "REVOKE_ALREADY_REVOKED");
  add("revocation with an expiry", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    c.Mutate(2, [](Block& b) { b.Transaction.ExpireAt = 1; });
    return c;
  }, "REVOKE_EXPIRATION");
  add("revocation naming another signing key hash", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    // A revocation must name the revoked device's current signing-key hash.
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device->SigningPublicKeyHash = PoolKey(6).Public().GetHash(); });
    return c;
  }, "WRONG_KEY_HASH");
  add("revocation naming another encryption key hash", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    // The encryption-key hash is not compared for revocations.
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device->EncryptionPublicKeyHash = "other"; });
    return c;
  }, "");
  add("device revokes itself", [] {
    auto c = twoDevices();
    c.Revoke("B", "B");
    return c;
  }, "");
  add("block signed by a revoked device", [] {
    auto c = twoDevices();
    // Once B is revoked, any later block signed by B is refused.
    c.Revoke("B", "A").AddMembers("B", {"u"});
    return c;
  }, "SIGNER_REVOKED");
  add("server revocation", [] {
    auto c = twoDevices();
    c.ServerRevoke("B");
    return c;
  }, "");
  add("server revocation with a signer device id", [] {
    auto c = twoDevices();
    c.ServerRevoke("B");
    // A server revocation must carry neither a signer device id nor signature text.
    c.Mutate(2, [](Block& b) { b.Transaction.Signer.DeviceId = "A"; });
    return c;
  }, "SIGNED_NOT_SELF");
  add("server revocation with a signature text", [] {
    auto c = twoDevices();
    c.ServerRevoke("B");
    c.MutateRaw(2, [](Block& b) { b.Signature.SignatureString = "AAAA"; });
    return c;
  }, "SIGNED_NOT_SELF");
  add("unsigned block of another type", [] {
    auto c = twoDevices();
    c.ServerRevoke("B");
    // Only a revocation may be unsigned.
    c.Mutate(2, [](Block& b) {
      b.Transaction.Operation.Type = "members";
      b.Transaction.Operation.Device.reset();
      b.Transaction.Operation.Members = std::vector<std::string>{"u"};
    });
    return c;
  }, "UNSIGNED_NOT_REVOKE");
  // 10: members and server-remove-members.
  add("server removes a member", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1", "u2"}).ServerRemoveMembers({"u1"});
    return c;
  }, "");
  add("server removal with an expiry", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"}).ServerRemoveMembers({"u1"});
    c.Mutate(3, [](Block& b) { b.Transaction.ExpireAt = 5; });
    return c;
  }, "SERVER_REMOVE_EXPIRATION");
  add("server removal of nobody", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"}).ServerRemoveMembers({});
    return c;
  }, "SERVER_REMOVE_EMPTY");
  add("server removal without a members list", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"}).ServerRemoveMembers({});
    c.Mutate(3, [](Block& b) { b.Transaction.Operation.Members.reset(); });
    return c;
  }, "SERVER_REMOVE_EMPTY");
  add("server removal of a non-member", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"}).ServerRemoveMembers({"u3"});
    return c;
  }, "UNKNOWN_USER_TO_REMOVE");
  add("server removal listing a member twice", [] {
    auto c = twoDevices();
    // A member can be removed only once; the second u1 is no longer a member.
    c.AddMembers("A", {"u1", "u2"}).ServerRemoveMembers({"u1", "u1"});
    return c;
  }, "UNKNOWN_USER_TO_REMOVE");
  add("server removal naming an unknown device", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"}).ServerRemoveMembers({"u1"});
    // A server removal that names a device must name a known one with its hash; "Z" is unknown.
    c.Mutate(3, [](Block& b) { b.Transaction.Operation.Device = SigchainDevice{"Z", "", ""}; });
    return c;
  }, "WRONG_KEY_HASH");
  add("signed server removal naming its device", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u1"});
    Transaction t = unsignedTx(TypeServerRemoveMembers, c.Cursor());
    // The signing hash of pool key 1 matches device A, so the signed removal that names it passes.
    t.Operation.Device = SigchainDevice{"A", "", PoolKey(1).Public().GetHash()};
    t.Operation.Members = std::vector<std::string>{"u1"};
    c.AppendSigned(t, "A");
    return c;
  }, "");
  add("creation carrying an empty members list", [&] {
    auto c = twoDevices();
    // Types other than members and server removal must not carry a list at all, not even an empty
    // one.
    c.Mutate(1, [](Block& b) { b.Transaction.Operation.Members = std::vector<std::string>{}; });
    return c;
  }, "MEMBERS");
  add("revocation carrying members", [] {
    auto c = twoDevices();
    c.Revoke("B", "A");
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Members = std::vector<std::string>{"u"}; });
    return c;
  }, "MEMBERS");
  add("members block with an expiry", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.ExpireAt = 1; });
    return c;
  }, "MEMBERS_EXPIRATION");
  add("members block without a members list", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Members.reset(); });
    // A members block must carry a list; leaving it out fails the same way as a list on the wrong
    // type.
    return c;
  }, "MEMBERS");
  add("members block with an empty device", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    // An all-empty device entry is allowed on a members block, but a device id or either key hash
    // is refused.
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device = SigchainDevice{}; });
    return c;
  }, "");
  add("members block naming a device", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device = SigchainDevice{"A", "E", "S"}; });
    return c;
  }, "MEMBERS_NO_DEVICE");
  add("members block with an encryption key hash", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device = SigchainDevice{"", "E", "S"}; });
    return c;
  }, "MEMBERS_NO_ENCRYPTION_KEY");
  add("members block with a signing key hash", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.Operation.Device = SigchainDevice{"", "", "S"}; });
    return c;
  }, "MEMBERS_NO_SIGNING_KEY");
  // 11: signer tests.
  add("members block signed by an unknown device", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block& b) { b.Transaction.Signer.DeviceId = "Z"; });
    return c;
  }, "SIGNER_UNKNOWN");
  add("signature by another key", [] {
    auto c = twoDevices();
    c.AddMembers("A", {"u"});
    c.Mutate(2, [](Block&) {}, PoolKey(3));
    return c;
  }, "SIGNATURE_INVALID");
  add("signer key expired", [] {
    ChainBuilder c;
    // A's key expires one second before the next block, which A signs; an expiry equal to the
    // block's time is still accepted.
    c.Create("A", 0, {}, std::chrono::seconds(ChainBuilder::kStep - 1)).AddMembers("A", {"u"});
    return c;
  }, "SIGNER_EXPIRED");
  add("signer key expiring at the block's time", [] {
    ChainBuilder c;
    c.Create("A", 0, {}, std::chrono::seconds(ChainBuilder::kStep)).AddMembers("A", {"u"});
    return c;
  }, "");
  add("expired key renews itself", [] {
    ChainBuilder c;
    // Without strict mode, an expired key may still sign its own renewal, and later blocks use the
    // renewed key.
    c.Create("A", 0, {}, std::chrono::seconds(1)).Renew("A", 1).AddMembers("A", {"u"});
    return c;
  }, "");
  add("expired key renews itself, strict", [] {
    ChainBuilder c;
    c.Create("A", 0, {}, std::chrono::seconds(1)).Renew("A", 1);
    return c;
  }, "SIGNER_EXPIRED", true);
  add("expired key revokes", [] {
    ChainBuilder c;
    // An expired key cannot sign a revocation, even in non-strict mode.
    c.Create("A", 0).Create("B", 1, "A", std::chrono::seconds(1)).Revoke("B", "B");
    return c;
  }, "SIGNER_EXPIRED");
  // Types outside the five.
  add("unknown type signed by a device", [] {
    auto c = twoDevices();
    // A type outside the known five is accepted if it is signed by a known device.
    c.AppendSigned(unsignedTx("rename", c.Cursor()), "A");
    return c;
  }, "");
  add("unknown type naming an unknown device", [] {
    auto c = twoDevices();
    Transaction t = unsignedTx("rename", c.Cursor());
    t.Operation.Device = SigchainDevice{"Z", "", ""};
    // An unknown type that names a device must name a known one with a matching signing hash.
    c.AppendSigned(t, "A");
    return c;
  }, "WRONG_KEY_HASH");
  add("unknown type naming a known device with its hash", [] {
    auto c = twoDevices();
    Transaction t = unsignedTx("rename", c.Cursor());
    t.Operation.Device = SigchainDevice{"B", "", PoolKey(3).Public().GetHash()};
    c.AppendSigned(t, "A");
    return c;
  }, "");
  return v;
}

TEST(Validate, MutationTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ChainBuilder chain = c.build();
    auto r = chain.Check(c.strict);
    EXPECT_EQ(CodeOf(r), c.code);
    if (!r) {
      // Every rejection must carry a trace, whichever rule fails.
      EXPECT_TRUE(r.error().HasTrace());
    }
  }
}

TEST(Validate, ErrorValues) {
  // The codes are what callers and the C interface see.
  const std::pair<const utils::MorvaError*, const char*> table[] = {
      {&ErrorHashMalformed, "HASH_MALFORMED"},
      {&ErrorInvalidHash, "INVALID_HASH"},
      {&ErrorInvalidProtocol, "INVALID_PROTOCOL"},
      {&ErrorSignatureMalformed, "SIGNATURE_MALFORMED"},
      {&ErrorWrongPosition, "WRONG_POSITION"},
      {&ErrorWrongPreviousHash, "WRONG_PREVIOUS_HASH"},
      {&ErrorCreatedOrder, "CREATED_ORDER"},
      {&ErrorFirstOperationType, "FIRST_OPERATION_TYPE"},
      {&ErrorFirstOperationAutosign, "FIRST_OPERATION_AUTOSIGN"},
      {&ErrorCreatedInFuture, "CREATED_IN_FUTURE"},
      {&ErrorCreateSelf, "CREATE_SELF"},
      {&ErrorCreateExisting, "CREATE_EXISTING"},
      {&ErrorCreateSigner, "CREATE_SIGNER"},
      {&ErrorExpireBeforeCreate, "EXPIRE_BEFORE_CREATE"},
      {&ErrorExpireTooLateCreate, "EXPIRE_TOO_LATE_CREATE"},
      {&ErrorBadKeyCreate2, "BAD_KEY_CREATE_2"},
      {&ErrorBadKeyCreate1, "BAD_KEY_CREATE_1"},
      {&ErrorMissingKeyCreate, "MISSING_KEY_CREATE"},
      {&ErrorRenewSelf, "RENEW_SELF"},
      {&ErrorRenewNotExisting, "RENEW_NOT_EXISTING"},
      {&ErrorRenewSameKey, "RENEW_SAME_KEY"},
      {&ErrorExpireBeforeRenew, "EXPIRE_BEFORE_RENEW"},
      {&ErrorExpireTooLateRenew, "EXPIRE_TOO_LATE_RENEW"},
      {&ErrorRevokeNotExisting, "REVOKE_NOT_EXISTING"},
      {&ErrorRevokeAlreadyRevoked, "REVOKE_ALREADY_REVOKED"},
      {&ErrorRevokeExpiration, "REVOKE_EXPIRATION"},
      {&ErrorServerRemoveExpiration, "SERVER_REMOVE_EXPIRATION"},
      {&ErrorServerRemoveEmpty, "SERVER_REMOVE_EMPTY"},
      {&ErrorMembers, "MEMBERS"},
      {&ErrorMembersExpiration, "MEMBERS_EXPIRATION"},
      {&ErrorMembersNoDevice, "MEMBERS_NO_DEVICE"},
      {&ErrorMembersNoEncryptionKey, "MEMBERS_NO_ENCRYPTION_KEY"},
      {&ErrorMembersNoSigningKey, "MEMBERS_NO_SIGNING_KEY"},
      {&ErrorUnknownUserToRemove, "UNKNOWN_USER_TO_REMOVE"},
      {&ErrorSignerUnknown, "SIGNER_UNKNOWN"},
      {&ErrorSignerRevoked, "SIGNER_REVOKED"},
      {&ErrorSignerExpired, "SIGNER_EXPIRED"},
      {&ErrorSignatureInvalid, "SIGNATURE_INVALID"},
      {&ErrorUnsignedNotRevoke, "UNSIGNED_NOT_REVOKE"},
      {&ErrorSignedNotSelf, "SIGNED_NOT_SELF"},
      {&ErrorBadKeyRenew2, "BAD_KEY_RENEW_2"},
      {&ErrorBadKeyRenew1, "BAD_KEY_RENEW_1"},
      {&ErrorMissingKeyRenew, "MISSING_KEY_RENEW"},
      {&ErrorWrongKeyHash, "WRONG_KEY_HASH"},
  };
  for (const auto& [value, rule] : table) {
    EXPECT_EQ(value->Code, code(rule));
    // Each error has an empty description and a code that is registered as known.
    EXPECT_TRUE(value->Description.empty()) << rule;
    EXPECT_TRUE(utils::IsKnownErrorCode(value->Code)) << rule;
  }
}

TEST(Validate, EmptyChainGivesEmptyResult) {
  // No blocks gives success with no keys and no members.
  auto r = CheckSigchainTransactions({}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->KnownKeys.size(), 0u);
  EXPECT_EQ(r->KnownMembers.Size(), 0u);
}

TEST(Validate, ResultHoldsKeysAndMembers) {
  ChainBuilder c;
  // Blocks 0 to 8 are in this order, so block 6 is A's renewal and block 1 is B's creation with a
  // lifetime of 5000 s.
  c.Create("A", 0)
      .Create("B", 1, "A", std::chrono::seconds(5000))
      .Create("C", 2, "A")
      .AddMembers("A", {"u1", "u2"})
      .AddMembers("B", {"u3", "u1"})
      .ServerRemoveMembers({"u1"})
      .Renew("A", 3)
      .Revoke("C", "A")
      .ServerRevoke("B");
  auto r = c.Check();
  ASSERT_TRUE(r) << r.error().Text();

  // Members only accumulate through "members" blocks; the server's block removed u1.
  EXPECT_EQ(r->KnownMembers.Items(), (std::unordered_set<std::string>{"u2", "u3"}));

  ASSERT_EQ(r->KnownKeys.size(), 3u);
  const Key& a = r->KnownKeys.at("A");
  // After Renew("A", 3), A holds pool key 7 for signing and pool key 6 for encryption, and its
  // expiry comes from the renewal block.
  EXPECT_EQ(a.SigningKey, PoolKey(7).Public());
  EXPECT_EQ(a.SigningKeyHash, PoolKey(7).Public().GetHash());
  EXPECT_EQ(a.EncryptionKeyHash, PoolKey(6).Public().GetHash());
  EXPECT_FALSE(a.Revoked);
  EXPECT_EQ(a.ExpireAt, c.Blocks()[6].Transaction.CreatedAt + MaxKeyLifetimeSeconds);
  const Key& b = r->KnownKeys.at("B");
  EXPECT_TRUE(b.Revoked);
  // A server revocation marks B as revoked but keeps its last key and its expiry from creation.
  EXPECT_EQ(b.SigningKey, PoolKey(3).Public());
  EXPECT_EQ(b.ExpireAt, c.Blocks()[1].Transaction.CreatedAt + 5000);
  EXPECT_TRUE(r->KnownKeys.at("C").Revoked);
}

// A group's blocks mostly list the same members again. Such lists hash and
// count as any other: a removal in between or a list that only looks alike
// (same length, same ids in another order) changes what the next one does.
TEST(Validate, RepeatedMemberListsHashAndCountLikeAnyOther) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    std::string name;
    std::function<void(ChainBuilder&)> build;
    std::string code;  // "" when valid
    Set members;
  } cases[] = {
      {"the same list thrice", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u2"});
       }, "", Set{"u1", "u2"}},
      {"a removal, then the same list adds the removed member back", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u2"}).ServerRemoveMembers({"u1"}).AddMembers("A", {"u1", "u2"});
       }, "", Set{"u1", "u2"}},
      {"a removal listing the same members, then the same list again", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).ServerRemoveMembers({"u1", "u2"}).AddMembers("A", {"u1", "u2"});
       }, "", Set{"u1", "u2"}},
      {"a list of the same length in between", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u3"}).AddMembers("A", {"u1", "u2"});
       }, "", Set{"u1", "u2", "u3"}},
      {"the same ids in another order", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u2", "u1"}).AddMembers("A", {"u2", "u1"});
       }, "", Set{"u1", "u2"}},
      {"a repeated list changed after signing", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u2"});
         // Editing a list after signing breaks the hash, even when the new list matches one signed
         // earlier.
         c.MutateRaw(2, [](Block& b) { b.Transaction.Operation.Members->back() = "u3"; });
       }, "INVALID_SIGCHAIN_TRANSACTION_INVALID_HASH", {}},
      {"the previous list put in after signing", [](ChainBuilder& c) {
         c.AddMembers("A", {"u1", "u2"}).AddMembers("A", {"u1", "u3"});
         c.MutateRaw(2, [](Block& b) { b.Transaction.Operation.Members->back() = "u2"; });
       }, "INVALID_SIGCHAIN_TRANSACTION_INVALID_HASH", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChainBuilder c;
    // Each case starts from a fresh chain holding only A's creation block.
    c.Create("A", 0);
    k.build(c);
    auto r = c.Check();
    EXPECT_EQ(CodeOf(r), k.code);
    if (r) {
      EXPECT_EQ(r->KnownMembers.Items(), k.members);
    }
  }
}

TEST(Validate, ClockIsReadForEveryBlock) {
  ChainBuilder c;
  c.Create("A", 0).AddMembers("A", {"u"}).AddMembers("A", {"v"});
  int calls = 0;
  // The clock callback is read once per block, so three blocks give three calls.
  auto r = CheckSigchainTransactions(c.Blocks(), false, [&] {
    ++calls;
    return std::chrono::system_clock::time_point(std::chrono::seconds(ChainBuilder::kStart));
  });
  // The last block lies 120 s after the clock's time: within the 3600 s allowed.
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
  // The system clock (the default) is far past these blocks.
  EXPECT_TRUE(CheckSigchainTransactions(c.Blocks(), false));
}

TEST(Validate, DecodedChainValidatesLikeTheOriginal) {
  ChainBuilder c;
  c.Create("A", 0).Create("B", 1, "A").AddMembers("A", {"u"}).ServerRevoke("B");
  auto text = EncodeBlocks(c.Blocks());
  ASSERT_TRUE(text);
  auto decoded = DecodeBlocks(*text);
  ASSERT_TRUE(decoded);
  const std::int64_t now = c.Cursor();
  // The clock is fixed at the builder's cursor time, so the decoded blocks, server revocation
  // included, are not in the future.
  auto r = CheckSigchainTransactions(*decoded, false, [now] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now));
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->KnownKeys.at("B").Revoked);
}

}  // namespace
}  // namespace morva::sigchain
