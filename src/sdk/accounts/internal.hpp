// Helpers shared by the account operations (sdk/accounts/*.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asymkey/asymkey.hpp"
#include "common_models/models.hpp"
#include "exported_identity/exported_identity.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/accounts/records.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::accounts {

// Where an operation's key pair comes from: a caller's pair must be new on
// the device, and its refusal names it as the caller gave it.
enum class PairSource { Generated, PreGenerated, PreparedRenewal };

struct KeyPair {
  asymkey::PrivateKey EncryptionKey;
  asymkey::PrivateKey SigningKey;
  PairSource Source = PairSource::Generated;
  // A caller's pair is reserved for the operation while it runs
  // (reserveNewKeyPair); generated keys need no reservation.
  keysInFlight::Hold Reserved;
};

// The key pair of an operation: the pre-generated keys when given (usable,
// PreGeneratedKeys::Check, new here and brought in by no other running
// call, reserveNewKeyPair), else a pair of
// the instance's key size generated in parallel. Logs at trace
// "<operation>: Using pre-generated keys." or "<operation>: Generating keys...".
Result<KeyPair> chooseKeyPair(State& state, std::string_view operation,
                              const std::optional<PreGeneratedKeys>& preGenerated);

// A signed block naming the keys of `keys` for `deviceId`, signed by
// `signer` (the signing key of `signerDeviceId`): the chain's first block when
// `after` is null, else the block that follows `after`.
Result<sigchain::Block> keyBlock(std::string_view type, const KeyPair& keys, const std::string& deviceId,
                                 const std::string& signerDeviceId, std::chrono::nanoseconds expireAfter,
                                 const asymkey::PrivateKey& signer, const sigchain::Block* after);

// The connector a server answer added, as the connectors store keeps it.
// The owner and the connector ids must be UUIDs ("INVALID_UUID").
Result<common_models::Connector> connectorFromAnswer(const apiConnectorData& added);

// The exported-identity document of the current device (no new keys).
exported_identity::ExportedIdentity identityOf(const currentDevice& device);

// Settles what earlier calls left pending against the own chain fetched from
// the server: a renewal's keys are made current when the chain holds them,
// dropped when it holds the current ones; a sub-identity the chain does not
// hold is dropped (one it holds stays, for CreateSubIdentity to hand back).
// Nothing pending: no request. The caller holds the current-device lock
// shared and the own id's lock. "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND" when the
// chain holds neither the current nor the pending keys of this device. A
// failed write of what was settled is logged under `operation`, not
// returned: the stored state is an earlier one that a later call settles
// again.
Status settlePending(State& state, const std::string& ownId, std::string_view operation);
// Installs `device` (memory, then database), locks its user id and runs
// updateCurrentDeviceUnlocked. `hold` is the current-device lock, held
// exclusively.
Status importAndUpdateDevice(State& state, const State::ExclusiveHold& hold, currentDevice device);
// Refreshes the own chain, then, in one change of the current device
// (State::storeCurrentDevice), settles what it left pending and takes the
// device's expiry from it; a failed write leaves the record as it was and is
// returned. The caller holds the current-device lock and the own user id's
// lock.
Status updateCurrentDeviceUnlocked(State& state);

}  // namespace morva::sdk::accounts
