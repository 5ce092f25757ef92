// The account exports: account creation and description, key renewal,
// sub-identities, identity import and export, JWT push, heartbeat, the two
// records they hand out, and the private-key texts (generation, conversion
// from PKCS#1).
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/instance/state.hpp"
#include "utils/encoding.hpp"

namespace morva::c_sdk {
namespace {

// Used by MorvaUtils_GeneratePrivateKey when the caller passes a size of 0. Any other size goes to
// Generate unchanged.
constexpr int kDefaultGeneratedKeySize = 4096;

// Copies the account info into a C record whose string fields come from ToCString. DeviceExpires
// is in Unix seconds, or 0 when the account has no expiry. The record leaves out only after every
// field is set.
MorvaAccountInfo* newAccountInfo(const sdk::AccountInfo& info) {
  auto out = NewRecord(&MorvaAccountInfo_Free);
  out->UserId = ToCString(info.UserId);
  out->DeviceId = ToCString(info.DeviceId);
  out->DeviceExpires = info.DeviceExpires ? static_cast<long long>(info.DeviceExpires->Unix()) : 0;
  return out.release();
}

// Writes a private key's text; the library's own copy of that secret is
// wiped once the caller has its.
Status writePrivateKeyText(const asymkey::PrivateKey& key, char** out) {
  // The base64 text is a secret, so it is wiped on both paths. If ToCString throws, it is wiped
  // before the rethrow; otherwise it is wiped after the copy is made. *out is written only on
  // success.
  std::string text = key.ToB64();
  char* copy = nullptr;
  try {
    copy = ToCString(text);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
  *out = copy;
  return Ok();
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;

// A null record is a no-op. Otherwise each string field is freed, then the record itself.
MORVA_EXPORT void MorvaAccountInfo_Free(MorvaAccountInfo* info) {
  if (info == nullptr) return;
  std::free(info->UserId);
  std::free(info->DeviceId);
  std::free(info);
}

// A null response is a no-op. BackupKey is wiped for BackupKeyLen bytes before it is freed. A zero
// or negative length wipes nothing but the buffer is still freed.
MORVA_EXPORT void MorvaCreateSubIdentityResponse_Free(MorvaCreateSubIdentityResponse* response) {
  if (response == nullptr) return;
  std::free(response->DeviceId);
  if (response->BackupKey != nullptr) {
    // The backup key holds private keys.
    OPENSSL_cleanse(response->BackupKey, static_cast<std::size_t>(response->BackupKeyLen > 0 ? response->BackupKeyLen : 0));
  }
  std::free(response->BackupKey);
  std::free(response);
}

// The pre-generated key texts are resolved first, so a bad key text fails before CreateAccount
// runs. *result is set only after CreateAccount succeeds; on failure the Status goes back to
// CallOn together with err.
MORVA_EXPORT int MorvaSdk_CreateAccount(MorvaSdk* sdk, const char* displayName, const char* deviceName,
                                        const char* signupJWT, long long expireAfterMs,
                                        const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                                        MorvaAccountInfo** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::CreateAccountOptions options{
        .DisplayName = c_sdk::FromCString(displayName),
        .DeviceName = c_sdk::FromCString(deviceName),
        .SignupJWT = c_sdk::FromCString(signupJWT),
        .ExpireAfter = c_sdk::DurationFromMillis(expireAfterMs),
        .PreGeneratedKeys = std::move(keys),
    };
    MORVA_ASSIGN_OR_RETURN(sdk::AccountInfo info, sdk::accounts::CreateAccount(state, options));
    *result = c_sdk::newAccountInfo(info);
    return Ok();
  });
}

// Returns null when there is no current account. The typed nullptr given to QueryOn also fixes the
// lambda's result type.
MORVA_EXPORT MorvaAccountInfo* MorvaSdk_GetCurrentAccountInfo(MorvaSdk* sdk) {
  return c_sdk::QueryOn(sdk, static_cast<MorvaAccountInfo*>(nullptr), [](sdk::State& state) -> MorvaAccountInfo* {
    std::optional<sdk::AccountInfo> info = sdk::accounts::GetCurrentAccountInfo(state);
    return info ? c_sdk::newAccountInfo(*info) : nullptr;
  });
}

MORVA_EXPORT int MorvaSdk_UpdateCurrentDevice(MorvaSdk* sdk, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [](sdk::State& state) { return sdk::accounts::UpdateCurrentDevice(state); });
}

// The prepared renewal bytes are copied into SecureBytes, and the options are then moved into
// RenewKeys.
MORVA_EXPORT int MorvaSdk_RenewKeys(MorvaSdk* sdk, long long expireAfterMs, const char* preGeneratedEncryptionKey,
                                    const char* preGeneratedSigningKey, const unsigned char* preparedRenewal,
                                    int preparedRenewalLen, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::RenewKeysOptions options{.ExpireAfter = c_sdk::DurationFromMillis(expireAfterMs),
                                  .PreGeneratedKeys = std::move(keys)};
    // NULL: no prepared renewal; any other pointer: one, even of length 0.
    if (preparedRenewal != nullptr) options.PreparedRenewal = c_sdk::FromCSecureBytes(preparedRenewal, preparedRenewalLen);
    return sdk::accounts::RenewKeys(state, std::move(options));
  });
}

// DeviceId and BackupKey are written into the record before it is handed out. If WriteCBytes
// fails, MORVA_TRY returns while out still holds the record, and *result is left untouched.
MORVA_EXPORT int MorvaSdk_CreateSubIdentity(MorvaSdk* sdk, const char* deviceName, long long expireAfterMs,
                                            const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                                            MorvaCreateSubIdentityResponse** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::CreateSubIdentityOptions options{
        .DeviceName = c_sdk::FromCString(deviceName),
        .ExpireAfter = c_sdk::DurationFromMillis(expireAfterMs),
        .PreGeneratedKeys = std::move(keys),
    };
    MORVA_ASSIGN_OR_RETURN(sdk::CreateSubIdentityResponse response, sdk::accounts::CreateSubIdentity(state, options));
    auto out = c_sdk::NewRecord(&MorvaCreateSubIdentityResponse_Free);
    out->DeviceId = c_sdk::ToCString(response.DeviceId);
    MORVA_TRY(c_sdk::WriteCBytes(response.BackupKey, &out->BackupKey, &out->BackupKeyLen));
    *result = out.release();
    return Ok();
  });
}

// The identity bytes are copied into SecureBytes before the import reads them.
MORVA_EXPORT int MorvaSdk_ImportIdentity(MorvaSdk* sdk, const unsigned char* identity, int identityLen,
                                         MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) {
    return sdk::accounts::ImportIdentity(state, c_sdk::FromCSecureBytes(identity, identityLen));
  });
}

// The renewal document built from the resolved keys goes to the caller through WriteCBytes.
// MorvaSdk_RenewKeys takes the same kind of bytes as its preparedRenewal.
MORVA_EXPORT int MorvaSdk_PrepareRenew(MorvaSdk* sdk, const char* preGeneratedEncryptionKey,
                                       const char* preGeneratedSigningKey, unsigned char** preparedRenewal,
                                       int* preparedRenewalLen, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    MORVA_ASSIGN_OR_RETURN(SecureBytes document, sdk::accounts::PrepareRenew(state, keys));
    return c_sdk::WriteCBytes(document, preparedRenewal, preparedRenewalLen);
  });
}

// The exported identity document is written to the caller's pointer and length only when the
// export succeeds.
MORVA_EXPORT int MorvaSdk_ExportIdentity(MorvaSdk* sdk, unsigned char** identity, int* identityLen,
                                         MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(SecureBytes document, sdk::accounts::ExportIdentity(state));
    return c_sdk::WriteCBytes(document, identity, identityLen);
  });
}

MORVA_EXPORT int MorvaSdk_PushJWT(MorvaSdk* sdk, const char* jwt, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) { return sdk::accounts::PushJWT(state, c_sdk::FromCString(jwt)); });
}

MORVA_EXPORT int MorvaSdk_Heartbeat(MorvaSdk* sdk, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [](sdk::State& state) { return sdk::accounts::Heartbeat(state); });
}

// A size of 0 selects kDefaultGeneratedKeySize (4096); any other size is passed to Generate as
// given.
MORVA_EXPORT int MorvaUtils_GeneratePrivateKey(int size, char** privateKey, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey key,
                           asymkey::Generate(size == 0 ? c_sdk::kDefaultGeneratedKeySize : size));
    return c_sdk::writePrivateKeyText(key, privateKey);
  });
}

// A null argument is decoded as an empty string. The decoded DER is wiped as soon as PKCS#1
// parsing returns, before its result is checked.
MORVA_EXPORT int MorvaUtils_PKCS1DERtoPKCS8(const char* pkcs1Base64, char** privateKey, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    // Read in place: the argument is a secret, no copy of it is left behind.
    MORVA_ASSIGN_OR_RETURN(Bytes der, utils::Base64Decode(pkcs1Base64 == nullptr ? "" : pkcs1Base64));
    auto key = asymkey::PrivateKeyDecodePKCS1DER(der);
    OPENSSL_cleanse(der.data(), der.size());
    // The parse error is returned only after the DER has been wiped, so no copy of the secret
    // remains on that path.
    if (!key) return Fail(std::move(key).error());
    // What the converted text will be used for is not known: both proofs.
    MORVA_TRY(key->CheckPair(asymkey::KeyRole::Both));
    return c_sdk::writePrivateKeyText(*key, privateKey);
  });
}
