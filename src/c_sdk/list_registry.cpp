/*
 * Holds the per-type registries that map C list handles to their list objects, plus a helper that
 * builds a registered session list. Each accessor returns the same map on every call, and that map
 * is created on first use and never destroyed.
 */
#include "c_sdk/list_registry.hpp"

namespace morva::c_sdk {

namespace {
// A list registry living until the process ends (a late release still finds it).
template <class T>
RefMap<T>& processRegistry(const char* kind) {
  // There is one static per list type. The kind name given on the first call names the map, and
  // C++ makes this first initialization thread-safe.
  static auto* map = new RefMap<T>(kind);
  return *map;
}
}  // namespace

RefMap<StringArray>& morvaStringArrayRefMap() { return processRegistry<StringArray>("MorvaStringArray"); }
RefMap<RecipientsWithRightsArray>& morvaRecipientsWithRightsArrayRefMap() {
  return processRegistry<RecipientsWithRightsArray>("MorvaRecipientsWithRightsArray");
}
RefMap<EncryptionSessionArray>& morvaEncryptionSessionArrayRefMap() {
  return processRegistry<EncryptionSessionArray>("MorvaEncryptionSessionArray");
}
RefMap<TmrRecipientsWithRightsArray>& morvaTmrRecipientsWithRightsArrayRefMap() {
  return processRegistry<TmrRecipientsWithRightsArray>("MorvaTmrRecipientsWithRightsArray");
}
RefMap<ActionStatusArray>& morvaActionStatusArrayRefMap() {
  return processRegistry<ActionStatusArray>("MorvaActionStatusArray");
}

RefMap<ConnectorTypeValueArray>& morvaConnectorTypeValueArrayRefMap() {
  return processRegistry<ConnectorTypeValueArray>("MorvaConnectorTypeValueArray");
}
RefMap<ConnectorsArray>& morvaConnectorsArrayRefMap() {
  return processRegistry<ConnectorsArray>("MorvaConnectorsArray");
}
RefMap<GroupTMRTemporaryKeysArray>& morvaGroupTMRTemporaryKeysArrayRefMap() {
  return processRegistry<GroupTMRTemporaryKeysArray>("MorvaGroupTMRTemporaryKeysArray");
}

MorvaEncryptionSessionArray* NewSessionArray(std::vector<std::shared_ptr<sdk::EncryptionSession>> sessions) {
  auto list = std::make_shared<EncryptionSessionArray>();
  // The sessions are moved in, in their given order, before the list is registered.
  for (auto& s : sessions) list->Add(std::move(s));
  return Register<MorvaEncryptionSessionArray>(list);
}

}  // namespace morva::c_sdk
