// Signature chains: the block records, their JSON forms, the transaction hash
// (SHA-256 of a byte-exact canonical JSON form), creation of a signed block
// and validation of a whole chain.
//
// Every user and group has a chain: an append-only, hash-linked list of blocks
// kept by the Tovan API server. Each block records one key transaction (a
// device key pair created, renewed or revoked) or a change of a group's member
// list. Clients trust a device key only when CheckSigchainTransactions accepts
// the chain that names it.
//
// All records are plain values. Optional parts (an operation's device and
// members) keep "absent" apart from "present but empty": the two hash
// differently.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "utils/errors.hpp"
#include "utils/set.hpp"

namespace morva::sigchain {

// ------------------------------------------------------------------ records

// The operation type of a block: a text. These are the five values the system
// knows; any other text is carried and hashed as it is.
using Type = std::string;
inline constexpr std::string_view TypeCreation = "creation";
inline constexpr std::string_view TypeRenewal = "renewal";
inline constexpr std::string_view TypeRevocation = "revocation";
inline constexpr std::string_view TypeMembers = "members";
inline constexpr std::string_view TypeServerRemoveMembers = "server-remove-members";

// signer.user of a block written by a device of the chain's owner. Any other
// value marks a block written by the server, which carries no signature.
inline constexpr std::string_view SignerSelf = "self";
// signature.protocol of every block.
inline constexpr std::string_view SignatureProtocol = "2";
// Key lifetime used when CreateTransactionOptions::ExpireAfter is zero, and
// the longest lifetime validation accepts: 1825 days.
inline constexpr std::int64_t MaxKeyLifetimeSeconds = 157'680'000;

// JSON: {"user", "device_id"}.
struct Signer {
  std::string User;
  std::string DeviceId;
  bool operator==(const Signer&) const = default;
};

// JSON: {"id", "encryption_pubkey_hash", "signing_pubkey_hash"}. The hashes
// are asymkey::PublicKey::GetHash of the device's two public keys.
struct SigchainDevice {
  std::string Id;
  std::string EncryptionPublicKeyHash;
  std::string SigningPublicKeyHash;
  bool operator==(const SigchainDevice&) const = default;
};

// JSON: {"type", "device"?, "members"?}; device and members are left out of
// the JSON when absent.
struct Operation {
  sigchain::Type Type;
  std::optional<SigchainDevice> Device;
  std::optional<std::vector<std::string>> Members;
  bool operator==(const Operation&) const = default;
};

// The signed part of a block. JSON: {"signer", "position", "previous_hash",
// "created_at", "expire_at", "operation"}.
struct Transaction {
  sigchain::Signer Signer;
  std::int64_t Position = 0;
  std::string PreviousHash;  // empty at position 0
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t ExpireAt = 0;  // Unix seconds; 0 for types that name no key lifetime
  sigchain::Operation Operation;

  // SHA-256 of the canonical JSON form, as 64 lower-case hexadecimal digits.
  // Fails (plain error, wrapped) only when a text is not valid UTF-8.
  Result<std::string> Hash() const;

  bool operator==(const Transaction&) const = default;
};

// Unsigned additions. JSON: {"pubkeys": [...]}, never null.
struct Extras {
  // Signing public keys in text form (asymkey::PublicKey::ToB64).
  std::vector<std::string> PublicKeys;
  bool operator==(const Extras&) const = default;
};

// JSON: {"protocol", "hash", "signature"}.
struct Signature {
  std::string Protocol;         // always "2"
  std::string Hash;             // the transaction hash
  std::string SignatureString;  // standard padded base64 of the RSA-PSS signature
  bool operator==(const Signature&) const = default;
};

// One block. JSON: {"transaction", "extras", "signature"}.
struct Block {
  sigchain::Transaction Transaction;
  sigchain::Extras Extras;
  sigchain::Signature Signature;
  bool operator==(const Block&) const = default;
};

// A whole chain, position 0 first. Its JSON form (inside the stored contact)
// is {"Blocks": [...]}.
struct Sigchain {
  std::vector<Block> Blocks;

  // The last block; a plain error when the chain is empty.
  Result<Block> GetLastBlock() const;

  bool operator==(const Sigchain&) const = default;
};

// ------------------------------------------------------------------ canonical form and hash

// Appends the canonical JSON form of `t` to `out` (sorted member names, no
// white space, minimal escaping). On failure (invalid UTF-8) returns a plain
// error and leaves `out` with an unspecified tail.
Status AppendCanonicalJSON(std::string& out, const Transaction& t);
// The canonical JSON form of `t` alone.
Result<std::string> CanonicalJSON(const Transaction& t);
// Appends the canonical JSON form of one text (with its quotes) to `out`.
Status AppendCanonicalString(std::string& out, std::string_view text);

// ------------------------------------------------------------------ JSON forms

// Encoding writes members in the declared order; decoding accepts any member
// order, ignores unknown keys, reads an absent or null member as its empty
// value (an absent or null device / members list as absent) and refuses a
// value of the wrong JSON type, including non-integer or out-of-range numbers
// where integers are due. Decoding errors are plain errors, wrapped.
nlohmann::ordered_json ToJSON(const Block& block);
nlohmann::ordered_json ToJSON(const Transaction& t);
nlohmann::ordered_json ToJSON(std::span<const Block> blocks);
nlohmann::ordered_json ToJSON(const Sigchain& chain);  // {"Blocks": [...]}

// For embedding in other records: `j["transaction_data"] = block;`.
void to_json(nlohmann::json& j, const Block& block);
void to_json(nlohmann::ordered_json& j, const Block& block);
void to_json(nlohmann::json& j, const Sigchain& chain);
void to_json(nlohmann::ordered_json& j, const Sigchain& chain);

Result<Block> BlockFromJSON(const nlohmann::json& j);
Result<Block> BlockFromJSON(const nlohmann::ordered_json& j);
Result<Transaction> TransactionFromJSON(const nlohmann::json& j);
Result<Transaction> TransactionFromJSON(const nlohmann::ordered_json& j);
// A JSON array of blocks; null reads as no blocks.
Result<std::vector<Block>> BlocksFromJSON(const nlohmann::json& j);
Result<std::vector<Block>> BlocksFromJSON(const nlohmann::ordered_json& j);
// {"Blocks": [...]}; an absent or null "Blocks" reads as no blocks.
Result<Sigchain> SigchainFromJSON(const nlohmann::json& j);
Result<Sigchain> SigchainFromJSON(const nlohmann::ordered_json& j);

// JSON text forms. Encoding fails (plain error) only on invalid UTF-8 texts.
Result<std::string> EncodeBlock(const Block& block);
Result<Block> DecodeBlock(std::string_view json);
Result<std::string> EncodeBlocks(std::span<const Block> blocks);
Result<std::vector<Block>> DecodeBlocks(std::string_view json);

// ------------------------------------------------------------------ creation

struct CreateTransactionOptions {
  sigchain::Type Type;
  // Public keys of the device the block names; an empty key is absent. Both
  // are required for every type except "members".
  asymkey::PublicKey EncryptionKey;
  asymkey::PublicKey SigningKey;
  // Member list of a "members" block.
  std::optional<std::vector<std::string>> Members;
  std::string DeviceId;        // the device the block names
  std::string SignerDeviceId;  // the device whose key signs the block
  // Lifetime of the named key; zero selects 1825 days. Not bounded here (the
  // operations that sign their own blocks check it with CheckKeyLifetime).
  std::chrono::nanoseconds ExpireAfter{0};
  // Creation time; absent means now.
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
  asymkey::PrivateKey SigningPrivateKey;  // signing key of the signer device
  std::int64_t Position = 0;
  std::string PreviousHash;  // empty at position 0
};

// Builds and signs a new block. Checks nothing about position, previous hash
// or signer: callers take them from the last block of the validated chain.
// Fails (wrapped) when hashing or signing fails, or when a type other than
// "members" is given without both public keys.
// Refuses a key lifetime the validation refuses in a block of `type`
// ("creation" or "renewal"), with the code the validation would give:
// negative is EXPIRE_BEFORE_*, beyond MaxKeyLifetimeSeconds EXPIRE_TOO_LATE_*
// (details: the lifetime in nanoseconds). Zero selects the longest lifetime.
// A block once in a chain cannot be undone: callers check before anything is
// made, signed or sent.
Status CheckKeyLifetime(std::string_view type, std::chrono::nanoseconds expireAfter);

Result<Block> CreateSigchainTransaction(const CreateTransactionOptions& options);

// ------------------------------------------------------------------ validation

// What the chain proves about one device key. Held in memory only.
struct Key {
  asymkey::PublicKey SigningKey;
  std::string EncryptionKeyHash;
  std::string SigningKeyHash;
  bool Revoked = false;
  std::int64_t ExpireAt = 0;  // Unix seconds, from the block that created or last renewed the key
};

struct CheckSigchainTransactionsResult {
  // A group's current members: ids added by "members" blocks minus ids
  // removed by "server-remove-members" blocks.
  utils::Set KnownMembers;
  // Every device the chain ever created, revoked ones included.
  std::map<std::string, Key> KnownKeys;
};

// The source of the current time; an empty function reads the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Replays the whole chain from position 0 and returns what it proves, or the
// coded error (one of the 44 below, wrapped) of the first rule a block breaks.
// strictExpiration false lets an expired key sign its own renewal. An empty
// chain yields an empty result. Pure: may run on several threads at once.
Result<CheckSigchainTransactionsResult> CheckSigchainTransactions(std::span<const Block> blocks,
                                                                  bool strictExpiration,
                                                                  const Clock& clock = {});

// ------------------------------------------------------------------ errors

// Registered by Startup() in this order; codes are
// "INVALID_SIGCHAIN_TRANSACTION_" + the rule's name, descriptions are empty.
MORVA_DECLARE_ERROR(ErrorHashMalformed);           // HASH_MALFORMED
MORVA_DECLARE_ERROR(ErrorInvalidHash);             // INVALID_HASH
MORVA_DECLARE_ERROR(ErrorInvalidProtocol);         // INVALID_PROTOCOL
MORVA_DECLARE_ERROR(ErrorSignatureMalformed);      // SIGNATURE_MALFORMED
MORVA_DECLARE_ERROR(ErrorWrongPosition);           // WRONG_POSITION
MORVA_DECLARE_ERROR(ErrorWrongPreviousHash);       // WRONG_PREVIOUS_HASH
MORVA_DECLARE_ERROR(ErrorCreatedOrder);            // CREATED_ORDER
MORVA_DECLARE_ERROR(ErrorFirstOperationType);      // FIRST_OPERATION_TYPE
MORVA_DECLARE_ERROR(ErrorFirstOperationAutosign);  // FIRST_OPERATION_AUTOSIGN
MORVA_DECLARE_ERROR(ErrorCreatedInFuture);         // CREATED_IN_FUTURE
MORVA_DECLARE_ERROR(ErrorCreateSelf);              // CREATE_SELF
MORVA_DECLARE_ERROR(ErrorCreateExisting);          // CREATE_EXISTING
MORVA_DECLARE_ERROR(ErrorCreateSigner);            // CREATE_SIGNER
MORVA_DECLARE_ERROR(ErrorExpireBeforeCreate);      // EXPIRE_BEFORE_CREATE
MORVA_DECLARE_ERROR(ErrorExpireTooLateCreate);     // EXPIRE_TOO_LATE_CREATE
MORVA_DECLARE_ERROR(ErrorBadKeyCreate2);           // BAD_KEY_CREATE_2
MORVA_DECLARE_ERROR(ErrorBadKeyCreate1);           // BAD_KEY_CREATE_1
MORVA_DECLARE_ERROR(ErrorMissingKeyCreate);        // MISSING_KEY_CREATE
MORVA_DECLARE_ERROR(ErrorRenewSelf);               // RENEW_SELF
MORVA_DECLARE_ERROR(ErrorRenewNotExisting);        // RENEW_NOT_EXISTING
MORVA_DECLARE_ERROR(ErrorRenewSameKey);            // RENEW_SAME_KEY
MORVA_DECLARE_ERROR(ErrorExpireBeforeRenew);       // EXPIRE_BEFORE_RENEW
MORVA_DECLARE_ERROR(ErrorExpireTooLateRenew);      // EXPIRE_TOO_LATE_RENEW
MORVA_DECLARE_ERROR(ErrorRevokeNotExisting);       // REVOKE_NOT_EXISTING
MORVA_DECLARE_ERROR(ErrorRevokeAlreadyRevoked);    // REVOKE_ALREADY_REVOKED
MORVA_DECLARE_ERROR(ErrorRevokeExpiration);        // REVOKE_EXPIRATION
MORVA_DECLARE_ERROR(ErrorServerRemoveExpiration);  // SERVER_REMOVE_EXPIRATION
MORVA_DECLARE_ERROR(ErrorServerRemoveEmpty);       // SERVER_REMOVE_EMPTY
MORVA_DECLARE_ERROR(ErrorMembers);                 // MEMBERS
MORVA_DECLARE_ERROR(ErrorMembersExpiration);       // MEMBERS_EXPIRATION
MORVA_DECLARE_ERROR(ErrorMembersNoDevice);         // MEMBERS_NO_DEVICE
MORVA_DECLARE_ERROR(ErrorMembersNoEncryptionKey);  // MEMBERS_NO_ENCRYPTION_KEY
MORVA_DECLARE_ERROR(ErrorMembersNoSigningKey);     // MEMBERS_NO_SIGNING_KEY
MORVA_DECLARE_ERROR(ErrorUnknownUserToRemove);     // UNKNOWN_USER_TO_REMOVE
MORVA_DECLARE_ERROR(ErrorSignerUnknown);           // SIGNER_UNKNOWN
MORVA_DECLARE_ERROR(ErrorSignerRevoked);           // SIGNER_REVOKED
MORVA_DECLARE_ERROR(ErrorSignerExpired);           // SIGNER_EXPIRED
MORVA_DECLARE_ERROR(ErrorSignatureInvalid);        // SIGNATURE_INVALID
MORVA_DECLARE_ERROR(ErrorUnsignedNotRevoke);       // UNSIGNED_NOT_REVOKE
MORVA_DECLARE_ERROR(ErrorSignedNotSelf);           // SIGNED_NOT_SELF
MORVA_DECLARE_ERROR(ErrorBadKeyRenew2);            // BAD_KEY_RENEW_2
MORVA_DECLARE_ERROR(ErrorBadKeyRenew1);            // BAD_KEY_RENEW_1
MORVA_DECLARE_ERROR(ErrorMissingKeyRenew);         // MISSING_KEY_RENEW
MORVA_DECLARE_ERROR(ErrorWrongKeyHash);            // WRONG_KEY_HASH

// Declares the 44 error values. Called once by morva::EnsureStarted().
void Startup();

}  // namespace morva::sigchain
