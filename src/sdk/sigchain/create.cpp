// Creation of a new signed block.
#include "sdk/sigchain/internal.hpp"
#include "utils/encoding.hpp"

namespace morva::sigchain {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division (the Unix time of a point drops its fraction towards the past).
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Unix seconds of `created + after`, fraction dropped, without overflowing
// the nanosecond clock for long lifetimes.
std::int64_t unixSecondsAfter(system_clock::time_point created, nanoseconds after) {
  const std::int64_t createdNs = std::chrono::duration_cast<nanoseconds>(created.time_since_epoch()).count();
  const std::int64_t createdSec = floorDiv(createdNs, kNanosPerSecond);
  const std::int64_t createdFrac = createdNs - createdSec * kNanosPerSecond;  // [0, 1e9)
  const std::int64_t afterSec = floorDiv(after.count(), kNanosPerSecond);
  // Not `after - afterSec * 1e9`: for the lowest lifetimes the product lies
  // below int64.
  std::int64_t afterFrac = after.count() % kNanosPerSecond;  // (-1e9, 1e9)
  if (afterFrac < 0) afterFrac += kNanosPerSecond;            // [0, 1e9)
  return createdSec + afterSec + (createdFrac + afterFrac) / kNanosPerSecond;
}

bool namesNoKeyLifetime(std::string_view type) {
  return type == TypeRevocation || type == TypeMembers || type == TypeServerRemoveMembers;
}

}  // namespace

Result<Block> Sigchain::GetLastBlock() const {
  if (Blocks.empty()) return Fail(Error::Plain("sigchain: the chain has no block"));
  return Blocks.back();
}

Status CheckKeyLifetime(std::string_view type, std::chrono::nanoseconds expireAfter) {
  // The validation compares whole seconds of expiry and creation; any
  // fraction past the longest lifetime can round up past it.
  constexpr std::int64_t kMaxNs = MaxKeyLifetimeSeconds * kNanosPerSecond;
  const bool renewal = type == TypeRenewal;
  if (expireAfter.count() < 0) {
    return Fail((renewal ? ErrorExpireBeforeRenew : ErrorExpireBeforeCreate).AddDetails(std::to_string(expireAfter.count())));
  }
  if (expireAfter.count() > kMaxNs) {
    return Fail(
        (renewal ? ErrorExpireTooLateRenew : ErrorExpireTooLateCreate).AddDetails(std::to_string(expireAfter.count())));
  }
  return Ok();
}

Result<Block> CreateSigchainTransaction(const CreateTransactionOptions& options) {
  const system_clock::time_point created = options.CreatedAt.value_or(system_clock::now());

  Block block;
  Transaction& t = block.Transaction;
  if (namesNoKeyLifetime(options.Type)) {
    t.ExpireAt = 0;
  } else {
    const nanoseconds after =
        options.ExpireAfter.count() != 0 ? options.ExpireAfter : nanoseconds(seconds(MaxKeyLifetimeSeconds));
    t.ExpireAt = unixSecondsAfter(created, after);
  }
  t.CreatedAt = unixSecondsAfter(created, nanoseconds(0));

  t.Operation.Type = options.Type;
  if (options.Type == TypeMembers) {
    t.Operation.Members = options.Members;
  } else {
    if (options.EncryptionKey.IsEmpty() || options.SigningKey.IsEmpty()) {
      return Fail(Error::Plain("CreateSigchainTransaction: a \"" + options.Type +
                               "\" block needs both the encryption and the signing public key"));
    }
    t.Operation.Device = SigchainDevice{.Id = options.DeviceId,
                                        .EncryptionPublicKeyHash = options.EncryptionKey.GetHash(),
                                        .SigningPublicKeyHash = options.SigningKey.GetHash()};
  }
  t.Signer = Signer{.User = std::string(SignerSelf), .DeviceId = options.SignerDeviceId};
  t.Position = options.Position;
  t.PreviousHash = options.PreviousHash;

  MORVA_ASSIGN_OR_RETURN(std::string hash, t.Hash());
  MORVA_ASSIGN_OR_RETURN(Bytes signature, options.SigningPrivateKey.Sign(AsBytes(hash)));

  if (!options.SigningKey.IsEmpty()) block.Extras.PublicKeys.push_back(options.SigningKey.ToB64());
  block.Signature = sigchain::Signature{
      .Protocol = std::string(SignatureProtocol), .Hash = std::move(hash), .SignatureString = utils::Base64Encode(signature)};
  return block;
}

}  // namespace morva::sigchain
