// The portable form of one device identity: ids, the current
// private keys, optional prepared renewal keys and the keys of earlier
// generations, as one BSON document with the two ids in short-id form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::exported_identity {

struct ExportedIdentity {
  std::string UserId;                 // canonical UUID
  std::string KeyId;                  // canonical UUID (the device id)
  asymkey::PrivateKey EncryptionKey;  // empty when absent from a read document
  asymkey::PrivateKey SigningKey;     // empty when absent from a read document
  std::optional<asymkey::PrivateKey> NewEncryptionKey;
  std::optional<asymkey::PrivateKey> NewSigningKey;
  std::vector<asymkey::PrivateKey> SerializedOldEncryptionKeys;
  std::vector<asymkey::PrivateKey> SerializedOldSigningKeys;

  // The BSON document: "userId", "keyId" (short ids), "encryptionKey",
  // "signingKey", then "newEncryptionKey" / "newSigningKey" when present and
  // "serializedOldEncryptionKeys" / "serializedOldSigningKeys" when not empty;
  // keys in their BSON string form. "INVALID_UUID" for a bad id; a
  // plain error for an empty current key. The bytes hold private keys: they
  // are in a buffer wiped when freed.
  Result<SecureBytes> MarshalBSON() const;
  // Reads that document (unknown keys ignored, strict BSON types). *this is
  // changed only when every step succeeds.
  Status UnmarshalBSON(ByteView data);

  bool operator==(const ExportedIdentity&) const = default;
};

}  // namespace morva::exported_identity
