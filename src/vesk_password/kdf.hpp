// The password plugin's derivations: NFKC (utf8proc) and scrypt (OpenSSL's
// EVP_KDF "SCRYPT", N = 16384, r = 8, p = 1, 64 bytes out). Exposed for the
// tests and the benchmark; the plugin's operations are in vesk_password.hpp.
#pragma once

#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::vesk_password {

inline constexpr std::size_t kScryptOutputSize = 64;
inline constexpr std::size_t kSaltSize = 32;

// Unicode normalisation form NFKC of UTF-8 text. Ill-formed UTF-8 is a plain
// error (nothing is guessed about a password's bytes).
Result<SecureString> NFKC(std::string_view text);

// One scrypt derivation of 64 bytes with the plugin's cost parameters.
Result<SecureBytes> Scrypt(ByteView password, ByteView salt);

// deriveSecret: scrypt(NFKC(password), NFKC("kdfsalt-blue-pine|" appId "|" userId))
// as 128 lower-case hexadecimal characters. The same three inputs always give
// the same secret.
Result<SecureString> deriveSecret(std::string_view appId, std::string_view userId, std::string_view password);

// deriveKey: scrypt(NFKC(password), salt || NFKC("kdfsalt-green-harbour|" appId "|" userId)),
// the 64-byte encoding of a SymKey.
Result<SecureBytes> deriveKey(std::string_view appId, std::string_view userId, std::string_view password,
                              ByteView salt);

}  // namespace morva::vesk_password
