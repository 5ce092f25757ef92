// Whether a key pair that enters from outside is new on this device.
//
// A pair the caller hands in (pre-generated for an account, a renewal, a
// sub-identity or a group; the new keys of a prepared renewal) becomes keys
// that others seal for: a group's private keys are sealed for every member's
// devices, a renewal's keys replace the device's. A pair this device already
// holds for something else would hand that something's secrets to whoever
// gets the new keys (a group made with the device's own keys gives its
// members the device's private keys), or renew nothing while reporting a
// renewal. Such a pair is refused before anything is sent. A key is its
// modulus (whoever holds the private half of a pair with the same modulus
// and another exponent can factor it): the hashes of the moduli are
// compared, each kept by its key once made, so the walk costs one
// comparison per held key.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/stores.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// Where this device already holds the public key of `encryption` or of
// `signing`, said as "the <label> signing key is this device's current
// signing key": the current device's current, pending and old keys, the
// keys of its pending sub-identities and of the own contact's devices, the
// current and old keys of every stored group, and the keys of every pending
// group entry: a creation or a renewal whose outcome is not known yet (the
// server may hold the pair sealed for that group's members). Also when the
// two are one key. None when both are new here. `ownEntry` (a
// pendingEntryKey, sdk/storage/pending_keys.hpp) names the pending entry of
// the call being retried, whose pair is that call's own.
std::optional<std::string> heldKeyPair(const storage& stores, const asymkey::PublicKey& encryption,
                                       const asymkey::PublicKey& signing, std::string_view label,
                                       std::string_view ownEntry = {});

// heldKeyPair for a caller's pre-generated pair: "NOT_UNIQUE" with its
// reason, else Ok.
Status checkNewKeyPair(const storage& stores, const asymkey::PublicKey& encryption,
                       const asymkey::PublicKey& signing, std::string_view ownEntry = {});

// The caller's pairs that operations running on one instance are bringing
// in, by their keys' modulus hashes, from the check that found them new until
// the operation ends (its keys are stored, or it failed). What the stores
// hold says nothing of a pair another call is using right now: two calls
// handed one pair at once (two group creations, a group creation and a
// renewal) would both find it new, and both use it. A group call also
// reserves the pair of the pending group entry it writes or repeats (a
// creation's generated pair included): while it runs, that entry is its
// own (runningCallHolds, sdk/storage/pending_keys.hpp).
class keysInFlight {
 public:
  keysInFlight() = default;
  keysInFlight(const keysInFlight&) = delete;
  keysInFlight& operator=(const keysInFlight&) = delete;

  // What one operation reserved; released when it is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

    // Whether this hold reserved `key` (by its modulus).
    bool covers(const asymkey::PublicKey& key) const;

   private:
    friend class keysInFlight;
    void release();
    keysInFlight* owner_ = nullptr;
    std::vector<std::string> hashes_;
  };

  // Both keys reserved for the caller, or "NOT_UNIQUE" when a running
  // operation brings one of them in ("the <label> signing key is brought in
  // by another call running on this instance").
  Result<Hold> reserve(const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing,
                       std::string_view label);
  // Whether a running operation brings in `key` (by its modulus).
  bool brings(const asymkey::PublicKey& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> hashes_;
};

// A caller's pair reserved in `flying` for the caller's run, then checked
// against what the device holds (heldKeyPair): the pair is new here and no
// other call brings it in until the hold goes.
// "NOT_UNIQUE" with the reason as its details otherwise; `label` names the
// pair in it ("pre-generated", "new" for a prepared renewal's).
Result<keysInFlight::Hold> reserveNewKeyPair(const storage& stores, keysInFlight& flying,
                                             const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing,
                                             std::string_view label = "pre-generated");

}  // namespace morva::sdk
