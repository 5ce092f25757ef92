/*
 * Opens wrapped keys with a holder's private keys, and fetches the session key wrapped for this
 * device alone. retrieveMessageKeyDirectOnly sends the request through autoLogin with both lookups
 * off. It checks that the answer is one non-group token addressed to the current device, then
 * passes it to decryptMessageKey, which tries the device's encryption keys.
 */
#include "sdk/keys/keys.hpp"
#include "sdk/keys/unwrap.hpp"

#include <optional>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {

Result<symmetric_key::SymKey> keys::decryptMessageKey(const tokenRetrieved& token, const privateDevice& holder) {
  const std::vector<asymkey::PrivateKey> keys = holder.getEncryptionKeys();
  // S64 text is turned into standard base64 first; a malformed token fails here, before any key is
  // tried.
  MORVA_ASSIGN_OR_RETURN(Bytes wrapped, utils::Base64Decode(utils::S64toB64(token.Token)));

  std::optional<SecureBytes> plain;
  if (!token.CreatedForKeyHash.empty()) {
    for (const auto& key : keys) {
      if (key.IsEmpty() || key.Public().GetHash() != token.CreatedForKeyHash) continue;
      // The matching key's decryption error is returned as it is, and no later key is tried.
      MORVA_ASSIGN_OR_RETURN(plain, key.Decrypt(wrapped));
      break;
    }
  } else {
    for (const auto& key : keys) {
      if (key.IsEmpty()) continue;
      // Without a hash, a key that cannot open the token is skipped silently.
      if (auto opened = key.Decrypt(wrapped)) {
        plain = std::move(*opened);
        break;
      }
    }
  }
  if (!plain) return Fail(ErrorSessionCannotDecryptEncMK);
  return symmetric_key::Decode(*plain);
}

Result<asymkey::PrivateKey> keys::decryptPrivateKey(const symmetric_key::SymKey& key, std::string_view text) {
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, utils::Base64Decode(text));
  MORVA_ASSIGN_OR_RETURN(SecureBytes der, key.DecryptSecure(ciphertext));
  return asymkey::PrivateKeyDecode(der);
}

Result<symmetric_key::SymKey> keys::retrieveMessageKeyDirectOnly(State& state, const std::string& messageId) {
  auto retrieve = autoLogin(state, [&state](const retrieveMessageRequest& r) { return state.apiClient().retrieveMessage(r); });
  MORVA_ASSIGN_OR_RETURN(retrieveMessageResponse answer,
                         retrieve(retrieveMessageRequest{.Id = messageId, .LookupProxyKey = false,
                                                         .LookupGroupKey = false}));
  if (!answer.GroupId.empty()) return Fail(ErrorGroupsUnexpectedGroupMessage);
  // Exactly one token must come back; zero or several fail.
  if (answer.Token.size() != 1) return Fail(ErrorGroupsRetrievedUnexpectedNumEncMK);
  const currentDevice device = state.store().currentDevice.get();
  if (answer.Token.front().KeyId != device.DeviceId) return Fail(ErrorGroupsUnexpectedDeviceId);
  return decryptMessageKey(answer.Token.front(), device);
}

}  // namespace morva::sdk
