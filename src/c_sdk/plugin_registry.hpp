// The registries of the backup plugins handed to C, until their _Free. A
// handle is a token of its registry (registry.hpp).
#pragma once

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "vesk_password/vesk_password.hpp"
#include "vesk_tmr/vesk_tmr.hpp"

namespace morva::c_sdk {

RefMap<vesk_password::PluginPassword>& MorvaVeskPasswordPluginRefMap();
RefMap<vesk_tmr::PluginTMR>& MorvaVeskTMRPluginRefMap();

MORVA_C_HANDLE(MorvaVeskPasswordPlugin, vesk_password::PluginPassword, MorvaVeskPasswordPluginRefMap);
MORVA_C_HANDLE(MorvaVeskTMRPlugin, vesk_tmr::PluginTMR, MorvaVeskTMRPluginRefMap);

}  // namespace morva::c_sdk
