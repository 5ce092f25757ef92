#include "sdk/storage/models.hpp"

namespace morva::sdk {

std::vector<asymkey::PrivateKey> currentDevice::getEncryptionKeys() const {
  std::vector<asymkey::PrivateKey> keys;
  keys.reserve(2 + OldEncryptionPrivateKeys.size());
  keys.push_back(EncryptionPrivateKey);
  if (!PendingEncryptionPrivateKey.IsEmpty()) keys.push_back(PendingEncryptionPrivateKey);
  keys.insert(keys.end(), OldEncryptionPrivateKeys.begin(), OldEncryptionPrivateKeys.end());
  return keys;
}

std::vector<asymkey::PrivateKey> group::getEncryptionKeys() const {
  std::vector<asymkey::PrivateKey> keys;
  keys.reserve(1 + OldKeys.size());
  keys.push_back(CurrentKey.EncryptionPrivateKey);
  for (const auto& k : OldKeys) keys.push_back(k.EncryptionPrivateKey);
  return keys;
}

}  // namespace morva::sdk
