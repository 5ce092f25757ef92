// The registry of SDK instances handed out by MorvaSdk_Initialize, until
// MorvaSdk_Close succeeds. A MorvaSdk handle is a token of this registry
// (registry.hpp); one it does not hold (closed, never handed out, NULL) is
// "SDK_CLOSED" from every export.
#pragma once

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/instance/state.hpp"

namespace morva::c_sdk {

RefMap<sdk::State>& morvaSdkRefMap();

MORVA_C_HANDLE(MorvaSdk, sdk::State, morvaSdkRefMap);

// The instance behind a handle, pinned ("SDK_CLOSED" when not registered).
inline Result<std::shared_ptr<sdk::State>> PinSdk(MorvaSdk* handle) { return Pin(handle); }

}  // namespace morva::c_sdk
