#include "c_sdk/session_registry.hpp"

namespace morva::c_sdk {

RefMap<sdk::EncryptionSession>& morvaEncryptionSessionRefMap() {
  static auto* map = new RefMap<sdk::EncryptionSession>("MorvaEncryptionSession");  // lives until the process ends
  return *map;
}

}  // namespace morva::c_sdk
