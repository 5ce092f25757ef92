/*
 * Builds signed sigchains for tests. Each device appender fills CreateTransactionOptions from the
 * cursor, the signer's current key and the last block's hash, creates the transaction, and hands
 * it to append, which records the block beside the key that signed it and moves the cursor kStep
 * seconds on. Server blocks and AppendSigned assemble the Block directly and call seal, which
 * links the block to its predecessor, hashes it and signs it. keys_ maps device ids to their
 * current key pair, so a device must exist before it signs or is revoked, since keys_.at throws
 * for an unknown id. Mutate edits one block and reseals it and every later block; MutateRaw leaves
 * hashes and signatures stale.
 */
#include "chain_builder.hpp"

#include <gtest/gtest.h>


#include "utils/encoding.hpp"

namespace morva::sigchain::testing {

// Gives "" on success and otherwise the coded error's code; an uncoded error comes back as its
// text inside angle brackets, so a test comparing codes still fails and shows the message.
std::string CodeOf(const Result<CheckSigchainTransactionsResult>& r) {
  if (r) return "";
  const auto* m = r.error().AsMorva();
  return m != nullptr ? m->Code : "<uncoded: " + r.error().Text() + ">";
}

// Shared setup for device blocks: the position is the current block count, the previous hash is
// the last block's hash ("" for the first block), the creation time is the cursor in seconds, and
// the signing key is the signer's current one (keys_.at throws for an unknown signer).
CreateTransactionOptions ChainBuilder::options(std::string_view type, const std::string& id,
                                               const std::string& signer) {
  CreateTransactionOptions o;
  o.Type = std::string(type);
  o.DeviceId = id;
  o.SignerDeviceId = signer;
  o.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(cursor_));
  o.SigningPrivateKey = keys_.at(signer).Signing;
  o.Position = static_cast<std::int64_t>(blocks_.size());
  o.PreviousHash = blocks_.empty() ? "" : blocks_.back().Signature.Hash;
  return o;
}

// signedWith_ runs parallel to blocks_, index for index, so seal and Mutate can later re-sign
// block i with the same key.
ChainBuilder& ChainBuilder::append(Block b, std::optional<asymkey::PrivateKey> signedWith) {
  blocks_.push_back(std::move(b));
  signedWith_.push_back(std::move(signedWith));
  cursor_ += kStep;
  return *this;
}

ChainBuilder& ChainBuilder::Create(const std::string& id, int keyPair, std::optional<std::string> signer,
                                   std::chrono::nanoseconds expireAfter) {
  // keyPair k takes pool keys 2k and 2k+1; for example keyPair 1 uses keys 2 and 3.
  Pair pair{PoolKey(2 * keyPair), PoolKey(2 * keyPair + 1)};
  const std::string signerId = signer.value_or(id);
  // A device that signs its own creation is not known yet.
  const bool selfSigned = !keys_.contains(signerId) && signerId == id;
  if (selfSigned) keys_[id] = pair;
  CreateTransactionOptions o = options(TypeCreation, id, signerId);
  o.EncryptionKey = pair.Encryption.Public();
  o.SigningKey = pair.Signing.Public();
  o.ExpireAfter = expireAfter;
  auto block = CreateSigchainTransaction(o);
  EXPECT_TRUE(block) << block.error().Text();
  // A device created under another signer gets its pair only here, after its block is built; an id
  // that is already known keeps its existing pair.
  if (!keys_.contains(id)) keys_[id] = pair;
  return append(std::move(*block), o.SigningPrivateKey);
}

ChainBuilder& ChainBuilder::Renew(const std::string& id, int keyPair, std::chrono::nanoseconds expireAfter) {
  Pair pair{PoolKey(2 * keyPair), PoolKey(2 * keyPair + 1)};
  // options() runs before keys_[id] is replaced at the end, so the renewal is signed with the old
  // key while the block carries the new public keys.
  CreateTransactionOptions o = options(TypeRenewal, id, id);
  o.EncryptionKey = pair.Encryption.Public();
  o.SigningKey = pair.Signing.Public();
  o.ExpireAfter = expireAfter;
  auto block = CreateSigchainTransaction(o);
  EXPECT_TRUE(block) << block.error().Text();
  keys_[id] = pair;
  return append(std::move(*block), o.SigningPrivateKey);
}

ChainBuilder& ChainBuilder::Revoke(const std::string& id, const std::string& signer) {
  CreateTransactionOptions o = options(TypeRevocation, id, signer);
  // The block carries the revoked device's current public keys; the signer may be a different
  // device.
  o.EncryptionKey = keys_.at(id).Encryption.Public();
  o.SigningKey = keys_.at(id).Signing.Public();
  auto block = CreateSigchainTransaction(o);
  EXPECT_TRUE(block) << block.error().Text();
  return append(std::move(*block), o.SigningPrivateKey);
}

ChainBuilder& ChainBuilder::AddMembers(const std::string& signer, std::vector<std::string> ids) {
  // A members operation names no device, so the device id is empty.
  CreateTransactionOptions o = options(TypeMembers, "", signer);
  o.Members = std::move(ids);
  auto block = CreateSigchainTransaction(o);
  EXPECT_TRUE(block) << block.error().Text();
  return append(std::move(*block), o.SigningPrivateKey);
}

ChainBuilder& ChainBuilder::AppendSigned(Transaction t, const std::string& signer) {
  // Signer, position and previous hash are overwritten, but CreatedAt is kept as the caller set
  // it, not taken from the cursor.
  t.Signer = {.User = "self", .DeviceId = signer};
  t.Position = static_cast<std::int64_t>(blocks_.size());
  t.PreviousHash = blocks_.empty() ? "" : blocks_.back().Signature.Hash;
  Block b;
  b.Transaction = std::move(t);
  b.Signature.Protocol = "2";
  blocks_.push_back(std::move(b));
  signedWith_.push_back(keys_.at(signer).Signing);
  // seal hashes the block and signs it with the signer's current key, recorded just above.
  seal(blocks_.size() - 1);
  cursor_ += kStep;
  return *this;
}

namespace {
// Server blocks name no device and carry protocol "2"; they get a hash and no signature.
Block serverBlock(Transaction t) {
  t.Signer = {.User = "server", .DeviceId = ""};
  Block b;
  b.Transaction = std::move(t);
  b.Signature.Protocol = "2";
  return b;
}
}  // namespace

ChainBuilder& ChainBuilder::ServerRevoke(const std::string& id) {
  Transaction t;
  // The cursor is set by hand because server blocks do not go through options().
  t.CreatedAt = cursor_;
  t.Operation.Type = std::string(TypeRevocation);
  // The hashes are taken from the revoked device's current keys, so it must already exist in
  // keys_.
  t.Operation.Device = SigchainDevice{id, keys_.at(id).Encryption.Public().GetHash(),
                                      keys_.at(id).Signing.Public().GetHash()};
  blocks_.push_back(serverBlock(std::move(t)));
  // nullopt makes seal skip signing, so the signature string stays empty.
  signedWith_.push_back(std::nullopt);
  seal(blocks_.size() - 1);
  cursor_ += kStep;
  return *this;
}

ChainBuilder& ChainBuilder::ServerRemoveMembers(std::vector<std::string> ids) {
  Transaction t;
  t.CreatedAt = cursor_;
  t.Operation.Type = std::string(TypeServerRemoveMembers);
  t.Operation.Members = std::move(ids);
  blocks_.push_back(serverBlock(std::move(t)));
  signedWith_.push_back(std::nullopt);
  seal(blocks_.size() - 1);
  cursor_ += kStep;
  return *this;
}

ChainBuilder& ChainBuilder::Advance(std::int64_t seconds) {
  // Only the cursor moves. Later blocks are created later, and Check's default clock moves with
  // the cursor.
  cursor_ += seconds;
  return *this;
}

// Links block i to its predecessor, hashes it and signs it with the key
// recorded for it (unsigned blocks keep an empty signature).
void ChainBuilder::seal(std::size_t i) {
  Block& b = blocks_[i];
  b.Transaction.Position = static_cast<std::int64_t>(i);
  b.Transaction.PreviousHash = i == 0 ? "" : blocks_[i - 1].Signature.Hash;
  auto hash = b.Transaction.Hash();
  ASSERT_TRUE(hash) << hash.error().Text();
  b.Signature.Hash = *hash;
  // Blocks recorded without a key keep whatever SignatureString they already hold.
  if (signedWith_[i]) {
    auto sig = signedWith_[i]->Sign(AsBytes(*hash));
    ASSERT_TRUE(sig);
    b.Signature.SignatureString = utils::Base64Encode(*sig);
  }
}

void ChainBuilder::Mutate(std::size_t i, const std::function<void(Block&)>& change,
                          std::optional<asymkey::PrivateKey> signWith) {
  // The old position and previous hash are saved because seal re-links from the index. A change
  // that set either of them on purpose would otherwise be undone; for example, a Position of 5 set
  // on block 2 comes back as 2 after seal.
  const auto position = blocks_[i].Transaction.Position;
  const auto previous = blocks_[i].Transaction.PreviousHash;
  change(blocks_[i]);
  if (signWith) signedWith_[i] = std::move(signWith);
  // seal() re-links; keep a position or previous hash the change set on purpose.
  const auto newPosition = blocks_[i].Transaction.Position;
  const auto newPrevious = blocks_[i].Transaction.PreviousHash;
  seal(i);
  Block& b = blocks_[i];
  // The changed value is put back after seal, and the hash and signature are redone over it, so
  // the block breaks only the rule the test is about.
  if (newPosition != position || newPrevious != previous) {
    b.Transaction.Position = newPosition;
    b.Transaction.PreviousHash = newPrevious;
    b.Signature.Hash = *b.Transaction.Hash();
    if (signedWith_[i]) b.Signature.SignatureString = utils::Base64Encode(*signedWith_[i]->Sign(AsBytes(b.Signature.Hash)));
  }
  // Every later block is re-linked to the new hash and re-signed, so the chain after block i stays
  // consistent.
  for (std::size_t k = i + 1; k < blocks_.size(); ++k) seal(k);
}

// The block keeps its old hash and signature, so validation sees a content and hash mismatch.
void ChainBuilder::MutateRaw(std::size_t i, const std::function<void(Block&)>& change) { change(blocks_[i]); }

Result<CheckSigchainTransactionsResult> ChainBuilder::Check(bool strict, std::optional<std::int64_t> now) const {
  // The clock is chosen in this order: an explicit now, then SetClock, then the cursor. For
  // example, two appends from kStart leave the cursor at kStart+120, one step past the last
  // block's creation time.
  const std::int64_t at = now.value_or(clock_.value_or(cursor_));
  return CheckSigchainTransactions(blocks_, strict, [at] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(at));
  });
}

}  // namespace morva::sigchain::testing
