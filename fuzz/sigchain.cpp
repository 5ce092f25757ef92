// Chain blocks from arbitrary bytes: decoding a JSON list of blocks and
// validating it never crashes, a decoded list encodes and decodes to the same
// records, the reader without a tree reads the same blocks as the tree reader
// (or gives up), and validation gives the same answer twice.
//
// A second pass "repairs" the decoded blocks so that the deeper rules are
// reached: it puts a valid first block (one static 1024-bit key) in front,
// sets positions and previous hashes, recomputes hashes, replaces the
// pubkeys entry "K" and the signing key hash "H" by the static key's text and
// hash, and signs the blocks whose signer is "self" with the static key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/sigchain/block_events.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "startup/startup.hpp"
#include "utils/encoding.hpp"

namespace {

using namespace morva;
using namespace morva::sigchain;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::size_t kMaxRepaired = 6;  // signing is the slow part

std::chrono::system_clock::time_point fixedClock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}

const asymkey::PrivateKey& staticKey() {
  static const asymkey::PrivateKey key = [] {
    auto k = asymkey::Generate(1024);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

bool sameOutcome(const Result<CheckSigchainTransactionsResult>& a, const Result<CheckSigchainTransactionsResult>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().AsMorva() != nullptr && b.error().AsMorva() != nullptr &&
                 a.error().AsMorva()->Code == b.error().AsMorva()->Code;
  return a->KnownKeys.size() == b->KnownKeys.size() && a->KnownMembers.Items() == b->KnownMembers.Items();
}

void repairedPass(const std::vector<Block>& decoded) {
  const asymkey::PrivateKey& key = staticKey();
  const std::string keyText = key.Public().ToB64();
  const std::string& keyHash = key.Public().GetHash();

  CreateTransactionOptions first;
  first.Type = std::string(TypeCreation);
  first.EncryptionKey = key.Public();
  first.SigningKey = key.Public();
  first.DeviceId = "self-device";
  first.SignerDeviceId = "self-device";
  first.CreatedAt = fixedClock();
  first.SigningPrivateKey = key;
  auto block0 = CreateSigchainTransaction(first);
  if (!block0) std::abort();

  std::vector<Block> chain{*block0};
  for (std::size_t i = 0; i < decoded.size() && i < kMaxRepaired; ++i) {
    Block b = decoded[i];
    Transaction& t = b.Transaction;
    t.Position = static_cast<std::int64_t>(chain.size());
    t.PreviousHash = chain.back().Signature.Hash;
    if (t.Operation.Device && t.Operation.Device->SigningPublicKeyHash == "H") {
      t.Operation.Device->SigningPublicKeyHash = keyHash;
    }
    for (auto& k : b.Extras.PublicKeys) {
      if (k == "K") k = keyText;
    }
    if (auto hash = t.Hash()) {
      b.Signature.Hash = *hash;
      if (t.Signer.User == SignerSelf) {
        auto sig = key.Sign(AsBytes(*hash));
        if (!sig) std::abort();
        b.Signature.SignatureString = utils::Base64Encode(*sig);
      }
    }
    chain.push_back(std::move(b));
  }
  auto r = CheckSigchainTransactions(chain, false, fixedClock);
  auto strict = CheckSigchainTransactions(chain, true, fixedClock);
  if (r && !strict && !strict.error().Is(ErrorSignerExpired)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeBlocks(text);
  // The reader without a tree reads what the tree reader reads, or gives up.
  if (auto direct = DecodeBlocksDirect(text); direct && (!decoded || *direct != *decoded)) std::abort();
  if (!decoded) return 0;

  if (auto text = EncodeBlocks(*decoded)) {
    auto again = DecodeBlocks(*text);
    if (!again || *again != *decoded) std::abort();
  }

  auto first = CheckSigchainTransactions(*decoded, false, fixedClock);
  auto second = CheckSigchainTransactions(*decoded, false, fixedClock);
  if (!sameOutcome(first, second)) std::abort();
  if (!first && first.error().AsMorva() == nullptr) std::abort();  // always a coded error

  repairedPass(*decoded);
  return 0;
}
