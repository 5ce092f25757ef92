// The account exports: account creation and description, key renewal,
// sub-identities, identity import and export, JWT push, heartbeat, the two
// records they hand out, and private-key generation.
#include "c_sdk/accounts_exports.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_exports.hpp"
#include "sdk/state.hpp"

namespace morva::c_sdk {

namespace {

constexpr int kDefaultGeneratedKeySize = 4096;

// The instance behind a handle, pinned for the call. A handle the registry
// does not hold (never handed out, or closed) is refused, never dereferenced.
Result<std::shared_ptr<sdk::State>> pinInstance(MorvaSdk* handle) {
  std::shared_ptr<sdk::State> state = morvaSdkRefMap().Load(FromHandle(handle));
  if (!state) return Fail(Error::Plain("unknown SDK handle: not opened by MorvaSdk_Initialize, or already closed"));
  return state;
}

std::chrono::nanoseconds expireAfter(long long ms) { return std::chrono::nanoseconds(MillisToNanos(ms)); }

MorvaAccountInfo* newAccountInfo(const sdk::AccountInfo& info) {
  auto* out = static_cast<MorvaAccountInfo*>(std::malloc(sizeof(MorvaAccountInfo)));
  if (out == nullptr) throw std::bad_alloc();
  out->UserId = nullptr;
  out->DeviceId = nullptr;
  try {
    out->UserId = ToCString(info.UserId);
    out->DeviceId = ToCString(info.DeviceId);
  } catch (...) {
    MorvaAccountInfo_Free(out);
    throw;
  }
  out->DeviceExpires = info.DeviceExpires ? static_cast<long long>(info.DeviceExpires->Unix()) : 0;
  return out;
}

MorvaCreateSubIdentityResponse* newSubIdentityResponse(const sdk::CreateSubIdentityResponse& response) {
  auto* out = static_cast<MorvaCreateSubIdentityResponse*>(std::malloc(sizeof(MorvaCreateSubIdentityResponse)));
  if (out == nullptr) throw std::bad_alloc();
  out->DeviceId = nullptr;
  out->BackupKey = nullptr;
  out->BackupKeyLen = 0;
  try {
    out->DeviceId = ToCString(response.DeviceId);
    int len = 0;
    auto buffer = ToCBytes(response.BackupKey, &len);
    if (!buffer) throw std::length_error(buffer.error().Text());
    out->BackupKey = reinterpret_cast<unsigned char*>(*buffer);
    out->BackupKeyLen = len;
  } catch (...) {
    MorvaCreateSubIdentityResponse_Free(out);
    throw;
  }
  return out;
}

// A byte result: the buffer and its length, built before anything is written.
Status writeBytes(ByteView data, unsigned char** out, int* outLen) {
  int len = 0;
  MORVA_ASSIGN_OR_RETURN(char* buffer, ToCBytes(data, &len));
  *out = reinterpret_cast<unsigned char*>(buffer);
  *outLen = len;
  return Ok();
}

}  // namespace

Result<std::optional<sdk::PreGeneratedKeys>> ResolvePreGeneratedKeys(const char* encryptionKey,
                                                                     const char* signingKey) {
  if (encryptionKey == nullptr && signingKey == nullptr) return std::nullopt;
  if (encryptionKey == nullptr || signingKey == nullptr) return Fail(ErrorInvalidPregeneratedKey);
  if (encryptionKey[0] == '\0' && signingKey[0] == '\0') return std::nullopt;
  MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey encryption, asymkey::PrivateKeyFromB64(encryptionKey));
  MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey signing, asymkey::PrivateKeyFromB64(signingKey));
  return sdk::PreGeneratedKeys{.EncryptionKey = std::move(encryption), .SigningKey = std::move(signing)};
}

}  // namespace morva::c_sdk

using namespace morva;

MORVA_EXPORT void MorvaAccountInfo_Free(MorvaAccountInfo* info) {
  if (info == nullptr) return;
  std::free(info->UserId);
  std::free(info->DeviceId);
  std::free(info);
}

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

MORVA_EXPORT int MorvaSdk_CreateAccount(MorvaSdk* sdk, const char* displayName, const char* deviceName,
                                        const char* signupJWT, long long expireAfterMs,
                                        const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                                        MorvaAccountInfo** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::CreateAccountOptions options{
        .DisplayName = c_sdk::FromCString(displayName),
        .DeviceName = c_sdk::FromCString(deviceName),
        .SignupJWT = c_sdk::FromCString(signupJWT),
        .ExpireAfter = c_sdk::expireAfter(expireAfterMs),
        .PreGeneratedKeys = std::move(keys),
    };
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(sdk::AccountInfo info, state->CreateAccount(options));
    *result = c_sdk::newAccountInfo(info);
    return Ok();
  });
}

MORVA_EXPORT MorvaAccountInfo* MorvaSdk_GetCurrentAccountInfo(MorvaSdk* sdk) {
  MorvaAccountInfo* out = nullptr;
  MorvaError* ignored = nullptr;
  c_sdk::Call(&ignored, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    std::optional<sdk::AccountInfo> info = state->GetCurrentAccountInfo();
    if (info) out = c_sdk::newAccountInfo(*info);
    return Ok();
  });
  MorvaError_Free(ignored);
  return out;
}

MORVA_EXPORT int MorvaSdk_UpdateCurrentDevice(MorvaSdk* sdk, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    return state->UpdateCurrentDevice();
  });
}

MORVA_EXPORT int MorvaSdk_RenewKeys(MorvaSdk* sdk, long long expireAfterMs, const char* preGeneratedEncryptionKey,
                                    const char* preGeneratedSigningKey, const unsigned char* preparedRenewal,
                                    int preparedRenewalLen, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::RenewKeysOptions options{.ExpireAfter = c_sdk::expireAfter(expireAfterMs), .PreGeneratedKeys = std::move(keys)};
    // NULL: no prepared renewal; any other pointer: one, even of length 0.
    if (preparedRenewal != nullptr) options.PreparedRenewal = c_sdk::FromCSecureBytes(preparedRenewal, preparedRenewalLen);
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    return state->RenewKeys(std::move(options));
  });
}

MORVA_EXPORT int MorvaSdk_CreateSubIdentity(MorvaSdk* sdk, const char* deviceName, long long expireAfterMs,
                                            const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                                            MorvaCreateSubIdentityResponse** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    sdk::CreateSubIdentityOptions options{
        .DeviceName = c_sdk::FromCString(deviceName),
        .ExpireAfter = c_sdk::expireAfter(expireAfterMs),
        .PreGeneratedKeys = std::move(keys),
    };
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(sdk::CreateSubIdentityResponse response, state->CreateSubIdentity(options));
    *result = c_sdk::newSubIdentityResponse(response);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_ImportIdentity(MorvaSdk* sdk, const unsigned char* identity, int identityLen,
                                         MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    const SecureBytes document = c_sdk::FromCSecureBytes(identity, identityLen);
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    return state->ImportIdentity(document);
  });
}

MORVA_EXPORT int MorvaSdk_PrepareRenew(MorvaSdk* sdk, const char* preGeneratedEncryptionKey,
                                       const char* preGeneratedSigningKey, unsigned char** preparedRenewal,
                                       int* preparedRenewalLen, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(preGeneratedEncryptionKey, preGeneratedSigningKey));
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(SecureBytes document, state->PrepareRenew(keys));
    return c_sdk::writeBytes(document, preparedRenewal, preparedRenewalLen);
  });
}

MORVA_EXPORT int MorvaSdk_ExportIdentity(MorvaSdk* sdk, unsigned char** identity, int* identityLen,
                                         MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(SecureBytes document, state->ExportIdentity());
    return c_sdk::writeBytes(document, identity, identityLen);
  });
}

MORVA_EXPORT int MorvaSdk_PushJWT(MorvaSdk* sdk, const char* jwt, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    const std::string text = c_sdk::FromCString(jwt);
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    return state->PushJWT(text);
  });
}

MORVA_EXPORT int MorvaSdk_Heartbeat(MorvaSdk* sdk, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(auto state, c_sdk::pinInstance(sdk));
    return state->Heartbeat();
  });
}

MORVA_EXPORT int MorvaUtils_GeneratePrivateKey(int size, char** privateKey, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey key,
                           asymkey::Generate(size == 0 ? c_sdk::kDefaultGeneratedKeySize : size));
    std::string text = key.ToB64();
    char* out = c_sdk::ToCString(text);
    OPENSSL_cleanse(text.data(), text.size());
    *privateKey = out;
    return Ok();
  });
}
