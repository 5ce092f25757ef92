// Which of the user's devices still lack session keys.
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/reencryption/internal.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/instance/state.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::reencryption {

Result<std::vector<DeviceMissingKeys>> DevicesMissingKeys(State& state, bool forceLocalAccountUpdate) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(contact own, ownContact(state, forceLocalAccountUpdate));
  if (own.Devices.size() <= 1) return std::vector<DeviceMissingKeys>{};

  // Sent with the automatic login like every other call of an account: an
  // instance that holds no session yet (its contact came from the store)
  // would otherwise get "NOT_AUTHENTICATED" for a plain listing.
  auto send = autoLogin(state, [&state](const emptyInterface& r) { return state.apiClient().devicesMissingKeys(r); });
  MORVA_ASSIGN_OR_RETURN(devicesMissingKeysApiResponse answer, send(emptyInterface{}));
  std::vector<DeviceMissingKeys> out;
  out.reserve(answer.DevicesMissingKeys.size());
  for (const auto& entry : answer.DevicesMissingKeys) {
    // A name that is no device id could not be passed to MassReencrypt.
    if (!utils::IsUUID(entry.first)) continue;
    LogTrace(state.logger(), "Device missing keys", {{"deviceId", entry.first}});
    out.push_back(DeviceMissingKeys{.DeviceId = entry.first});
  }
  return out;
}

}  // namespace morva::sdk::reencryption
