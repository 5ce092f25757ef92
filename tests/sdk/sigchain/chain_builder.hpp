// Test fixture: builds valid chains block by block and changes one block
// afterwards (then re-hashes and re-signs it, and re-links the blocks after
// it), so that a test breaks exactly the rule it is about.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/sigchain/sigchain.hpp"
#include "support/key_pool.hpp"

namespace morva::sigchain::testing {

// 1024-bit RSA keys generated once per test program.
using sdk::testing::PoolKey;
inline constexpr std::size_t kPoolSize = 8;

class ChainBuilder {
 public:
  static constexpr std::int64_t kStart = 1'700'000'000;
  static constexpr std::int64_t kStep = 60;

  ChainBuilder() = default;

  // Appended blocks are created at the cursor, which then moves kStep on.
  // keyPair k uses pool keys 2k (encryption) and 2k+1 (signing), k < 4.
  ChainBuilder& Create(const std::string& id, int keyPair, std::optional<std::string> signer = {},
                       std::chrono::nanoseconds expireAfter = {});
  // A device renews its own key, signed with its current key.
  ChainBuilder& Renew(const std::string& id, int keyPair, std::chrono::nanoseconds expireAfter = {});
  ChainBuilder& Revoke(const std::string& id, const std::string& signer);
  ChainBuilder& AddMembers(const std::string& signer, std::vector<std::string> ids);
  // Blocks written by the server: unsigned, signer.user "server".
  ChainBuilder& ServerRevoke(const std::string& id);
  ChainBuilder& ServerRemoveMembers(std::vector<std::string> ids);
  // Appends a block signed by `signer` with its current key.
  ChainBuilder& AppendSigned(Transaction t, const std::string& signer);
  // Moves the creation-time cursor.
  ChainBuilder& Advance(std::int64_t seconds);

  // Changes block i, then re-hashes and re-signs it (with `signWith`, or the
  // key that signed it) and re-links and re-signs the blocks after it.
  void Mutate(std::size_t i, const std::function<void(Block&)>& change,
              std::optional<asymkey::PrivateKey> signWith = {});
  // Changes block i and nothing else (no re-hash, no re-sign).
  void MutateRaw(std::size_t i, const std::function<void(Block&)>& change);

  const std::vector<Block>& Blocks() const { return blocks_; }
  std::vector<Block>& MutableBlocks() { return blocks_; }
  std::int64_t Cursor() const { return cursor_; }
  // The current signing key of a device.
  const asymkey::PrivateKey& SigningKey(const std::string& id) const { return keys_.at(id).Signing; }

  // Fixes the time Check's clock reads (by default the cursor).
  ChainBuilder& SetClock(std::int64_t now) {
    clock_ = now;
    return *this;
  }
  // Validates the chain with the clock fixed at `now` (default: as above).
  Result<CheckSigchainTransactionsResult> Check(bool strict = false, std::optional<std::int64_t> now = {}) const;

 private:
  struct Pair {
    asymkey::PrivateKey Encryption;
    asymkey::PrivateKey Signing;
  };
  ChainBuilder& append(Block b, std::optional<asymkey::PrivateKey> signedWith);
  CreateTransactionOptions options(std::string_view type, const std::string& id, const std::string& signer);
  void seal(std::size_t i);

  std::vector<Block> blocks_;
  std::vector<std::optional<asymkey::PrivateKey>> signedWith_;
  std::map<std::string, Pair> keys_;
  std::int64_t cursor_ = kStart;
  std::optional<std::int64_t> clock_;
};

// Code of a failed validation ("" when it passed).
std::string CodeOf(const Result<CheckSigchainTransactionsResult>& r);

}  // namespace morva::sigchain::testing
