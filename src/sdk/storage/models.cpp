/*
 * Defines the shared text buffer and the key lists through which the current device and a group
 * open wrapped keys.
 */
#include "sdk/storage/models.hpp"

namespace morva::sdk {

SharedText::SharedText(SecureString text) {
  // Uses the aliasing constructor: data_ points at the string's bytes but shares ownership of the
  // SecureString, which is freed when the last copy goes.
  auto owner = std::make_shared<const SecureString>(std::move(text));
  const char* data = owner->data();
  size_ = owner->size();
  data_ = std::shared_ptr<const char>(std::move(owner), data);
}

std::vector<asymkey::PrivateKey> currentDevice::getEncryptionKeys() const {
  std::vector<asymkey::PrivateKey> keys;
  keys.reserve(2 + OldEncryptionPrivateKeys.size());
  keys.push_back(EncryptionPrivateKey);
  // The current key always comes first; a pending key is added only when it is not empty.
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
