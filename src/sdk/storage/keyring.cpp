/*
 * Checks a contact's stored device list against the keys its validated chain proves. The check
 * runs both ways: each listed device must match an unrevoked chain key, and each unrevoked chain
 * key must be listed.
 */
#include "sdk/storage/keyring.hpp"

#include <string_view>
#include <unordered_set>

#include "sdk/common/errors.hpp"

namespace morva::sdk {

Status checkKeyringMatchesSigChain(const sigchain::CheckSigchainTransactionsResult& result,
                                   const std::vector<device>& devices) {
  // Views into the devices' own ids, valid while `devices` lives.
  std::unordered_set<std::string_view> listed;
  listed.reserve(devices.size());
  for (const auto& d : devices) {
    auto it = result.KnownKeys.find(d.Id);
    if (it == result.KnownKeys.end()) return Fail(ErrorSigchainIntegritySigchainMissingDevice);
    const sigchain::Key& key = it->second;
    if (key.Revoked) return Fail(ErrorSigchainIntegrityDeviceRevoked);
    if (d.EncryptionKey.GetHash() != key.EncryptionKeyHash) return Fail(ErrorSigchainIntegrityEncryptionKeyHash);
    if (d.SigningKey.GetHash() != key.SigningKeyHash) return Fail(ErrorSigchainIntegritySigningKeyHash);
    listed.insert(d.Id);
  }
  // Revoked chain keys may be missing from the list.
  for (const auto& [id, key] : result.KnownKeys) {
    if (!key.Revoked && !listed.contains(id)) return Fail(ErrorSigchainIntegrityDbMissingDevice);
  }
  return Ok();
}

}  // namespace morva::sdk
