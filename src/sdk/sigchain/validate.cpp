// Validation of a whole chain: every block is replayed from position 0 and
// meets, in a fixed order, the tests of its type and of its signing; the
// first rule broken rejects the chain with its code.
//
// Blocks that lack a part a rule reads (a device, a members list, the known
// key of a named device) are rejected with the code of the first rule that
// reads the missing part, with details naming what is missing.
#include <array>
#include <string_view>
#include <unordered_map>

#include "sdk/sigchain/internal.hpp"
#include "utils/encoding.hpp"

namespace morva::sigchain {
namespace {

constexpr std::int64_t kMaxCreatedBeforePrevious = 7'200;
constexpr std::int64_t kMaxCreatedInFuture = 3'600;

std::unexpected<Error> reject(const utils::MorvaError& e) { return Fail(e); }
std::unexpected<Error> reject(const utils::MorvaError& e, std::string details) {
  return Fail(e.AddDetails(std::move(details)));
}

// a < b - d, without overflow.
bool lessThanMinus(std::int64_t a, std::int64_t b, std::int64_t d) {
  std::int64_t bound;
  if (__builtin_sub_overflow(b, d, &bound)) return false;  // the bound lies below every int64
  return a < bound;
}

// a > b + d, without overflow.
bool greaterThanPlus(std::int64_t a, std::int64_t b, std::int64_t d) {
  std::int64_t bound;
  if (__builtin_add_overflow(b, d, &bound)) return false;  // the bound lies above every int64
  return a > bound;
}

// expire - created > limit, without overflow.
bool lifetimeExceeds(std::int64_t expire, std::int64_t created, std::int64_t limit) {
  std::int64_t diff;
  if (__builtin_sub_overflow(expire, created, &diff)) return expire > created;
  return diff > limit;
}

// Strict standard padded base64 into a reused buffer (the signature of every
// block is decoded; this avoids an allocation and an error value per block).
// Accepts what utils::Base64Decode accepts: whole groups of four, the last
// one possibly "xx==" or "xxx=".
bool decodeBase64Into(std::string_view text, Bytes& out) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const std::size_t groups = text.size() / 4;
  out.resize(groups * 3);
  auto value = [&](std::size_t i) { return static_cast<int>(kTable[static_cast<unsigned char>(text[i])]); };
  // Every group but the last: four symbols of the alphabet.
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i + 4 < text.size(); i += 4, o += 3) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t w = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o[1] = static_cast<std::uint8_t>(w >> 8);
    o[2] = static_cast<std::uint8_t>(w);
  }
  // The last group, possibly "xx==" or "xxx=".
  const std::size_t i = text.size() - 4;
  const int pads = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
  int v[4] = {value(i), value(i + 1), pads < 2 ? value(i + 2) : 0, pads < 1 ? value(i + 3) : 0};
  if ((v[0] | v[1] | v[2] | v[3]) < 0) return false;
  const std::uint32_t w =
      std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
  o[0] = static_cast<std::uint8_t>(w >> 16);
  o[1] = static_cast<std::uint8_t>(w >> 8);
  o[2] = static_cast<std::uint8_t>(w);
  out.resize(out.size() - static_cast<std::size_t>(pads));
  return true;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Public keys met in pubkeys lists, by their text: decoded and hashed once,
// parsed once when they match, for the whole validation.
struct CachedKey {
  std::string Hash;  // standard base64 of SHA-256 of the DER
  bool Parsed = false;
  bool ParseFailed = false;
  asymkey::PublicKey Key;
};

struct ScanCodes {
  const utils::MorvaError& BadBase64;  // _2
  const utils::MorvaError& BadKey;     // _1
  const utils::MorvaError& Missing;
};

class KeyCache {
 public:
  // The key scan of a creation or renewal.
  Result<asymkey::PublicKey> scan(const std::vector<std::string>& entries, const std::string& wantedHash,
                                  const ScanCodes& codes) {
    for (const auto& text : entries) {
      auto it = keys_.find(text);
      if (it == keys_.end()) {
        if (!decodeBase64Into(text, der_)) return reject(codes.BadBase64);
        it = keys_.emplace(text, CachedKey{.Hash = detail::sha256Base64(der_)}).first;
      }
      CachedKey& k = it->second;
      if (k.Hash != wantedHash) continue;
      if (!k.Parsed) {
        // The text decoded when it was first met (it is valid base64).
        decodeBase64Into(text, der_);
        auto parsed = asymkey::PublicKeyDecode(der_);
        k.Parsed = true;
        k.ParseFailed = !parsed;
        if (parsed) k.Key = std::move(*parsed);
      }
      if (k.ParseFailed) return reject(codes.BadKey);
      return k.Key;
    }
    return reject(codes.Missing);
  }

 private:
  // By the entries' texts, which the blocks hold for the whole validation.
  std::unordered_map<std::string_view, CachedKey> keys_;
  Bytes der_;  // scratch
};

// One block as its checks read it: views of its parts (nothing copied) and
// its hash, computed by the first step.
struct BlockUnderCheck {
  BlockUnderCheck(const Block& b, std::size_t position)
      : block(b),
        t(b.Transaction),
        op(b.Transaction.Operation),
        index(position),
        isCreation(op.Type == TypeCreation),
        isRenewal(op.Type == TypeRenewal),
        isRevocation(op.Type == TypeRevocation),
        isMembers(op.Type == TypeMembers),
        isServerRemove(op.Type == TypeServerRemoveMembers) {}

  std::string_view hash() const { return {hashText.data(), hashText.size()}; }

  const Block& block;
  const Transaction& t;
  const Operation& op;
  const std::size_t index;
  const bool isCreation, isRenewal, isRevocation, isMembers, isServerRemove;
  bool repeatedList = false;  // its members list equals the last one met
  detail::HashText hashText;
};

// The replay of one chain, block after block: what the blocks before the
// current one proved, and the buffers every block reuses. Each step is one
// group of tests in the order the chain's rules give them; a block's first
// failing test rejects the chain.
class ChainReplay {
 public:
  ChainReplay(bool strictExpiration, const Clock& clock) : strictExpiration_(strictExpiration), clock_(clock) {
    scratch_.reserve(1024);
  }

  Status check(BlockUnderCheck& b) {
    MORVA_TRY(checkHashAndForm(b));  // 1-4
    MORVA_TRY(checkPlace(b));        // 5-9
    MORVA_TRY(checkType(b));         // 10
    MORVA_TRY(updateMembers(b));     // 10, on the members
    MORVA_TRY(checkSigner(b));       // 11-12
    MORVA_TRY(applyEffects(b));      // 13
    MORVA_TRY(checkNamedDevice(b));  // 14
    previousHash_.assign(b.hash());  // 15
    previousCreatedAt_ = b.t.CreatedAt;
    return Ok();
  }

  CheckSigchainTransactionsResult take() && { return std::move(result_); }

 private:
  // 1-2. The hash of the transaction, as the block states it; 3-4. protocol
  // and signature form (an empty signature decodes).
  Status checkHashAndForm(BlockUnderCheck& b) {
    const auto& members = b.op.Members;
    b.repeatedList = members && lastList_.List != nullptr && *lastList_.List == *members;
    if (b.repeatedList) lastList_.List = &*members;
    if (!detail::hashTransaction(scratch_, b.t, b.hashText, &lastList_)) return reject(ErrorHashMalformed);
    if (b.hash() != b.block.Signature.Hash) return reject(ErrorInvalidHash);
    if (b.block.Signature.Protocol != SignatureProtocol) return reject(ErrorInvalidProtocol);
    if (!decodeBase64Into(b.block.Signature.SignatureString, signature_)) return reject(ErrorSignatureMalformed);
    return Ok();
  }

  // 5-7. Place in the chain; 8. the first device creates itself; 9. not from
  // the future (the clock is read once per block).
  Status checkPlace(const BlockUnderCheck& b) const {
    const Transaction& t = b.t;
    if (t.Position < 0 || static_cast<std::uint64_t>(t.Position) != b.index) return reject(ErrorWrongPosition);
    if (t.PreviousHash != previousHash_) return reject(ErrorWrongPreviousHash);
    if (lessThanMinus(t.CreatedAt, previousCreatedAt_, kMaxCreatedBeforePrevious)) return reject(ErrorCreatedOrder);
    if (t.Position == 0) {
      if (!b.isCreation) return reject(ErrorFirstOperationType);
      if (!b.op.Device) return reject(ErrorFirstOperationAutosign, "the first block names no device");
      if (b.op.Device->Id != t.Signer.DeviceId) return reject(ErrorFirstOperationAutosign);
    }
    const std::int64_t now = unixSeconds(clock_ ? clock_() : std::chrono::system_clock::now());
    if (greaterThanPlus(t.CreatedAt, now, kMaxCreatedInFuture)) return reject(ErrorCreatedInFuture);
    return Ok();
  }

  // 10. Tests of the block's type.
  Status checkType(const BlockUnderCheck& b) {
    if (b.isCreation) {
      MORVA_TRY(checkCreation(b));
    } else if (b.isRenewal) {
      MORVA_TRY(checkRenewal(b));
    } else if (b.isRevocation) {
      MORVA_TRY(checkRevocation(b));
    } else if (b.isServerRemove) {
      MORVA_TRY(checkServerRemove(b));
    }
    if (!b.isMembers && !b.isServerRemove && b.op.Members) return reject(ErrorMembers);
    if (b.isMembers) MORVA_TRY(checkMembersBlock(b));
    return Ok();
  }

  // A creation also records the new device's key: its signer may be itself.
  Status checkCreation(const BlockUnderCheck& b) {
    const Transaction& t = b.t;
    if (t.Signer.User != SignerSelf) return reject(ErrorCreateSelf);
    if (!b.op.Device) return reject(ErrorCreateExisting, "the creation names no device");
    const SigchainDevice& d = *b.op.Device;
    if (result_.KnownKeys.contains(d.Id)) return reject(ErrorCreateExisting);
    if (t.Position > 0 && t.Signer.DeviceId == d.Id) return reject(ErrorCreateSigner);
    if (t.CreatedAt > t.ExpireAt) return reject(ErrorExpireBeforeCreate);
    if (lifetimeExceeds(t.ExpireAt, t.CreatedAt, MaxKeyLifetimeSeconds)) return reject(ErrorExpireTooLateCreate);
    MORVA_ASSIGN_OR_RETURN(asymkey::PublicKey key,
                           cache_.scan(b.block.Extras.PublicKeys, d.SigningPublicKeyHash, createCodes_));
    recordKey(d, t.ExpireAt, std::move(key));
    return Ok();
  }

  Status checkRenewal(const BlockUnderCheck& b) const {
    const Transaction& t = b.t;
    if (t.Signer.User != SignerSelf) return reject(ErrorRenewSelf);
    if (!b.op.Device) return reject(ErrorRenewNotExisting, "the renewal names no device");
    const SigchainDevice& d = *b.op.Device;
    if (!result_.KnownKeys.contains(d.Id)) return reject(ErrorRenewNotExisting);
    if (t.Signer.DeviceId != d.Id) return reject(ErrorRenewSameKey);
    if (t.CreatedAt > t.ExpireAt) return reject(ErrorExpireBeforeRenew);
    if (lifetimeExceeds(t.ExpireAt, t.CreatedAt, MaxKeyLifetimeSeconds)) return reject(ErrorExpireTooLateRenew);
    return Ok();
  }

  Status checkRevocation(const BlockUnderCheck& b) const {
    if (!b.op.Device) return reject(ErrorRevokeNotExisting, "the revocation names no device");
    auto it = result_.KnownKeys.find(b.op.Device->Id);
    if (it == result_.KnownKeys.end()) return reject(ErrorRevokeNotExisting);
    if (it->second.Revoked) return reject(ErrorRevokeAlreadyRevoked);
    if (b.t.ExpireAt != 0) return reject(ErrorRevokeExpiration);
    return Ok();
  }

  static Status checkServerRemove(const BlockUnderCheck& b) {
    if (b.t.ExpireAt != 0) return reject(ErrorServerRemoveExpiration);
    if (!b.op.Members) return reject(ErrorServerRemoveEmpty, "the block has no members list");
    if (b.op.Members->empty()) return reject(ErrorServerRemoveEmpty);
    return Ok();
  }

  static Status checkMembersBlock(const BlockUnderCheck& b) {
    if (b.t.ExpireAt != 0) return reject(ErrorMembersExpiration);
    if (const auto& d = b.op.Device) {
      if (!d->Id.empty()) return reject(ErrorMembersNoDevice);
      if (!d->EncryptionPublicKeyHash.empty()) return reject(ErrorMembersNoEncryptionKey);
      if (!d->SigningPublicKeyHash.empty()) return reject(ErrorMembersNoSigningKey);
    }
    if (!b.op.Members) return reject(ErrorMembers, "the members block has no members list");
    return Ok();
  }

  // A "members" block adds its members (nothing new when it repeats the
  // list of the "members" block before it); a server removal takes out
  // members that must be there.
  Status updateMembers(const BlockUnderCheck& b) {
    utils::Set& members = result_.KnownMembers;
    if (b.isMembers) {
      if (!b.repeatedList || !lastListAdded_) {
        for (const auto& m : *b.op.Members) members.Add(m);
      }
      lastListAdded_ = true;
    }
    if (b.isServerRemove) {
      for (const auto& m : *b.op.Members) {
        if (!members.Has(m)) return reject(ErrorUnknownUserToRemove);
        members.Remove(m);
      }
      lastListAdded_ = false;
    }
    return Ok();
  }

  // 11-12. A device of the chain signs; only a revocation or a server
  // removal may come unsigned, and then carries no signature at all.
  Status checkSigner(const BlockUnderCheck& b) const {
    const Transaction& t = b.t;
    if (t.Signer.User == SignerSelf) {
      auto it = result_.KnownKeys.find(t.Signer.DeviceId);
      if (it == result_.KnownKeys.end()) return reject(ErrorSignerUnknown);
      const Key& signer = it->second;
      if (signer.Revoked) return reject(ErrorSignerRevoked);
      if (t.CreatedAt > signer.ExpireAt && (strictExpiration_ || !b.isRenewal)) return reject(ErrorSignerExpired);
      if (!signer.SigningKey.Verify(AsBytes(b.hash()), signature_)) return reject(ErrorSignatureInvalid);
    } else {
      if (!b.isRevocation && !b.isServerRemove) return reject(ErrorUnsignedNotRevoke);
      if (!b.block.Signature.SignatureString.empty() || !t.Signer.DeviceId.empty()) return reject(ErrorSignedNotSelf);
    }
    return Ok();
  }

  // 13. Effects of a revocation or a renewal on the known keys.
  Status applyEffects(const BlockUnderCheck& b) {
    if (b.isRevocation) {
      result_.KnownKeys.find(b.op.Device->Id)->second.Revoked = true;
    } else if (b.isRenewal) {
      const SigchainDevice& d = *b.op.Device;
      MORVA_ASSIGN_OR_RETURN(asymkey::PublicKey key,
                             cache_.scan(b.block.Extras.PublicKeys, d.SigningPublicKeyHash, renewCodes_));
      recordKey(d, b.t.ExpireAt, std::move(key));
    }
    return Ok();
  }

  // 14. A named device matches its known key.
  Status checkNamedDevice(const BlockUnderCheck& b) const {
    const auto& d = b.op.Device;
    if (!d || d->Id.empty()) return Ok();
    auto it = result_.KnownKeys.find(d->Id);
    if (it == result_.KnownKeys.end()) return reject(ErrorWrongKeyHash, "the block names an unknown device");
    if (it->second.SigningKeyHash != d->SigningPublicKeyHash) return reject(ErrorWrongKeyHash);
    return Ok();
  }

  // The device's key as created or last renewed.
  void recordKey(const SigchainDevice& d, std::int64_t expireAt, asymkey::PublicKey key) {
    result_.KnownKeys.insert_or_assign(d.Id, Key{.SigningKey = std::move(key),
                                                 .EncryptionKeyHash = d.EncryptionPublicKeyHash,
                                                 .SigningKeyHash = d.SigningPublicKeyHash,
                                                 .Revoked = false,
                                                 .ExpireAt = expireAt});
  }

  const bool strictExpiration_;
  const Clock& clock_;
  CheckSigchainTransactionsResult result_;
  std::string previousHash_;
  std::int64_t previousCreatedAt_ = 0;

  std::string scratch_;  // the canonical text of each block
  Bytes signature_;      // each block's decoded signature
  KeyCache cache_;
  const ScanCodes createCodes_{ErrorBadKeyCreate2, ErrorBadKeyCreate1, ErrorMissingKeyCreate};
  const ScanCodes renewCodes_{ErrorBadKeyRenew2, ErrorBadKeyRenew1, ErrorMissingKeyRenew};
  // A group's blocks mostly list the same members again: such a list is
  // compared with the last one met, its canonical form taken from it, and
  // when that was a "members" block's list, adds no member.
  detail::MembersText lastList_;
  bool lastListAdded_ = false;
};

}  // namespace

Result<CheckSigchainTransactionsResult> CheckSigchainTransactions(std::span<const Block> blocks,
                                                                  bool strictExpiration, const Clock& clock) {
  ChainReplay replay(strictExpiration, clock);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    BlockUnderCheck block(blocks[i], i);
    MORVA_TRY(replay.check(block));
  }
  return std::move(replay).take();
}

}  // namespace morva::sigchain
