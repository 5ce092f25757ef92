// Opening wrapped keys with the private keys of a key holder (the current
// device or a group), and the private keys of a group generation.
//
// These are pure functions of their arguments: sessions, groups and the
// contacts refresh all use them. The instance operation that fetches a key
// wrapped for this device alone, keys::retrieveMessageKeyDirectOnly
// (keys.hpp), lives beside them (unwrap.cpp).
#pragma once

#include <string_view>

#include "asymkey/asymkey.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::keys {

// Opens a session key wrapped with RSA-OAEP for one of the holder's
// encryption keys. Token is S64 text (padding optional). With a
// CreatedForKeyHash, only the first key whose public key has that hash is
// tried (its decryption error is returned as it is); without one, the keys
// are tried in order and the first that opens the token wins. No usable key:
// "SESSION_CANNOT_DECRYPT_ENC_MK". KeyId is not consulted.
Result<symmetric_key::SymKey> decryptMessageKey(const tokenRetrieved& token, const privateDevice& holder);

// A private key of a group generation: standard padded base64 of the
// SymKey ciphertext of its PKCS#8 DER.
Result<asymkey::PrivateKey> decryptPrivateKey(const symmetric_key::SymKey& key, std::string_view text);

}  // namespace morva::sdk::keys
