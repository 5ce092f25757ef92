// The password backup plugin: an encrypted copy of an exported identity kept
// on the Vesk key-storage server under (application id, user id, secret),
// protected either by a password (scrypt, kdf.hpp) or by raw keys chosen by
// the application. Independent of any SDK instance: its own options, logger
// and transport.
//
// Thread safety: a PluginPassword is immutable once made; its operations may
// run concurrently from any thread (they share the transport, whose session
// values are guarded, and the logger).
//
// Nothing secret reaches the log: passwords, derived secrets, raw storage
// keys and identities are never logged, and request bodies reach the trace
// log only with their "secret" and "data_b64" members masked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "vesk_common/plugin_setup.hpp"

namespace morva::vesk_password {

// Error values, registered by Startup() in this order.
MORVA_DECLARE_ERROR(ErrorCannotFindIdentity);                // "VESKPASSWORD_CANNOT_FIND_IDENTITY"
MORVA_DECLARE_ERROR(ErrorSaveIdentityPasswordNoPassword);    // "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD"
MORVA_DECLARE_ERROR(ErrorRetrieveIdentityPasswordNoPassword);  // "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD"
MORVA_DECLARE_ERROR(ErrorChangeIdentityNoPassword);          // "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD"
MORVA_DECLARE_ERROR(ErrorChangeIdentityNoNewPassword);       // "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD"
MORVA_DECLARE_ERROR(ErrorChangeIdentitySamePassword);        // "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD"
MORVA_DECLARE_ERROR(ErrorInvalidB64);                        // "VESKPASSWORD_INVALID_B64", details: decoding error
MORVA_DECLARE_ERROR(ErrorInvalidRawStorageKeyFormat);        // "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT"

// Registers the component's error codes. Called once by the library start-up.
void Startup();

using PluginPasswordInitializeOptions = vesk_common::PluginInitializeOptions;

struct pushResponse {
  std::string id;
};
struct searchResponse {
  std::string data_b64;
};

// The key-storage server as the plugin sees it (one implementation; tests
// script the fake server instead).
class apiClientInterface {
 public:
  virtual ~apiClientInterface() = default;
  virtual Result<pushResponse> push(std::string_view appId, std::string_view userId, std::string_view dataB64,
                                    std::string_view secret) = 0;
  virtual Result<searchResponse> search(std::string_view appId, std::string_view userId,
                                        std::string_view secret) = 0;
};

class PluginPassword {
 public:
  PluginPassword(std::string appId, std::unique_ptr<apiClientInterface> client,
                 std::shared_ptr<spdlog::logger> logger);

  // Errors: "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD" (empty password, before
  // anything else); server errors unchanged. Returns the storage id.
  Result<std::string> SaveIdentityFromPassword(std::string_view userId, std::string_view password,
                                               ByteView identity) const;
  // Errors: "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT", then
  // "SYMKEY_DECODE_INVALID_LENGTH" (key not 64 bytes), both before any
  // request; server errors unchanged.
  Result<std::string> SaveIdentityFromRawKeys(std::string_view userId, std::string_view rawStorageKey,
                                              ByteView rawEncryptionKey, ByteView identity) const;
  // Errors: "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD"; "VESKPASSWORD_CANNOT_FIND_IDENTITY"
  // (no entry for this password, or the entry holds an empty identity);
  // "VESKPASSWORD_INVALID_B64"; the decryption's errors (a stored text too
  // short to hold a salt and a ciphertext is refused before any key is derived).
  Result<SecureBytes> RetrieveIdentityFromPassword(std::string_view userId, std::string_view password) const;
  // As above with raw keys; a missing entry is the server's error itself.
  Result<SecureBytes> RetrieveIdentityFromRawKeys(std::string_view userId, std::string_view rawStorageKey,
                                                  ByteView rawEncryptionKey) const;
  // Saves the identity under the new password, then overwrites the entry of
  // the current one with an empty identity. Refuses, before any request,
  // empty passwords and two passwords with the same NFKC form (the same
  // secret: the second save would overwrite the first and lose the identity)
  // with "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD". Returns the new entry's
  // storage id.
  Result<std::string> ChangeIdentityPassword(std::string_view userId, std::string_view currentPassword,
                                             std::string_view newPassword) const;

  const std::string& AppId() const { return appId_; }
  const std::shared_ptr<spdlog::logger>& Logger() const { return logger_; }

 private:
  std::string appId_;
  std::unique_ptr<apiClientInterface> client_;
  std::shared_ptr<spdlog::logger> logger_;
};

// vesk_password.NewPluginPassword. Cannot fail; an absent LogWriter becomes
// standard output and is written back into `options`.
std::shared_ptr<PluginPassword> NewPluginPassword(PluginPasswordInitializeOptions& options);

// Passes when the key holds at least one character of the class
// [A-Za-z0-9+/=-_@.], where "=-_" is the range from "=" to "_" (so "-"
// itself is not in it); no bound on the length.
Status checkRawStorageKeyFormat(std::string_view rawStorageKey);

}  // namespace morva::vesk_password
