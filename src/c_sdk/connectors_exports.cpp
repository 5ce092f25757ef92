// The connector exports, their two records and two lists.
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_exports.hpp"
#include "c_sdk/lists.hpp"
#include "sdk/connectors/connectors.hpp"

namespace morva::c_sdk {
namespace {

struct ConnectorTypeValueArray : ListOf<sdk::ConnectorTypeValue> {};

// Owns its records: they go with the list, once no export pins it any more.
struct ConnectorsArray : ListOf<MorvaConnector*> {
  ConnectorsArray() = default;
  ConnectorsArray(const ConnectorsArray&) = delete;
  ConnectorsArray& operator=(const ConnectorsArray&) = delete;
  ~ConnectorsArray() {
    for (MorvaConnector* c : Items()) MorvaConnector_Free(c);
  }
};

RefMap<ConnectorTypeValueArray>& typeValueLists() {
  static auto* map = new RefMap<ConnectorTypeValueArray>("MorvaConnectorTypeValueArray");  // never freed
  return *map;
}
RefMap<ConnectorsArray>& connectorLists() {
  static auto* map = new RefMap<ConnectorsArray>("MorvaConnectorsArray");
  return *map;
}

template <class Object, class Handle>
std::shared_ptr<Object> pin(RefMap<Object>& map, Handle* handle) {
  if (handle == nullptr) return nullptr;
  return map.Load(handle);
}

// Registers a new list and hands out its handle, the list's address.
template <class Handle, class Object>
Handle* registered(RefMap<Object>& map, std::shared_ptr<Object> list) {
  map.Store(list);
  return reinterpret_cast<Handle*>(list.get());
}

// A new record; every text copied. Throws std::bad_alloc (the frame turns it
// into an error) without leaking what was already copied.
MorvaConnector* toC(const common_models::Connector& c) {
  auto* out = static_cast<MorvaConnector*>(std::calloc(1, sizeof(MorvaConnector)));
  if (out == nullptr) throw std::bad_alloc();
  try {
    out->MorvaId = ToCString(c.MorvaId);
    out->Type = ToCString(c.Type);
    out->Value = ToCString(c.Value);
    out->Id = ToCString(c.Id);
    out->State = ToCString(c.State);
  } catch (...) {
    MorvaConnector_Free(out);
    throw;
  }
  return out;
}

// A registered list of new records (those made before an allocation failure
// go with the unregistered list).
MorvaConnectorsArray* toC(const std::vector<common_models::Connector>& connectors) {
  auto list = std::make_shared<ConnectorsArray>();
  for (const auto& c : connectors) list->Add(toC(c));
  return registered<MorvaConnectorsArray>(connectorLists(), std::move(list));
}

Result<std::vector<sdk::ConnectorTypeValue>> typeValues(MorvaConnectorTypeValueArray* handle) {
  if (handle == nullptr) return std::vector<sdk::ConnectorTypeValue>{};
  MORVA_ASSIGN_OR_RETURN(auto list, typeValueLists().Pin(handle));
  return list->Items();
}

// Runs `body(state)` in the frame with the instance pinned.
template <class F>
int withSdk(MorvaSdk* handle, MorvaError** err, F&& body) {
  return CallOn(err, morvaSdkRefMap(), FromHandle(handle), std::forward<F>(body));
}

// One connector out of an operation, written to *result on success.
int connectorOut(MorvaSdk* handle, MorvaConnector** result, MorvaError** err,
                 const std::function<Result<common_models::Connector>(sdk::State&)>& op) {
  return withSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(common_models::Connector c, op(state));
    *result = toC(c);
    return Ok();
  });
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;
using c_sdk::FromCString;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaConnector_Free(MorvaConnector* connector) {
  if (connector == nullptr) return;
  std::free(connector->MorvaId);
  std::free(connector->Type);
  std::free(connector->Value);
  std::free(connector->Id);
  std::free(connector->State);
  std::free(connector);
}

MORVA_EXPORT void MorvaPreValidationToken_Free(MorvaPreValidationToken* token) {
  if (token == nullptr) return;
  std::free(token->DomainValidationKeyId);
  std::free(token->Nonce);
  std::free(token->Token);
  std::free(token);
}

// ------------------------------------------------------------------ lists

MORVA_EXPORT MorvaConnectorTypeValueArray* MorvaConnectorTypeValueArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::registered<MorvaConnectorTypeValueArray>(c_sdk::typeValueLists(),
                                                         std::make_shared<c_sdk::ConnectorTypeValueArray>());
}

MORVA_EXPORT void MorvaConnectorTypeValueArray_Add(MorvaConnectorTypeValueArray* handle, const char* type,
                                                   const char* value) {
  if (auto list = c_sdk::pin(c_sdk::typeValueLists(), handle))
    list->Add(sdk::ConnectorTypeValue{.Type = FromCString(type), .Value = FromCString(value)});
}

MORVA_EXPORT void MorvaConnectorTypeValueArray_Get(MorvaConnectorTypeValueArray* handle, int index, char** type,
                                                   char** value) {
  std::optional<sdk::ConnectorTypeValue> item;
  if (auto list = c_sdk::pin(c_sdk::typeValueLists(), handle)) item = list->Get(index);
  if (type != nullptr) *type = item ? c_sdk::ToCString(item->Type) : nullptr;
  if (value != nullptr) *value = item ? c_sdk::ToCString(item->Value) : nullptr;
}

MORVA_EXPORT int MorvaConnectorTypeValueArray_Size(MorvaConnectorTypeValueArray* handle) {
  auto list = c_sdk::pin(c_sdk::typeValueLists(), handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaConnectorTypeValueArray_Free(MorvaConnectorTypeValueArray* handle) {
  c_sdk::Release(c_sdk::typeValueLists(), handle);
}

MORVA_EXPORT MorvaConnectorsArray* MorvaConnectorsArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::registered<MorvaConnectorsArray>(c_sdk::connectorLists(), std::make_shared<c_sdk::ConnectorsArray>());
}

MORVA_EXPORT void MorvaConnectorsArray_Add(MorvaConnectorsArray* handle, MorvaConnector* connector) {
  if (auto list = c_sdk::pin(c_sdk::connectorLists(), handle)) list->Add(connector);
}

MORVA_EXPORT MorvaConnector* MorvaConnectorsArray_Get(MorvaConnectorsArray* handle, int index) {
  auto list = c_sdk::pin(c_sdk::connectorLists(), handle);
  if (!list) return nullptr;
  return list->Get(index).value_or(nullptr);
}

MORVA_EXPORT int MorvaConnectorsArray_Size(MorvaConnectorsArray* handle) {
  auto list = c_sdk::pin(c_sdk::connectorLists(), handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaConnectorsArray_Free(MorvaConnectorsArray* handle) {
  c_sdk::Release(c_sdk::connectorLists(), handle);
}

// ------------------------------------------------------------------ operations

MORVA_EXPORT int MorvaSdk_GetMorvaIdsFromConnectors(MorvaSdk* handle, MorvaConnectorTypeValueArray* connectors,
                                                    MorvaStringArray** result, MorvaError** err) {
  return c_sdk::withSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::ConnectorTypeValue> asked, c_sdk::typeValues(connectors));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> ids, sdk::GetMorvaIdsFromConnectors(state, asked));
    auto list = std::make_shared<c_sdk::StringArray>();
    for (auto& id : ids) list->Add(std::move(id));
    *result = c_sdk::registered<MorvaStringArray>(c_sdk::morvaStringArrayRefMap(), std::move(list));
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_GetConnectorsFromMorvaId(MorvaSdk* handle, const char* userId, MorvaConnectorsArray** result,
                                                   MorvaError** err) {
  return c_sdk::withSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto connectors, sdk::GetConnectorsFromMorvaId(state, FromCString(userId)));
    *result = c_sdk::toC(connectors);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_AddConnector(MorvaSdk* handle, const char* value, const char* type,
                                       const MorvaPreValidationToken* preValidationToken, MorvaConnector** result,
                                       MorvaError** err) {
  return c_sdk::connectorOut(handle, result, err, [&](sdk::State& state) {
    std::optional<utils::PreValidationToken> token;
    if (preValidationToken != nullptr) {
      token = utils::PreValidationToken{.DomainValidationKeyId = FromCString(preValidationToken->DomainValidationKeyId),
                                        .Nonce = FromCString(preValidationToken->Nonce),
                                        .Token = FromCString(preValidationToken->Token)};
    }
    return sdk::AddConnector(state, FromCString(value), FromCString(type), token);
  });
}

MORVA_EXPORT int MorvaSdk_ValidateConnector(MorvaSdk* handle, const char* connectorId, const char* challenge,
                                            MorvaConnector** result, MorvaError** err) {
  return c_sdk::connectorOut(handle, result, err, [&](sdk::State& state) {
    return sdk::ValidateConnector(state, FromCString(connectorId), FromCString(challenge));
  });
}

MORVA_EXPORT int MorvaSdk_RemoveConnector(MorvaSdk* handle, const char* connectorId, MorvaConnector** result,
                                          MorvaError** err) {
  return c_sdk::connectorOut(handle, result, err,
                             [&](sdk::State& state) { return sdk::RemoveConnector(state, FromCString(connectorId)); });
}

MORVA_EXPORT int MorvaSdk_ListConnectors(MorvaSdk* handle, MorvaConnectorsArray** result, MorvaError** err) {
  return c_sdk::withSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto connectors, sdk::ListConnectors(state));
    *result = c_sdk::toC(connectors);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveConnector(MorvaSdk* handle, const char* connectorId, MorvaConnector** result,
                                            MorvaError** err) {
  return c_sdk::connectorOut(handle, result, err, [&](sdk::State& state) {
    return sdk::RetrieveConnector(state, FromCString(connectorId));
  });
}
