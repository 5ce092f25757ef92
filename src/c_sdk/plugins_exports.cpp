// The identity backup plugins from C: MorvaVeskPasswordPlugin_* and
// MorvaVeskTMRPlugin_*, their registries and the two-man-rule responses.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "c_sdk/frame.hpp"
#include "c_sdk/plugin_registry.hpp"
#include "common_models/models.hpp"
#include "vesk_password/vesk_password.hpp"
#include "vesk_tmr/vesk_tmr.hpp"

namespace morva::c_sdk {
namespace {

// The two records keep the one layout both had when they were one record.
static_assert(sizeof(MorvaVeskPasswordPluginInitializeOptions) == sizeof(MorvaVeskTMRPluginInitializeOptions));
// Size alone would let two records with the same fields in a different order pass. These checks
// also fix where LogLevel and Platform sit in each record.
static_assert(offsetof(MorvaVeskPasswordPluginInitializeOptions, LogLevel) ==
              offsetof(MorvaVeskTMRPluginInitializeOptions, LogLevel));
static_assert(offsetof(MorvaVeskPasswordPluginInitializeOptions, Platform) ==
              offsetof(MorvaVeskTMRPluginInitializeOptions, Platform));

// Either plugin's options record (the two have the same fields).
template <class COptions>
vesk_common::PluginInitializeOptions ConvertPluginOptions(const COptions& c) {
  // Each text goes through FromCString. LogLevel is cast to std::int8_t. LogNoColor counts any
  // nonzero int as true, so 2 or -1 both give true.
  return vesk_common::PluginInitializeOptions{
      .VeskURL = FromCString(c.VeskURL),
      .AppId = FromCString(c.AppId),
      .LogLevel = static_cast<std::int8_t>(c.LogLevel),
      .LogNoColor = c.LogNoColor != 0,
      .InstanceName = FromCString(c.InstanceName),
      .Platform = FromCString(c.Platform),
  };
}

// The factor the C layer always passes, even made of two empty texts.
common_models::AuthFactor Factor(const char* type, const char* value) {
  // The factor is built by value here, and the two-man-rule exports pass its address. The plugin
  // therefore always gets a non-null factor that lives for the whole lambda.
  return common_models::AuthFactor{.Type = FromCString(type), .Value = FromCString(value)};
}

// A text argument that is a secret (password, raw storage key), copied
// straight into a buffer wiped when freed.
SecureString SecretText(const char* text) { return text == nullptr ? SecureString() : SecureString(text); }

// The identity of a save: a NULL buffer or a negative length is no identity,
// never an empty one (saving that would replace the backup with nothing).
// A non-NULL buffer of length 0 is an empty identity, saved as such.
std::optional<SecureBytes> IdentityToSave(const unsigned char* identity, int identityLen) {
  if (identity == nullptr || identityLen < 0) return std::nullopt;
  // This is reached only with a non-NULL buffer and a length of 0 or more, so FromCSecureBytes
  // never sees either refused case.
  return FromCSecureBytes(identity, identityLen);
}

// The user id of a password-plugin call: it names the entry on the server and
// goes into both derivations. A NULL one is refused before anything is
// derived or sent, as text that is not UTF-8 is: read as the empty text, it
// would save over, or hand back, the entry of the user id "".
Result<std::string> RequireUserId(const char* userId, std::string_view exportName) {
  // The export's name goes into the message so the caller sees which call refused, e.g.
  // "MorvaVeskPasswordPlugin_ChangeIdentityPassword: userId is NULL".
  if (userId == nullptr) return Fail(Error::Plain(fmt::format("{}: userId is NULL", exportName)));
  return std::string(userId);
}

// The password plugin has no code of its own for a missing identity: it
// gets the two-man-rule plugin's, with the reason.
Result<SecureBytes> RequireIdentity(const unsigned char* identity, int identityLen) {
  // It reuses IdentityToSave's rule, so both plugins agree on what counts as no identity, while
  // only this path turns that into an error.
  std::optional<SecureBytes> content = IdentityToSave(identity, identityLen);
  if (!content) {
    // NULL is tested first, so a call with (NULL, -1) reports the NULL buffer, not the negative
    // length.
    return Fail(vesk_tmr::ErrorSaveIdentityNoIdentity.AddDetails(identity == nullptr ? "the identity is NULL"
                                                                                     : "the identity length is negative"));
  }
  // The result is move-constructed from the optional's value.
  return std::move(*content);
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;
using c_sdk::FromCSecureBytes;
using c_sdk::FromCString;

// ------------------------------------------------------------------ password plugin

MORVA_EXPORT int MorvaVeskPasswordPlugin_Initialize(const MorvaVeskPasswordPluginInitializeOptions* options,
                                                    MorvaVeskPasswordPlugin** result, MorvaError** err) {
  // The lambda's Status is what Call reports to the C caller through err and the int result.
  return c_sdk::Call(err, [&]() -> Status {
    // The shared template fills the password plugin's options from the C record.
    vesk_password::PluginPasswordInitializeOptions converted = c_sdk::ConvertPluginOptions(*options);
    // The shared_ptr goes into the plugin registry, which keeps the plugin alive after this
    // returns until MorvaVeskPasswordPlugin_Free removes it.
    std::shared_ptr<vesk_password::PluginPassword> plugin = vesk_password::NewPluginPassword(converted);
    *result = c_sdk::Register<MorvaVeskPasswordPlugin>(plugin);
    return Ok();
  });
}

// This removes the handle from the registry. The plugin itself goes when its last pinned reference
// lets go, including one held by a call still running on another thread.
MORVA_EXPORT void MorvaVeskPasswordPlugin_Free(MorvaVeskPasswordPlugin* plugin) {
  c_sdk::Release(plugin);
}

// The checks run in a fixed order: user id, then identity. A NULL userId is therefore reported
// even when the identity is missing too, and nothing reaches the plugin until both pass.
MORVA_EXPORT int MorvaVeskPasswordPlugin_SaveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                                  const char* password, const unsigned char* identity,
                                                                  int identityLen, char** veskId, MorvaError** err) {
  // CallOn pins the plugin behind the handle for the whole call, so a concurrent _Free cannot
  // destroy it mid-save. A handle the registry does not hold fails with the registry's error.
  return c_sdk::CallOn(err, plugin, [&](vesk_password::PluginPassword& p) -> Status {
    MORVA_ASSIGN_OR_RETURN(const std::string user,
                           c_sdk::RequireUserId(userId, "MorvaVeskPasswordPlugin_SaveIdentityFromPassword"));
    // A NULL password becomes an empty SecureString rather than an error, unlike a NULL userId.
    const SecureString secret = c_sdk::SecretText(password);
    MORVA_ASSIGN_OR_RETURN(const SecureBytes content, c_sdk::RequireIdentity(identity, identityLen));
    // *veskId is written only after a successful save. On any earlier failure it is left as the
    // caller set it.
    MORVA_ASSIGN_OR_RETURN(std::string id, p.SaveIdentityFromPassword(user, secret, content));
    *veskId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                                 const char* rawStorageKey,
                                                                 const unsigned char* rawEncryptionKey,
                                                                 int rawEncryptionKeyLen, const unsigned char* identity,
                                                                 int identityLen, char** veskId, MorvaError** err) {
  return c_sdk::CallOn(err, plugin, [&](vesk_password::PluginPassword& p) -> Status {
    MORVA_ASSIGN_OR_RETURN(const std::string user,
                           c_sdk::RequireUserId(userId, "MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys"));
    const SecureString storageKey = c_sdk::SecretText(rawStorageKey);
    // Only the identity is refused when missing. The raw encryption key and its length go to
    // FromCSecureBytes as given, NULL or not.
    const SecureBytes key = FromCSecureBytes(rawEncryptionKey, rawEncryptionKeyLen);
    MORVA_ASSIGN_OR_RETURN(const SecureBytes content, c_sdk::RequireIdentity(identity, identityLen));
    MORVA_ASSIGN_OR_RETURN(std::string id, p.SaveIdentityFromRawKeys(user, storageKey, key, content));
    *veskId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin,
                                                                      const char* userId, const char* password,
                                                                      unsigned char** identity, int* identityLen,
                                                                      MorvaError** err) {
  // A retrieve takes no identity, so the user id is the only argument refused before the plugin is
  // asked.
  return c_sdk::CallOn(err, plugin, [&](vesk_password::PluginPassword& p) -> Status {
    MORVA_ASSIGN_OR_RETURN(const std::string user,
                           c_sdk::RequireUserId(userId, "MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword"));
    const SecureString secret = c_sdk::SecretText(password);
    MORVA_ASSIGN_OR_RETURN(SecureBytes found, p.RetrieveIdentityFromPassword(user, secret));
    // WriteCBytes hands the found bytes to the caller through identity and identityLen, and its
    // Status is the call's result.
    return c_sdk::WriteCBytes(found, identity, identityLen);
  });
}

MORVA_EXPORT int MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin,
                                                                     const char* userId, const char* rawStorageKey,
                                                                     const unsigned char* rawEncryptionKey,
                                                                     int rawEncryptionKeyLen, unsigned char** identity,
                                                                     int* identityLen, MorvaError** err) {
  return c_sdk::CallOn(err, plugin, [&](vesk_password::PluginPassword& p) -> Status {
    MORVA_ASSIGN_OR_RETURN(const std::string user,
                           c_sdk::RequireUserId(userId, "MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys"));
    const SecureString storageKey = c_sdk::SecretText(rawStorageKey);
    MORVA_ASSIGN_OR_RETURN(SecureBytes found,
                           p.RetrieveIdentityFromRawKeys(user, storageKey,
                                                         FromCSecureBytes(rawEncryptionKey, rawEncryptionKeyLen)));
    return c_sdk::WriteCBytes(found, identity, identityLen);
  });
}

MORVA_EXPORT int MorvaVeskPasswordPlugin_ChangeIdentityPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                                const char* currentPassword, const char* newPassword,
                                                                char** veskId, MorvaError** err) {
  // Both passwords are taken as given, a NULL one as empty. Only the user id is refused.
  return c_sdk::CallOn(err, plugin, [&](vesk_password::PluginPassword& p) -> Status {
    MORVA_ASSIGN_OR_RETURN(const std::string user,
                           c_sdk::RequireUserId(userId, "MorvaVeskPasswordPlugin_ChangeIdentityPassword"));
    const SecureString current = c_sdk::SecretText(currentPassword);
    const SecureString next = c_sdk::SecretText(newPassword);
    // The vesk id returned after the change is handed back to C the same way as after a save.
    MORVA_ASSIGN_OR_RETURN(std::string id, p.ChangeIdentityPassword(user, current, next));
    *veskId = c_sdk::ToCString(id);
    return Ok();
  });
}

// ------------------------------------------------------------------ two-man-rule plugin

MORVA_EXPORT int MorvaVeskTMRPlugin_Initialize(const MorvaVeskTMRPluginInitializeOptions* options,
                                               MorvaVeskTMRPlugin** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    // The same template fills the two-man-rule options, which the static_asserts above keep in
    // step with the password record.
    vesk_tmr::PluginTMRInitializeOptions converted = c_sdk::ConvertPluginOptions(*options);
    std::shared_ptr<vesk_tmr::PluginTMR> plugin = vesk_tmr::NewPluginTMR(converted);
    *result = c_sdk::Register<MorvaVeskTMRPlugin>(plugin);
    return Ok();
  });
}

// Same rule as the password plugin: the handle is unknown from here on, and the object lives while
// any call still pins it.
MORVA_EXPORT void MorvaVeskTMRPlugin_Free(MorvaVeskTMRPlugin* plugin) {
  c_sdk::Release(plugin);
}

// A NULL record is ignored, and so is a NULL field, since std::free(nullptr) does nothing.
MORVA_EXPORT void MorvaVeskTMRPluginSaveIdentityResponse_Free(MorvaVeskTMRPluginSaveIdentityResponse* response) {
  if (response == nullptr) return;
  std::free(response->VeskId);
  std::free(response->AuthenticatedSessionId);
  std::free(response);
}

MORVA_EXPORT void MorvaVeskTMRPluginRetrieveIdentityResponse_Free(MorvaVeskTMRPluginRetrieveIdentityResponse* response) {
  if (response == nullptr) return;
  // The identity holds private keys: wiped before it goes back to the allocator.
  if (response->Identity != nullptr && response->IdentityLen > 0) {
    // The length was just checked to be positive, so the cast to std::size_t cannot turn a
    // negative length into a huge one.
    OPENSSL_cleanse(response->Identity, static_cast<std::size_t>(response->IdentityLen));
  }
  std::free(response->Identity);
  std::free(response->AuthenticatedSessionId);
  std::free(response);
}

MORVA_EXPORT void MorvaVeskTMRPluginGetFactorTokenResponse_Free(MorvaVeskTMRPluginGetFactorTokenResponse* response) {
  // Both strings are freed before the record that holds them, since they cannot be reached after
  // it is gone.
  if (response == nullptr) return;
  std::free(response->Token);
  std::free(response->AuthenticatedSessionId);
  std::free(response);
}

MORVA_EXPORT int MorvaVeskTMRPlugin_SaveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId,
                                                 const char* authFactorType, const char* authFactorValue,
                                                 const unsigned char* tmrKey, int tmrKeyLen,
                                                 const unsigned char* identity, int identityLen, const char* challenge,
                                                 MorvaVeskTMRPluginSaveIdentityResponse** result, MorvaError** err) {
  // Unlike the password plugin, a missing identity is not an error here. content stays empty and
  // SaveIdentity gets std::nullopt, so what an absent identity means is up to the plugin.
  return c_sdk::CallOn(err, plugin, [&](vesk_tmr::PluginTMR& p) -> Status {
    const common_models::AuthFactor factor = c_sdk::Factor(authFactorType, authFactorValue);
    const SecureBytes key = FromCSecureBytes(tmrKey, tmrKeyLen);
    const std::optional<SecureBytes> content = c_sdk::IdentityToSave(identity, identityLen);
    std::optional<ByteView> given;
    // The ByteView borrows content's bytes, so content must outlive the SaveIdentity call; both
    // live in this lambda.
    if (content) given = ByteView(*content);
    MORVA_ASSIGN_OR_RETURN(vesk_tmr::SaveIdentityResponse saved,
                           p.SaveIdentity(FromCString(sessionId), &factor, FromCString(challenge), key, given));
    // out holds the record with its own _Free as release until out.release() hands it to the
    // caller. An early return frees whatever fields were already filled.
    auto out = c_sdk::NewRecord(&MorvaVeskTMRPluginSaveIdentityResponse_Free);
    out->VeskId = c_sdk::ToCString(saved.VeskId);
    // In a save response the session id goes through ToCStringOrNull. The retrieve and token
    // responses use ToCString.
    out->AuthenticatedSessionId = c_sdk::ToCStringOrNull(saved.AuthenticatedSessionId);
    *result = out.release();
    return Ok();
  });
}

MORVA_EXPORT int MorvaVeskTMRPlugin_RetrieveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId,
                                                     const char* authFactorType, const char* authFactorValue,
                                                     const unsigned char* tmrKey, int tmrKeyLen, const char* challenge,
                                                     MorvaVeskTMRPluginRetrieveIdentityResponse** result,
                                                     MorvaError** err) {
  return c_sdk::CallOn(err, plugin, [&](vesk_tmr::PluginTMR& p) -> Status {
    const common_models::AuthFactor factor = c_sdk::Factor(authFactorType, authFactorValue);
    const SecureBytes key = FromCSecureBytes(tmrKey, tmrKeyLen);
    MORVA_ASSIGN_OR_RETURN(vesk_tmr::RetrieveIdentityResponse found,
                           p.RetrieveIdentity(FromCString(sessionId), &factor, FromCString(challenge), key));
    auto out = c_sdk::NewRecord(&MorvaVeskTMRPluginRetrieveIdentityResponse_Free);
    // If the copy fails, MORVA_TRY returns at once. out then frees the record through the _Free
    // that wipes any identity bytes.
    MORVA_TRY(c_sdk::WriteCBytes(found.Identity, &out->Identity, &out->IdentityLen));
    // The bool becomes 1 or 0 for C.
    out->ShouldRenewKey = found.ShouldRenewKey ? 1 : 0;
    out->AuthenticatedSessionId = c_sdk::ToCString(found.AuthenticatedSessionId);
    *result = out.release();
    return Ok();
  });
}

MORVA_EXPORT int MorvaVeskTMRPlugin_GetFactorToken(MorvaVeskTMRPlugin* plugin, const char* sessionId,
                                                   const char* authFactorType, const char* authFactorValue,
                                                   const char* challenge,
                                                   MorvaVeskTMRPluginGetFactorTokenResponse** result,
                                                   MorvaError** err) {
  // No key and no identity are sent here: only the session id, the factor and the challenge.
  return c_sdk::CallOn(err, plugin, [&](vesk_tmr::PluginTMR& p) -> Status {
    const common_models::AuthFactor factor = c_sdk::Factor(authFactorType, authFactorValue);
    MORVA_ASSIGN_OR_RETURN(vesk_tmr::GetFactorTokenResponse token,
                           p.GetFactorToken(FromCString(sessionId), &factor, FromCString(challenge)));
    auto out = c_sdk::NewRecord(&MorvaVeskTMRPluginGetFactorTokenResponse_Free);
    out->Token = c_sdk::ToCString(token.Token);
    out->AuthenticatedSessionId = c_sdk::ToCString(token.AuthenticatedSessionId);
    *result = out.release();
    return Ok();
  });
}
