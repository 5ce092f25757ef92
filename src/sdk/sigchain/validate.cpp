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

}  // namespace

Result<CheckSigchainTransactionsResult> CheckSigchainTransactions(std::span<const Block> blocks,
                                                                  bool strictExpiration, const Clock& clock) {
  CheckSigchainTransactionsResult result;
  auto& known = result.KnownKeys;
  auto& members = result.KnownMembers;
  std::string previousHash;
  std::int64_t previousCreatedAt = 0;

  std::string scratch;
  scratch.reserve(1024);
  Bytes signature;
  KeyCache cache;
  const ScanCodes createCodes{ErrorBadKeyCreate2, ErrorBadKeyCreate1, ErrorMissingKeyCreate};
  const ScanCodes renewCodes{ErrorBadKeyRenew2, ErrorBadKeyRenew1, ErrorMissingKeyRenew};
  // A group's blocks mostly list the same members again: such a list is
  // compared with the last one met, its canonical form taken from it, and
  // when that was a "members" block's list, adds no member.
  detail::MembersText lastList;
  bool lastListAdded = false;

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const Transaction& t = block.Transaction;
    const Operation& op = t.Operation;
    const std::string_view type = op.Type;
    const bool isCreation = type == TypeCreation;
    const bool isRenewal = type == TypeRenewal;
    const bool isRevocation = type == TypeRevocation;
    const bool isMembers = type == TypeMembers;
    const bool isServerRemove = type == TypeServerRemoveMembers;

    const bool repeatedList = op.Members && lastList.List != nullptr && *lastList.List == *op.Members;
    if (repeatedList) lastList.List = &*op.Members;

    // 1-2. The hash of the transaction, as the block states it.
    detail::HashText h;
    if (!detail::hashTransaction(scratch, t, h, &lastList)) return reject(ErrorHashMalformed);
    const std::string_view hash(h.data(), h.size());
    if (hash != block.Signature.Hash) return reject(ErrorInvalidHash);
    // 3-4. Protocol and signature form (an empty signature decodes).
    if (block.Signature.Protocol != SignatureProtocol) return reject(ErrorInvalidProtocol);
    if (!decodeBase64Into(block.Signature.SignatureString, signature)) return reject(ErrorSignatureMalformed);
    // 5-7. Place in the chain.
    if (t.Position < 0 || static_cast<std::uint64_t>(t.Position) != i) return reject(ErrorWrongPosition);
    if (t.PreviousHash != previousHash) return reject(ErrorWrongPreviousHash);
    if (lessThanMinus(t.CreatedAt, previousCreatedAt, kMaxCreatedBeforePrevious)) return reject(ErrorCreatedOrder);
    // 8. The first device creates itself.
    if (t.Position == 0) {
      if (!isCreation) return reject(ErrorFirstOperationType);
      if (!op.Device) return reject(ErrorFirstOperationAutosign, "the first block names no device");
      if (op.Device->Id != t.Signer.DeviceId) return reject(ErrorFirstOperationAutosign);
    }
    // 9. Not from the future (the clock is read once per block).
    const std::int64_t now = unixSeconds(clock ? clock() : std::chrono::system_clock::now());
    if (greaterThanPlus(t.CreatedAt, now, kMaxCreatedInFuture)) return reject(ErrorCreatedInFuture);

    // 10. Tests of the block's type.
    if (isCreation) {
      if (t.Signer.User != SignerSelf) return reject(ErrorCreateSelf);
      if (!op.Device) return reject(ErrorCreateExisting, "the creation names no device");
      const SigchainDevice& d = *op.Device;
      if (known.contains(d.Id)) return reject(ErrorCreateExisting);
      if (t.Position > 0 && t.Signer.DeviceId == d.Id) return reject(ErrorCreateSigner);
      if (t.CreatedAt > t.ExpireAt) return reject(ErrorExpireBeforeCreate);
      if (lifetimeExceeds(t.ExpireAt, t.CreatedAt, MaxKeyLifetimeSeconds)) return reject(ErrorExpireTooLateCreate);
      MORVA_ASSIGN_OR_RETURN(asymkey::PublicKey key,
                             cache.scan(block.Extras.PublicKeys, d.SigningPublicKeyHash, createCodes));
      known.emplace(d.Id, Key{.SigningKey = std::move(key),
                              .EncryptionKeyHash = d.EncryptionPublicKeyHash,
                              .SigningKeyHash = d.SigningPublicKeyHash,
                              .Revoked = false,
                              .ExpireAt = t.ExpireAt});
    } else if (isRenewal) {
      if (t.Signer.User != SignerSelf) return reject(ErrorRenewSelf);
      if (!op.Device) return reject(ErrorRenewNotExisting, "the renewal names no device");
      const SigchainDevice& d = *op.Device;
      if (!known.contains(d.Id)) return reject(ErrorRenewNotExisting);
      if (t.Signer.DeviceId != d.Id) return reject(ErrorRenewSameKey);
      if (t.CreatedAt > t.ExpireAt) return reject(ErrorExpireBeforeRenew);
      if (lifetimeExceeds(t.ExpireAt, t.CreatedAt, MaxKeyLifetimeSeconds)) return reject(ErrorExpireTooLateRenew);
    } else if (isRevocation) {
      if (!op.Device) return reject(ErrorRevokeNotExisting, "the revocation names no device");
      auto it = known.find(op.Device->Id);
      if (it == known.end()) return reject(ErrorRevokeNotExisting);
      if (it->second.Revoked) return reject(ErrorRevokeAlreadyRevoked);
      if (t.ExpireAt != 0) return reject(ErrorRevokeExpiration);
    } else if (isServerRemove) {
      if (t.ExpireAt != 0) return reject(ErrorServerRemoveExpiration);
      if (!op.Members) return reject(ErrorServerRemoveEmpty, "the block has no members list");
      if (op.Members->empty()) return reject(ErrorServerRemoveEmpty);
    }
    if (!isMembers && !isServerRemove && op.Members) return reject(ErrorMembers);
    if (isMembers) {
      if (t.ExpireAt != 0) return reject(ErrorMembersExpiration);
      if (op.Device) {
        if (!op.Device->Id.empty()) return reject(ErrorMembersNoDevice);
        if (!op.Device->EncryptionPublicKeyHash.empty()) return reject(ErrorMembersNoEncryptionKey);
        if (!op.Device->SigningPublicKeyHash.empty()) return reject(ErrorMembersNoSigningKey);
      }
      if (!op.Members) return reject(ErrorMembers, "the members block has no members list");
      if (!repeatedList || !lastListAdded) {
        for (const auto& m : *op.Members) members.Add(m);
      }
      lastListAdded = true;
    }
    if (isServerRemove) {
      for (const auto& m : *op.Members) {
        if (!members.Has(m)) return reject(ErrorUnknownUserToRemove);
        members.Remove(m);
      }
      lastListAdded = false;
    }

    // 11-12. Signer tests.
    if (t.Signer.User == SignerSelf) {
      auto it = known.find(t.Signer.DeviceId);
      if (it == known.end()) return reject(ErrorSignerUnknown);
      const Key& signer = it->second;
      if (signer.Revoked) return reject(ErrorSignerRevoked);
      if (t.CreatedAt > signer.ExpireAt && (strictExpiration || !isRenewal)) return reject(ErrorSignerExpired);
      if (!signer.SigningKey.Verify(AsBytes(hash), signature)) return reject(ErrorSignatureInvalid);
    } else {
      if (!isRevocation && !isServerRemove) return reject(ErrorUnsignedNotRevoke);
      if (!block.Signature.SignatureString.empty() || !t.Signer.DeviceId.empty()) return reject(ErrorSignedNotSelf);
    }

    // 13. Effects.
    if (isRevocation) {
      known.find(op.Device->Id)->second.Revoked = true;
    } else if (isRenewal) {
      const SigchainDevice& d = *op.Device;
      MORVA_ASSIGN_OR_RETURN(asymkey::PublicKey key,
                             cache.scan(block.Extras.PublicKeys, d.SigningPublicKeyHash, renewCodes));
      known.insert_or_assign(d.Id, Key{.SigningKey = std::move(key),
                                       .EncryptionKeyHash = d.EncryptionPublicKeyHash,
                                       .SigningKeyHash = d.SigningPublicKeyHash,
                                       .Revoked = false,
                                       .ExpireAt = t.ExpireAt});
    }

    // 14. A named device matches its known key.
    if (op.Device && !op.Device->Id.empty()) {
      auto it = known.find(op.Device->Id);
      if (it == known.end()) return reject(ErrorWrongKeyHash, "the block names an unknown device");
      if (it->second.SigningKeyHash != op.Device->SigningPublicKeyHash) return reject(ErrorWrongKeyHash);
    }

    // 15.
    previousHash.assign(hash);
    previousCreatedAt = t.CreatedAt;
  }
  return result;
}

}  // namespace morva::sigchain
