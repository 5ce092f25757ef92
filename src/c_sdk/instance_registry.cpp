#include "c_sdk/instance_registry.hpp"

#include "sdk/common/errors.hpp"

namespace morva::c_sdk {

RefMap<sdk::State>& morvaSdkRefMap() {
  // Lives until the process ends.
  static auto* map = new RefMap<sdk::State>("MorvaSdk", []() -> Error { return sdk::ErrorSdkClosed; });
  return *map;
}

}  // namespace morva::c_sdk
