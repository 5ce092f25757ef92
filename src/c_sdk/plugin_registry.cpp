/*
 * Gives each backup plugin type its own registry, built on first use and never deleted, so plugin
 * handles can be looked up until the process exits.
 */
#include "c_sdk/plugin_registry.hpp"

namespace morva::c_sdk {

RefMap<vesk_password::PluginPassword>& MorvaVeskPasswordPluginRefMap() {
  static auto* map = new RefMap<vesk_password::PluginPassword>("MorvaVeskPasswordPlugin");  // lives until exit
  return *map;
}

RefMap<vesk_tmr::PluginTMR>& MorvaVeskTMRPluginRefMap() {
  static auto* map = new RefMap<vesk_tmr::PluginTMR>("MorvaVeskTMRPlugin");  // lives until exit
  return *map;
}

}  // namespace morva::c_sdk
