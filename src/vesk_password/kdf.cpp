/*
 * Turns a password and an application and user id into the two values the password plugin needs: a
 * hexadecimal secret that locates the stored entry and a 64-byte key that encrypts it. Both run
 * the password's NFKC form through one scrypt call. Their salts are built by saltText from
 * different prefixes, so the two never coincide, and the key's salt also starts with caller-given
 * bytes. The scrypt algorithm object is fetched once and shared, while each call makes and frees
 * its own context.
 */
#include "vesk_password/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace morva::vesk_password {
namespace {

// With r = 8, scrypt's working memory is 128 * N * r bytes, here 128 * 16384 * 8 = 16 MiB per
// derivation.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;

constexpr std::string_view kSecretPrefix = "kdfsalt-blue-pine";
constexpr std::string_view kKeyPrefix = "kdfsalt-green-harbour";

struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: an EVP_KDF may be shared by any number of threads, each
// call making its own context.
EVP_KDF* scryptKdf() {
  // A function-local static is initialised once even under concurrent first calls; a failed fetch
  // stays null for the life of the process, so every Scrypt call then fails.
  static std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  return kdf.get();
}

std::string opensslError(std::string_view what) {
  std::string text(what);
  // Only the earliest queued error is reported; the rest of the queue is cleared so it cannot be
  // taken for the cause of a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// The text part of a salt: NFKC(prefix "|" appId "|" userId).
Result<SecureString> saltText(std::string_view prefix, std::string_view appId, std::string_view userId) {
  SecureString text;
  // The 2 is room for the two "|" separators, e.g. appId "a" and userId "u" give the prefix
  // followed by "|a|u".
  text.reserve(prefix.size() + appId.size() + userId.size() + 2);
  text.append(prefix).append("|").append(appId).append("|").append(userId);
  return NFKC(text);
}

}  // namespace

Result<SecureString> NFKC(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return Fail(Error::Plain(std::string("cannot normalise text: ") + utf8proc_errmsg(n)));
  SecureString result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc's buffer may be larger than the text; wipe what it holds.
  OPENSSL_cleanse(out, static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

Result<SecureBytes> Scrypt(ByteView password, ByteView salt) {
  EVP_KDF* kdf = scryptKdf();
  if (kdf == nullptr) return Fail(Error::Plain(opensslError("scrypt is not available")));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(Error::Plain(opensslError("cannot make a scrypt context")));
  // Copied into locals because the parameter records take their addresses.
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  // OpenSSL reads these buffers only; its parameter records want them mutable.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<std::uint8_t*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  SecureBytes out(kScryptOutputSize);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(Error::Plain(opensslError("scrypt failed")));
  }
  return out;
}

Result<SecureString> deriveSecret(std::string_view appId, std::string_view userId, std::string_view password) {
  MORVA_ASSIGN_OR_RETURN(SecureString normalized, NFKC(password));
  MORVA_ASSIGN_OR_RETURN(SecureString salt, saltText(kSecretPrefix, appId, userId));
  MORVA_ASSIGN_OR_RETURN(SecureBytes raw, Scrypt(AsBytes(normalized), AsBytes(salt)));
  static constexpr char kHex[] = "0123456789abcdef";
  SecureString hex;
  hex.reserve(raw.size() * 2);
  for (std::uint8_t b : raw) {
    // High nibble first, e.g. byte 0xa7 gives "a7", so 64 bytes give 128 characters.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  return hex;
}

Result<SecureBytes> deriveKey(std::string_view appId, std::string_view userId, std::string_view password,
                              ByteView salt) {
  MORVA_ASSIGN_OR_RETURN(SecureString normalized, NFKC(password));
  MORVA_ASSIGN_OR_RETURN(SecureString text, saltText(kKeyPrefix, appId, userId));
  // The caller's bytes come before the salt text; unlike deriveSecret, the result changes with
  // these bytes even for the same password.
  SecureBytes fullSalt(salt.begin(), salt.end());
  fullSalt.insert(fullSalt.end(), text.begin(), text.end());
  return Scrypt(AsBytes(normalized), fullSalt);
}

}  // namespace morva::vesk_password
