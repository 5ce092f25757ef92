// The one way a test puts a current-device record in place: an account
// seeded on the fake server installed in an instance, a record with pending
// keys or groups, or the record of a bare store.
//
//   ASSERT_TRUE(SeedCurrentDevice(*state, alice.CurrentDevice()));
//
// Outside the instance the record is read-only (sdk::currentDeviceStorage):
// the library changes it through State::keepCurrentDevice and
// State::storeCurrentDevice, and replaces it whole only under the
// current-device lock held exclusively. A seed takes that lock too, so it
// waits for the operations running on the instance; never seed from inside
// one (a server hook of a call in flight).
#pragma once

#include <mutex>
#include <utility>

#include "sdk/instance/state.hpp"
#include "sdk/storage/stores.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::testing {

struct CurrentDeviceSeed {
  static void Put(currentDeviceStorage& store, currentDevice device) { store.set(std::move(device)); }
};

// A store's record, for tests of the databases and the stores alone.
inline void SeedCurrentDevice(currentDeviceStorage& store, currentDevice device) {
  CurrentDeviceSeed::Put(store, std::move(device));
}

// An instance's record, in memory and written to its database.
inline Status SeedCurrentDevice(State& state, currentDevice device) {
  State::ExclusiveHold hold(state.locks().currentDeviceLock);
  MORVA_TRY(state.replaceCurrentDevice(hold, std::move(device)));
  return state.writeCurrentDevice(hold);
}

}  // namespace morva::sdk::testing
