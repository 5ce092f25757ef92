// Re-encryption for new devices and conversion of two-man-rule accesses from
// C: MorvaSdk_MassReencrypt, MorvaSdk_DevicesMissingKeys,
// MorvaSdk_ConvertTmrAccesses, their records and the devices list. Each
// export pins the instance for the whole call.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/record_lists.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/instance/state.hpp"

namespace morva::c_sdk {
namespace {

// C gives every wait in milliseconds, and DurationFromMillis turns each into a duration. The int
// flags count any nonzero value as true.
sdk::MassReencryptOptions FromC(const MorvaMassReencryptOptions& o) {
  return sdk::MassReencryptOptions{.Retries = o.Retries,
                                   .RetrieveBatchSize = o.RetrieveBatchSize,
                                   .WaitBetweenRetries = DurationFromMillis(o.WaitBetweenRetries),
                                   .WaitProvisioning = o.WaitProvisioning != 0,
                                   .WaitProvisioningTime = DurationFromMillis(o.WaitProvisioningTime),
                                   .WaitProvisioningTimeMax = DurationFromMillis(o.WaitProvisioningTimeMax),
                                   .WaitProvisioningTimeStep = DurationFromMillis(o.WaitProvisioningTimeStep),
                                   .WaitProvisioningRetries = o.WaitProvisioningRetries,
                                   .ForceLocalAccountUpdate = o.ForceLocalAccountUpdate != 0};
}

std::optional<sdk::TmrAccessesConvertFilters> FromC(const MorvaTmrAccessesConvertFilters* f) {
  // NULL filters become std::nullopt rather than a record of three empty texts, so
  // ConvertTmrAccesses can tell the two apart.
  if (f == nullptr) return std::nullopt;
  return sdk::TmrAccessesConvertFilters{.SessionId = FromCString(f->SessionId),
                                        .CreatedById = FromCString(f->CreatedById),
                                        .TmrAccessId = FromCString(f->TmrAccessId)};
}

// A new registered list of devices (the records it holds so far go with it
// when a copy throws).
MorvaDeviceMissingKeysArray* ToC(const std::vector<sdk::DeviceMissingKeys>& devices) {
  // The list is built unregistered and registered only at the end, so the caller never gets a
  // half-filled list.
  auto list = std::make_shared<DeviceMissingKeysArray>();
  for (const auto& d : devices) {
    auto rec = NewRecord(&MorvaDeviceMissingKeys_Free);
    rec->DeviceId = ToCString(d.DeviceId);
    // Each record leaves its holder only as the list takes it, and from then on the list owns it.
    list->Add(rec.release());
  }
  // Registering hands the list to the registry until MorvaDeviceMissingKeysArray_Free, which frees
  // its records with it.
  return Register<MorvaDeviceMissingKeysArray>(list);
}

MorvaConvertTmrAccessesResult* ToC(const sdk::ConvertTmrAccessesResponse& r) {
  // The converted ids go into a separate registered string list that the result record owns.
  // MorvaConvertTmrAccessesResult_Free releases it with the record.
  auto converted = std::make_shared<StringArray>();
  for (const auto& id : r.Converted) converted->Add(id);
  auto out = NewRecord(&MorvaConvertTmrAccessesResult_Free);
  out->Status = ToCString(r.Status);
  // Succeeded and Errored reach C only as counts, through ToCInt; their entries are not handed
  // over.
  out->Succeeded = ToCInt(static_cast<std::int64_t>(r.Succeeded.size()));
  out->Errored = ToCInt(static_cast<std::int64_t>(r.Errored.size()));
  out->Converted = Register<MorvaStringArray>(converted);
  return out.release();
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT MorvaMassReencryptOptions MorvaMassReencryptOptions_Defaults(void) {
  // These are the plain numbers that FromC later converts. By default WaitProvisioning is on and
  // ForceLocalAccountUpdate is off.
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

// Only the three strings are freed and set to NULL, not the record itself. The record may
// therefore live in caller storage, and a second call frees nothing.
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
  // The nested string list is released first, through its own export, then the status string, then
  // the record.
  MorvaStringArray_Free(result->Converted);
  std::free(result->Status);
  std::free(result);
}

// ------------------------------------------------------------ devices list

MORVA_EXPORT MorvaDeviceMissingKeysArray* MorvaDeviceMissingKeysArray_New(void) {
  // EnsureStarted runs before the list is made, as in NewRecordList.
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaDeviceMissingKeysArray>();
}

MORVA_EXPORT void MorvaDeviceMissingKeysArray_Add(MorvaDeviceMissingKeysArray* handle,
                                                  MorvaDeviceMissingKeys* device) {
  // The record is taken over even when the handle is unknown; it is then freed, not left to the
  // caller.
  c_sdk::AddRecord(handle, device);
}

MORVA_EXPORT MorvaDeviceMissingKeys* MorvaDeviceMissingKeysArray_Get(MorvaDeviceMissingKeysArray* handle, int index) {
  // An index out of range or an unknown handle gives NULL. A record that is returned stays owned
  // by the list.
  return c_sdk::QueryOn(handle, static_cast<MorvaDeviceMissingKeys*>(nullptr),
                        [&](const c_sdk::DeviceMissingKeysArray& list) { return list.Get(index).value_or(nullptr); });
}

MORVA_EXPORT int MorvaDeviceMissingKeysArray_Size(MorvaDeviceMissingKeysArray* handle) {
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::DeviceMissingKeysArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaDeviceMissingKeysArray_Free(MorvaDeviceMissingKeysArray* handle) {
  // The records go with the list, so any pointer got from _Get is invalid after this.
  c_sdk::FreeRecordList(handle);
}

// ------------------------------------------------------------------ exports

MORVA_EXPORT int MorvaSdk_MassReencrypt(MorvaSdk* sdk, const char* deviceId, MorvaMassReencryptOptions options,
                                        MorvaMassReencryptResponse* response, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // response is caller-owned storage, written only on success. A NULL one is refused before any
    // re-encryption starts.
    if (response == nullptr) return Fail(Error::Plain("MorvaSdk_MassReencrypt: response must not be NULL"));
    MORVA_ASSIGN_OR_RETURN(sdk::MassReencryptCounts counts, sdk::reencryption::MassReencrypt(
                                                                state, c_sdk::FromCString(deviceId), c_sdk::FromC(options)));
    // ToCInt turns both 64-bit counts into C ints before they are written to the caller's
    // response.
    response->Reencrypted = c_sdk::ToCInt(counts.Reencrypted);
    response->Failed = c_sdk::ToCInt(counts.Failed);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_DevicesMissingKeys(MorvaSdk* sdk, int forceLocalAccountUpdate,
                                             MorvaDeviceMissingKeysArray** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // Any nonzero forceLocalAccountUpdate means true.
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::DeviceMissingKeys> devices,
                           sdk::reencryption::DevicesMissingKeys(state, forceLocalAccountUpdate != 0));
    *result = c_sdk::ToC(devices);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_ConvertTmrAccesses(MorvaSdk* sdk, const char* tmrJWT, const unsigned char* overEncryptionKey,
                                             int overEncryptionKeyLen, const MorvaTmrAccessesConvertFilters* filters,
                                             int deleteOnConvert, MorvaConvertTmrAccessesResult** result,
                                             MorvaError** err) {
  // The over-encryption key is passed as a view of the caller's buffer (FromCView), so the buffer
  // must stay valid until this call returns.
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(
        sdk::ConvertTmrAccessesResponse r,
        sdk::reencryption::ConvertTmrAccesses(state, c_sdk::FromCString(tmrJWT),
                                              c_sdk::FromCView(overEncryptionKey, overEncryptionKeyLen),
                                              c_sdk::FromC(filters), deleteOnConvert != 0));
    *result = c_sdk::ToC(r);
    return Ok();
  });
}
