// The account operations of an SDK instance: account creation, key renewal,
// sub-identities, identity import/export, device update, JWT push and
// heartbeat (src/sdk/accounts/). Records in records.hpp.
//
// Each public operation takes the current-device lock once: exclusively for
// CreateAccount and ImportIdentity, shared for the others. RenewKeys,
// CreateSubIdentity and UpdateCurrentDevice also hold the own user id's lock
// in contactsLockGroup, and read the current device only once that lock is
// held.
//
// A pre-generated key pair (and a prepared renewal's new pair) must be
// usable (PreGeneratedKeys::Check) and new on this device: two keys, neither
// of which the device holds (checkNewKeyPair, sdk/storage/held_keys.hpp: its
// current, pending and old keys, its sub-identities', the own contact's
// devices', every stored or pending group's). Otherwise the operation fails
// before anything is sent: "NOT_UNIQUE" naming the key and its holder, for a
// prepared renewal "PRE_RENEWAL_WRONG_CURRENT_KEY" with that reason. RenewKeys
// and CreateSubIdentity check again once the own contact is refreshed:
// another device of the account may have renewed to the pair since this one
// cached its keys. Keys made for the very step a call repeats are its own,
// not a reuse (see RenewKeys and CreateSubIdentity).
#pragma once

#include <optional>
#include <string_view>

#include "sdk/accounts/records.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/models.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::accounts {

// Creates the user and its first device on the server, writes the first
// chain block, logs in and installs the device. "SDK_CLOSED",
// "REQUIRE_NO_ACCOUNT", "INVALID_JWT" before anything is sent.
Result<AccountInfo> CreateAccount(State& state, const CreateAccountOptions& options);
// The current account; none without one. Makes no state check.
std::optional<AccountInfo> GetCurrentAccountInfo(State& state);
// A prepared renewal: the current identity plus a new key pair, as the
// exported-identity document. Nothing is sent or stored.
Result<SecureBytes> PrepareRenew(State& state, const std::optional<sdk::PreGeneratedKeys>& preGeneratedKeys);
// Replaces the current device's key pairs by a new generation recorded in
// the chain; the old private keys are kept. A renewal an earlier call left
// pending is settled first; when the keys asked for are that renewal's and
// the server applied it, the call succeeds without renewing again.
Status RenewKeys(State& state, RenewKeysOptions options);
// Adds a device to the user; its identity is handed back, not kept. A
// device an earlier call left waiting under the same name (and, when keys are
// given, made with them) is handed back before any key is checked or made.
Result<CreateSubIdentityResponse> CreateSubIdentity(State& state, const CreateSubIdentityOptions& options);
// Installs an exported identity (plain, or a prepared renewal) on an
// instance without an account and checks it against the server's chain.
Status ImportIdentity(State& state, ByteView identity);
// The current device's identity as an exported-identity document.
Result<SecureBytes> ExportIdentity(State& state);
// Refreshes the own chain and takes the current device's expiry from it.
Status UpdateCurrentDevice(State& state);
Status PushJWT(State& state, std::string_view jwt);
Status Heartbeat(State& state);

}  // namespace morva::sdk::accounts
