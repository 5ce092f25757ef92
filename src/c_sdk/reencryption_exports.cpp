// Re-encryption for new devices and conversion of two-man-rule accesses from
// C: MorvaSdk_MassReencrypt, MorvaSdk_DevicesMissingKeys,
// MorvaSdk_ConvertTmrAccesses, their records and the devices list. Each
// export pins the instance for the whole call.
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/lists.hpp"
#include "c_sdk/record_list.hpp"
#include "c_sdk/sessions_exports.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/state.hpp"

namespace morva::c_sdk {

using DeviceMissingKeysArray = RecordList<MorvaDeviceMissingKeys, MorvaDeviceMissingKeys_Free>;

namespace {

RefMap<DeviceMissingKeysArray>& devicesRefMap() {
  static auto* map = new RefMap<DeviceMissingKeysArray>("MorvaDeviceMissingKeysArray");  // lives until exit
  return *map;
}

std::shared_ptr<DeviceMissingKeysArray> pinDevices(MorvaDeviceMissingKeysArray* handle) {
  return handle == nullptr ? nullptr : devicesRefMap().Load(handle);
}

MorvaDeviceMissingKeysArray* registerDevices(const std::shared_ptr<DeviceMissingKeysArray>& list) {
  devicesRefMap().Store(list);
  return reinterpret_cast<MorvaDeviceMissingKeysArray*>(list.get());
}

// Counts above INT_MAX are clamped rather than wrapped.
int toCCount(std::int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

sdk::MassReencryptOptions fromC(const MorvaMassReencryptOptions& o) {
  return sdk::MassReencryptOptions{.Retries = o.Retries,
                                   .RetrieveBatchSize = o.RetrieveBatchSize,
                                   .WaitBetweenRetries = std::chrono::nanoseconds(MillisToNanos(o.WaitBetweenRetries)),
                                   .WaitProvisioning = o.WaitProvisioning != 0,
                                   .WaitProvisioningTime = std::chrono::nanoseconds(MillisToNanos(o.WaitProvisioningTime)),
                                   .WaitProvisioningTimeMax =
                                       std::chrono::nanoseconds(MillisToNanos(o.WaitProvisioningTimeMax)),
                                   .WaitProvisioningTimeStep =
                                       std::chrono::nanoseconds(MillisToNanos(o.WaitProvisioningTimeStep)),
                                   .WaitProvisioningRetries = o.WaitProvisioningRetries,
                                   .ForceLocalAccountUpdate = o.ForceLocalAccountUpdate != 0};
}

std::optional<sdk::TmrAccessesConvertFilters> fromC(const MorvaTmrAccessesConvertFilters* f) {
  if (f == nullptr) return std::nullopt;
  return sdk::TmrAccessesConvertFilters{.SessionId = FromCString(f->SessionId),
                                        .CreatedById = FromCString(f->CreatedById),
                                        .TmrAccessId = FromCString(f->TmrAccessId)};
}

// A new registered list of devices; a failed allocation throws (the frame
// turns it into an error) and the list frees what it holds.
MorvaDeviceMissingKeysArray* toC(const std::vector<sdk::DeviceMissingKeys>& devices) {
  auto list = std::make_shared<DeviceMissingKeysArray>();
  for (const auto& d : devices) {
    auto* rec = static_cast<MorvaDeviceMissingKeys*>(std::calloc(1, sizeof(MorvaDeviceMissingKeys)));
    if (rec == nullptr) throw std::bad_alloc();
    list->Add(rec);
    rec->DeviceId = ToCString(d.DeviceId);
  }
  return registerDevices(list);
}

MorvaConvertTmrAccessesResult* toC(const sdk::ConvertTmrAccessesResponse& r) {
  auto converted = std::make_shared<StringArray>();
  for (const auto& id : r.Converted) converted->Add(id);
  auto* out = static_cast<MorvaConvertTmrAccessesResult*>(std::calloc(1, sizeof(MorvaConvertTmrAccessesResult)));
  if (out == nullptr) throw std::bad_alloc();
  try {
    out->Status = ToCString(r.Status);
  } catch (...) {
    std::free(out);
    throw;
  }
  out->Succeeded = toCCount(static_cast<std::int64_t>(r.Succeeded.size()));
  out->Errored = toCCount(static_cast<std::int64_t>(r.Errored.size()));
  morvaStringArrayRefMap().Store(converted);
  out->Converted = reinterpret_cast<MorvaStringArray*>(converted.get());
  return out;
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT MorvaMassReencryptOptions MorvaMassReencryptOptions_Defaults(void) {
  return MorvaMassReencryptOptions{.Retries = 3,
                                   .RetrieveBatchSize = 1000,
                                   .WaitBetweenRetries = 3,
                                   .WaitProvisioning = 1,
                                   .WaitProvisioningTime = 5,
                                   .WaitProvisioningTimeMax = 10,
                                   .WaitProvisioningTimeStep = 1,
                                   .WaitProvisioningRetries = 100,
                                   .ForceLocalAccountUpdate = 0};
}

MORVA_EXPORT void MorvaDeviceMissingKeys_Free(MorvaDeviceMissingKeys* device) {
  if (device == nullptr) return;
  std::free(device->DeviceId);
  std::free(device);
}

MORVA_EXPORT void MorvaTmrAccessesConvertFilters_Free(MorvaTmrAccessesConvertFilters* filters) {
  if (filters == nullptr) return;
  std::free(filters->SessionId);
  std::free(filters->CreatedById);
  std::free(filters->TmrAccessId);
  filters->SessionId = nullptr;
  filters->CreatedById = nullptr;
  filters->TmrAccessId = nullptr;
}

MORVA_EXPORT void MorvaConvertTmrAccessesResult_Free(MorvaConvertTmrAccessesResult* result) {
  if (result == nullptr) return;
  MorvaStringArray_Free(result->Converted);
  std::free(result->Status);
  std::free(result);
}

// ------------------------------------------------------------ devices list

MORVA_EXPORT MorvaDeviceMissingKeysArray* MorvaDeviceMissingKeysArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::registerDevices(std::make_shared<c_sdk::DeviceMissingKeysArray>());
}

MORVA_EXPORT void MorvaDeviceMissingKeysArray_Add(MorvaDeviceMissingKeysArray* handle,
                                                  MorvaDeviceMissingKeys* device) {
  if (auto list = c_sdk::pinDevices(handle); list && device != nullptr) list->Add(device);
}

MORVA_EXPORT MorvaDeviceMissingKeys* MorvaDeviceMissingKeysArray_Get(MorvaDeviceMissingKeysArray* handle, int index) {
  auto list = c_sdk::pinDevices(handle);
  return list ? list->Get(index) : nullptr;
}

MORVA_EXPORT int MorvaDeviceMissingKeysArray_Size(MorvaDeviceMissingKeysArray* handle) {
  auto list = c_sdk::pinDevices(handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaDeviceMissingKeysArray_Free(MorvaDeviceMissingKeysArray* handle) {
  auto list = c_sdk::pinDevices(handle);
  if (!list) return;
  list->FreeAll();
  c_sdk::devicesRefMap().Delete(list.get());
}

// ------------------------------------------------------------------ exports

MORVA_EXPORT int MorvaSdk_MassReencrypt(MorvaSdk* sdk, const char* deviceId, MorvaMassReencryptOptions options,
                                        MorvaMassReencryptResponse* response, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::PinSdk(sdk));
    if (response == nullptr) return Fail(Error::Plain("MorvaSdk_MassReencrypt: response must not be NULL"));
    sdk::MassReencryptOutcome out =
        sdk::reencryption::MassReencrypt(*state, c_sdk::FromCString(deviceId), c_sdk::fromC(options));
    MORVA_TRY(out.Error);
    response->Reencrypted = c_sdk::toCCount(out.Counts.Reencrypted);
    response->Failed = c_sdk::toCCount(out.Counts.Failed);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_DevicesMissingKeys(MorvaSdk* sdk, int forceLocalAccountUpdate,
                                             MorvaDeviceMissingKeysArray** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::PinSdk(sdk));
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::DeviceMissingKeys> devices,
                           sdk::reencryption::DevicesMissingKeys(*state, forceLocalAccountUpdate != 0));
    *result = c_sdk::toC(devices);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_ConvertTmrAccesses(MorvaSdk* sdk, const char* tmrJWT, const unsigned char* overEncryptionKey,
                                             int overEncryptionKeyLen, const MorvaTmrAccessesConvertFilters* filters,
                                             int deleteOnConvert, MorvaConvertTmrAccessesResult** result,
                                             MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::PinSdk(sdk));
    const ByteView key = overEncryptionKey == nullptr || overEncryptionKeyLen <= 0
                             ? ByteView()
                             : ByteView(overEncryptionKey, static_cast<std::size_t>(overEncryptionKeyLen));
    MORVA_ASSIGN_OR_RETURN(sdk::ConvertTmrAccessesResponse r,
                           sdk::reencryption::ConvertTmrAccesses(*state, c_sdk::FromCString(tmrJWT), key, c_sdk::fromC(filters),
                                                   deleteOnConvert != 0));
    *result = c_sdk::toC(r);
    return Ok();
  });
}
