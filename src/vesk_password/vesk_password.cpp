/*
 * Implements the password plugin's operations over a small client that posts JSON bodies to the
 * server's push and search paths and reads back one member. Saving by password derives a secret,
 * which names the entry, and a key from a fresh 32-byte random salt. The entry then holds base64
 * of salt followed by ciphertext, so retrieval re-derives the secret, finds the entry and takes
 * the salt off its front to re-derive the key. The raw-key path sends the application's storage
 * key as the secret and stores the ciphertext alone. Changing a password chains a retrieve, a save
 * under the new password and a save of an empty identity under the old one.
 */
#include "vesk_password/vesk_password.hpp"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <utility>

#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "vesk_password/kdf.hpp"

namespace morva::vesk_password {

MORVA_DEFINE_ERROR(ErrorCannotFindIdentity);
MORVA_DEFINE_ERROR(ErrorSaveIdentityPasswordNoPassword);
MORVA_DEFINE_ERROR(ErrorRetrieveIdentityPasswordNoPassword);
MORVA_DEFINE_ERROR(ErrorChangeIdentityNoPassword);
MORVA_DEFINE_ERROR(ErrorChangeIdentityNoNewPassword);
MORVA_DEFINE_ERROR(ErrorChangeIdentitySamePassword);
MORVA_DEFINE_ERROR(ErrorInvalidB64);
MORVA_DEFINE_ERROR(ErrorInvalidRawStorageKeyFormat);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorCannotFindIdentity, "VESKPASSWORD_CANNOT_FIND_IDENTITY",
                       "vesk password cannot find identity with this id/password combination");
  MORVA_REGISTER_ERROR(ErrorSaveIdentityPasswordNoPassword, "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD",
                       "user password was not provided at save");
  MORVA_REGISTER_ERROR(ErrorRetrieveIdentityPasswordNoPassword, "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD",
                       "user password was not provided at retrieve");
  MORVA_REGISTER_ERROR(ErrorChangeIdentityNoPassword, "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD",
                       "user current password was not provided");
  MORVA_REGISTER_ERROR(ErrorChangeIdentityNoNewPassword, "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD",
                       "user new password was not provided");
  MORVA_REGISTER_ERROR(ErrorChangeIdentitySamePassword, "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD",
                       "new password cannot be the same as the current password");
  MORVA_REGISTER_ERROR(ErrorInvalidB64, "VESKPASSWORD_INVALID_B64", "invalid base64");
  MORVA_REGISTER_ERROR(ErrorInvalidRawStorageKeyFormat, "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT",
                       "invalid rawStorageKey format");
}

namespace {

// The server's answer when no entry matches (application, user, secret).
constexpr std::string_view kNoEntryAnswer = R"({"model":"StrictUser"})";

class apiClient final : public apiClientInterface {
 public:
  explicit apiClient(std::unique_ptr<api_helper::ApiClient> transport) : transport_(std::move(transport)) {}

  Result<pushResponse> push(std::string_view appId, std::string_view userId, std::string_view dataB64,
                            std::string_view secret) override {
    // Members are added in sorted key order (app_id, data_b64, secret, user_id); a user id or
    // secret that is not valid UTF-8 makes Finish fail before any request.
    MORVA_ASSIGN_OR_RETURN(
        SecureString body,
        vesk_common::JsonBody().Text("app_id", appId).Text("data_b64", dataB64).Text("secret", secret).Text("user_id", userId).Finish());
    MORVA_ASSIGN_OR_RETURN(Bytes answer, transport_->MakeRequest("POST", "/push/", body, 200));
    pushResponse out;
    // Only "id" is read; an answer without a text id is an error rather than an empty id.
    MORVA_TRY(vesk_common::ReadAnswer(answer, "vesk password push answer", {{.Name = "id", .Text = &out.id}}));
    return out;
  }

  Result<searchResponse> search(std::string_view appId, std::string_view userId, std::string_view secret) override {
    MORVA_ASSIGN_OR_RETURN(SecureString body,
                           vesk_common::JsonBody().Text("app_id", appId).Text("secret", secret).Text("user_id", userId).Finish());
    MORVA_ASSIGN_OR_RETURN(Bytes answer, transport_->MakeRequest("POST", "/search/", body, 200));
    searchResponse out;
    MORVA_TRY(vesk_common::ReadAnswer(answer, "vesk password search answer", {{.Name = "data_b64", .Text = &out.data_b64}}));
    return out;
  }

 private:
  std::unique_ptr<api_helper::ApiClient> transport_;
};

Result<Bytes> decodeStored(std::string_view dataB64) {
  auto decoded = utils::Base64Decode(dataB64);
  // The decoder's own error text goes into the details of the plugin's code.
  if (!decoded) return Fail(ErrorInvalidB64.AddDetails(decoded.error().Text()));
  return std::move(*decoded);
}

Result<SecureBytes> nonEmpty(Result<SecureBytes> identity) {
  if (!identity) return Forward(identity.error());
  // An entry holding an empty identity is reported as not found; this is how the entry blanked by
  // ChangeIdentityPassword reads afterwards.
  if (identity->empty()) return Fail(ErrorCannotFindIdentity);
  return identity;
}

}  // namespace

Status checkRawStorageKeyFormat(std::string_view rawStorageKey) {
  // One character of the class anywhere is enough (a partial match of one
  // to 256 of them has no other effect).
  static const RE2 pattern("[A-Za-z0-9+/=-_@.]");
  // An empty key has no character at all and always fails.
  if (!RE2::PartialMatch(rawStorageKey, pattern)) return Fail(ErrorInvalidRawStorageKeyFormat);
  return Ok();
}

PluginPassword::PluginPassword(std::string appId, std::unique_ptr<apiClientInterface> client,
                               std::shared_ptr<spdlog::logger> logger)
    : appId_(std::move(appId)), client_(std::move(client)), logger_(std::move(logger)) {}

std::shared_ptr<PluginPassword> NewPluginPassword(PluginPasswordInitializeOptions& options) {
  vesk_common::PluginParts parts = vesk_common::NewPluginParts(
      options, {.Kind = "PluginPassword", .ClientComponent = "pluginPasswordApiClient",
                .VersionPrefix = "zephkit-vesk-password"});
  // LogVersion is left false, so this plugin writes no version line; AppId is read after
  // NewPluginParts, which writes only LogWriter in the options.
  return std::make_shared<PluginPassword>(options.AppId, std::make_unique<apiClient>(std::move(parts.Client)),
                                          std::move(parts.Logger));
}

Result<std::string> PluginPassword::SaveIdentityFromPassword(std::string_view userId, std::string_view password,
                                                             ByteView identity) const {
  // Checked before anything is drawn or derived, so an empty password costs no random bytes, no
  // scrypt run and no request.
  if (password.empty()) return Fail(ErrorSaveIdentityPasswordNoPassword);
  Bytes stored(kSaltSize);
  if (RAND_bytes(stored.data(), static_cast<int>(kSaltSize)) != 1) {
    return Fail(Error::Plain("cannot draw random salt bytes"));
  }
  // The secret depends only on application, user and password, so every save with the same three
  // inputs uses the same secret; the key also depends on the fresh salt and differs each time.
  MORVA_ASSIGN_OR_RETURN(SecureString secret, deriveSecret(appId_, userId, password));
  MORVA_ASSIGN_OR_RETURN(SecureBytes rawKey, deriveKey(appId_, userId, password, ByteView(stored)));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(rawKey));
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key.Encrypt(identity));
  // Salt first, then ciphertext: an n-byte ciphertext gives a blob of 32 + n bytes.
  stored.insert(stored.end(), ciphertext.begin(), ciphertext.end());
  MORVA_ASSIGN_OR_RETURN(pushResponse answer, client_->push(appId_, userId, utils::Base64Encode(stored), secret));
  return std::move(answer.id);
}

Result<std::string> PluginPassword::SaveIdentityFromRawKeys(std::string_view userId, std::string_view rawStorageKey,
                                                            ByteView rawEncryptionKey, ByteView identity) const {
  // The format check runs before the key is decoded, so a bad storage key is reported ahead of a
  // bad key length; neither sends a request.
  MORVA_TRY(checkRawStorageKeyFormat(rawStorageKey));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(rawEncryptionKey));
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key.Encrypt(identity));
  MORVA_ASSIGN_OR_RETURN(pushResponse answer,
                         client_->push(appId_, userId, utils::Base64Encode(ciphertext), rawStorageKey));
  return std::move(answer.id);
}

Result<SecureBytes> PluginPassword::RetrieveIdentityFromPassword(std::string_view userId,
                                                                 std::string_view password) const {
  if (password.empty()) return Fail(ErrorRetrieveIdentityPasswordNoPassword);
  MORVA_ASSIGN_OR_RETURN(SecureString secret, deriveSecret(appId_, userId, password));
  Result<searchResponse> found = client_->search(appId_, userId, secret);
  if (!found) {
    const utils::APIError* api = found.error().AsAPI();
    // Only a 404 whose body is exactly the no-entry answer becomes the plugin's not-found code;
    // any other failure, including a 404 with a different body, is passed on through Forward.
    if (api != nullptr && api->Status == 404 && api->Raw == kNoEntryAnswer) return Fail(ErrorCannotFindIdentity);
    return Forward(found.error());
  }
  MORVA_ASSIGN_OR_RETURN(Bytes stored, decodeStored(found->data_b64));
  // Too short for a salt and the shortest ciphertext: no key is derived for
  // it, and nothing is read past its end.
  if (stored.size() < kSaltSize + symmetric_key::kMinCiphertextSize) return Fail(symmetric_key::ErrUnexpectedEOF());
  // The first 32 bytes are the salt drawn at save; the rest, from offset 32, is the ciphertext.
  const ByteView salt(stored.data(), kSaltSize);
  MORVA_ASSIGN_OR_RETURN(SecureBytes rawKey, deriveKey(appId_, userId, password, salt));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(rawKey));
  return nonEmpty(key.DecryptSecure(ByteView(stored).subspan(kSaltSize)));
}

Result<SecureBytes> PluginPassword::RetrieveIdentityFromRawKeys(std::string_view userId, std::string_view rawStorageKey,
                                                                ByteView rawEncryptionKey) const {
  MORVA_TRY(checkRawStorageKeyFormat(rawStorageKey));
  // Decoding the key first means a key of the wrong length fails without a request.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(rawEncryptionKey));
  MORVA_ASSIGN_OR_RETURN(searchResponse found, client_->search(appId_, userId, rawStorageKey));
  MORVA_ASSIGN_OR_RETURN(Bytes stored, decodeStored(found.data_b64));
  // No length check here: the whole blob is ciphertext, and a short one is left to the decryption.
  return nonEmpty(key.DecryptSecure(stored));
}

Result<std::string> PluginPassword::ChangeIdentityPassword(std::string_view userId, std::string_view currentPassword,
                                                           std::string_view newPassword) const {
  if (currentPassword.empty()) return Fail(ErrorChangeIdentityNoPassword);
  if (newPassword.empty()) return Fail(ErrorChangeIdentityNoNewPassword);
  // The raw comparison catches identical inputs cheaply; the NFKC comparison below also catches
  // different bytes with one form, e.g. the ligature U+FB01 against "fi".
  if (currentPassword == newPassword) return Fail(ErrorChangeIdentitySamePassword);
  // Both secrets are derived from the NFKC forms: two passwords that share
  // one form share one entry, and the empty identity written last would
  // replace the identity just saved.
  MORVA_ASSIGN_OR_RETURN(SecureString currentForm, NFKC(currentPassword));
  MORVA_ASSIGN_OR_RETURN(SecureString newForm, NFKC(newPassword));
  if (currentForm == newForm) return Fail(ErrorChangeIdentitySamePassword);

  // The identity is read with the current password before anything is written, so a wrong current
  // password changes nothing on the server.
  MORVA_ASSIGN_OR_RETURN(SecureBytes identity, RetrieveIdentityFromPassword(userId, currentPassword));
  MORVA_ASSIGN_OR_RETURN(std::string newId, SaveIdentityFromPassword(userId, newPassword, identity));
  // The new entry is written before the old one is blanked; if this last save fails, the error is
  // returned and both entries still hold the identity, rather than neither.
  MORVA_TRY(SaveIdentityFromPassword(userId, currentPassword, {}));
  return newId;
}

}  // namespace morva::vesk_password
