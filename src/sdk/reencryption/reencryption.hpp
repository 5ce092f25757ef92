// Re-encryption for a user's new devices, and conversion of two-man-rule
// accesses into keys for the user's own devices.
//
// Each operation is public, takes the current-device lock shared for its
// whole run, checks the instance state (account required) and honours Close:
// every pause (restart waits, provisioning waits) ends as soon as a Close
// begins, and the operation then fails with "SDK_CLOSED" so that the Close
// gets the lock promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/api_tmr.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

class State;

struct MassReencryptOptions {
  // Restarts after a failed run (not above 0: none).
  std::int64_t Retries = 0;
  // Missing keys asked for per batch before enlargement; below 1 is refused.
  std::int64_t RetrieveBatchSize = 0;
  std::chrono::nanoseconds WaitBetweenRetries{0};
  // False: the first batch does not wait for the device's provisioning either.
  bool WaitProvisioning = false;
  std::chrono::nanoseconds WaitProvisioningTime{0};
  std::chrono::nanoseconds WaitProvisioningTimeMax{0};
  std::chrono::nanoseconds WaitProvisioningTimeStep{0};
  std::int64_t WaitProvisioningRetries = 0;
  // Refresh the own contact from the server before starting.
  bool ForceLocalAccountUpdate = false;
};

// Counts of distinct message keys over a whole call, restarts included: a key
// that failed and later was accepted counts as re-encrypted only.
struct MassReencryptCounts {
  std::int64_t Reencrypted = 0;  // accepted by the server
  std::int64_t Failed = 0;       // not opened, not re-wrapped or refused, and never accepted after
};

struct DeviceMissingKeys {
  std::string DeviceId;
};

}  // namespace morva::sdk

namespace morva::sdk::reencryption {

// Wraps, for device `deviceId` of the current user, the session keys the
// server lists as missing for it: fetched RetrieveBatchSize at a time (plus
// the keys that failed so far, which stay missing), opened with this device's
// current or old encryption keys on a small worker pool, wrapped for the
// target's encryption key and uploaded 100 per request. The upload answer is
// read: keys the server refused count as failed, and a batch in which the
// server accepted nothing ends the run (more batches could not progress).
// A key that cannot be opened or re-wrapped fails alone. Only the first batch
// of a run asks the server to report a device not provisioned yet, and waits
// (t, min(max, t+step), ... at most WaitProvisioningRetries pauses) when
// WaitProvisioning is set. A failed run restarts after WaitBetweenRetries, at
// most Retries times. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
// a plain error for a RetrieveBatchSize below 1 (before any request),
// "INVALID_DEVICE_ID", "CONTACTS_CONTACT_REMOVED" (own contact gone),
// "UNKNOWN_DEVICE", server errors (406 "DEVICE_NOT_PROVISIONED_YET" after the
// waits). `reached`, when given, receives the counts also on failure: keys
// uploaded before an error stay uploaded.
Result<MassReencryptCounts> MassReencrypt(State& state, const std::string& deviceId,
                                          const MassReencryptOptions& options, MassReencryptCounts* reached = nullptr);

// The current user's devices the server lists as lacking keys (in no defined
// order); empty without a request when the user has a single device.
Result<std::vector<DeviceMissingKeys>> DevicesMissingKeys(State& state, bool forceLocalAccountUpdate);

// Turns the two-man-rule accesses that `tmrJWT` opens (and `filters` select;
// every given filter must be a UUID) into keys wrapped for every device of
// the current user, in batches of at most the server's pagination limit of
// device tokens; the batch answers are merged. Passes repeat while the
// listing has more pages, and stop when a pass converts no access that an
// earlier pass had not converted (a server that keeps listing converted or
// refused accesses cannot hold the call). Each pass pages within the paging
// rule (sdk/api/paging.hpp), and the accesses of all passes stay within what
// the first pass announced (its page count times its first page's accesses):
// past that, the plain error of an answer that cannot be read. Errors: "SDK_CLOSED",
// "REQUIRE_ACCOUNT", "INVALID_UUID" (a filter), "CONTACTS_CONTACT_REMOVED",
// "UNKNOWN_DEVICE" (no own device), "SYMKEY_DECODE_INVALID_LENGTH",
// "TMR_ACCESS_CANNOT_DECRYPT_ON_CONVERT", server errors.
Result<ConvertTmrAccessesResponse> ConvertTmrAccesses(State& state, const std::string& tmrJWT,
                                                      ByteView overEncryptionKey,
                                                      const std::optional<TmrAccessesConvertFilters>& filters,
                                                      bool deleteOnConvert);

}  // namespace morva::sdk::reencryption
