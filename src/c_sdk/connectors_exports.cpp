// The connector exports, their two records and two lists.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/record_lists.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/instance/state.hpp"

namespace morva::c_sdk {
namespace {

// A new record, every text copied (freed again if a copy fails half-way).
MorvaConnector* ToCConnector(const common_models::Connector& c) {
  // The record starts zeroed and owned by MorvaConnector_Free, so if a later ToCString throws, the
  // texts already copied are freed and the NULL ones are skipped; release() hands the record to
  // the caller only once all five are set.
  auto out = NewRecord(&MorvaConnector_Free);
  out->MorvaId = ToCString(c.MorvaId);
  out->Type = ToCString(c.Type);
  out->Value = ToCString(c.Value);
  out->Id = ToCString(c.Id);
  out->State = ToCString(c.State);
  return out.release();
}

// A registered list of new records (those made before a failure go with the
// unregistered list).
MorvaConnectorsArray* ToCConnectors(const std::vector<common_models::Connector>& connectors) {
  auto list = std::make_shared<ConnectorsArray>();
  for (const auto& c : connectors) list->Add(ToCConnector(c));
  // Registration comes after the loop, so a throw while building the records leaves no handle
  // behind.
  return Register<MorvaConnectorsArray>(list);
}

std::optional<utils::PreValidationToken> FromCToken(const MorvaPreValidationToken* token) {
  // A NULL token means no token at all; a NULL field inside a given token reads as an empty text.
  if (token == nullptr) return std::nullopt;
  return utils::PreValidationToken{.DomainValidationKeyId = FromCString(token->DomainValidationKeyId),
                                   .Nonce = FromCString(token->Nonce),
                                   .Token = FromCString(token->Token)};
}

// The frame of an export answering one connector.
template <class Op>
int ConnectorOut(MorvaSdk* handle, MorvaConnector** result, MorvaError** err, Op op) {
  // The instance is pinned for the call; if op fails, MORVA_ASSIGN_OR_RETURN returns before
  // *result is written, so the out-pointer is left as the caller set it.
  return CallOn(err, handle, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(common_models::Connector c, op(state));
    *result = ToCConnector(c);
    return Ok();
  });
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;
using c_sdk::FromCString;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaConnector_Free(MorvaConnector* connector) {
  // Handles a record built half-way too: its unset texts are NULL from the zeroed allocation, and
  // free ignores NULL.
  if (connector == nullptr) return;
  std::free(connector->MorvaId);
  std::free(connector->Type);
  std::free(connector->Value);
  std::free(connector->Id);
  std::free(connector->State);
  std::free(connector);
}

// NULL is a no-op; each text is freed before the record that holds it.
MORVA_EXPORT void MorvaPreValidationToken_Free(MorvaPreValidationToken* token) {
  if (token == nullptr) return;
  std::free(token->DomainValidationKeyId);
  std::free(token->Nonce);
  std::free(token->Token);
  std::free(token);
}

// ------------------------------------------------------------------ lists

MORVA_EXPORT MorvaConnectorTypeValueArray* MorvaConnectorTypeValueArray_New(void) {
  // The list is made outside any frame, so start-up is run here before the registry is used.
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaConnectorTypeValueArray>();
}

MORVA_EXPORT void MorvaConnectorTypeValueArray_Add(MorvaConnectorTypeValueArray* handle, const char* type,
                                                   const char* value) {
  // An unknown or NULL handle, or a throw, leaves the list unchanged with nothing reported; NULL
  // texts are stored as empty.
  c_sdk::UpdateOn(handle, [&](c_sdk::ConnectorTypeValueArray& list) {
    list.Add(sdk::ConnectorTypeValue{.Type = FromCString(type), .Value = FromCString(value)});
  });
}

MORVA_EXPORT void MorvaConnectorTypeValueArray_Get(MorvaConnectorTypeValueArray* handle, int index, char** type,
                                                   char** value) {
  // An unknown handle or a failed lookup gives an empty item, and then both outputs become NULL.
  const auto item = c_sdk::QueryOn(handle, std::optional<sdk::ConnectorTypeValue>(),
                                   [&](const c_sdk::ConnectorTypeValueArray& list) { return list.Get(index); });
  char* t = nullptr;
  char* v = nullptr;
  if (item) {
    // Both texts are copied before either out-pointer is written.
    try {
      t = c_sdk::ToCString(item->Type);
      v = c_sdk::ToCString(item->Value);
    } catch (...) {  // out of memory: nothing is handed out
      // If the Value copy throws, the Type copy is freed so neither is handed out; v is still NULL
      // because its assignment never ran.
      std::free(t);
      t = nullptr;
    }
  }
  // Each copy goes to its out-pointer when that is not NULL and is freed otherwise, so a caller
  // may ask for only one of the two.
  if (type != nullptr) *type = t; else std::free(t);
  if (value != nullptr) *value = v; else std::free(v);
}

MORVA_EXPORT int MorvaConnectorTypeValueArray_Size(MorvaConnectorTypeValueArray* handle) {
  // An unknown or NULL handle reads as size 0.
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::ConnectorTypeValueArray& list) { return list.Size(); });
}

// NULL and unknown handles are a no-op.
MORVA_EXPORT void MorvaConnectorTypeValueArray_Free(MorvaConnectorTypeValueArray* handle) { c_sdk::Release(handle); }

MORVA_EXPORT MorvaConnectorsArray* MorvaConnectorsArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaConnectorsArray>();
}

MORVA_EXPORT void MorvaConnectorsArray_Add(MorvaConnectorsArray* handle, MorvaConnector* connector) {
  c_sdk::AddRecord(handle, connector);
}

MORVA_EXPORT MorvaConnector* MorvaConnectorsArray_Get(MorvaConnectorsArray* handle, int index) {
  // The pointer stored in the list is returned, not a new copy; an unknown handle or an index Get
  // does not return gives NULL.
  return c_sdk::QueryOn(handle, static_cast<MorvaConnector*>(nullptr),
                        [&](const c_sdk::ConnectorsArray& list) { return list.Get(index).value_or(nullptr); });
}

MORVA_EXPORT int MorvaConnectorsArray_Size(MorvaConnectorsArray* handle) {
  // An unknown or NULL handle reads as size 0.
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::ConnectorsArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaConnectorsArray_Free(MorvaConnectorsArray* handle) {
  c_sdk::FreeRecordList(handle);
}

// ------------------------------------------------------------------ operations

MORVA_EXPORT int MorvaSdk_GetMorvaIdsFromConnectors(MorvaSdk* handle, MorvaConnectorTypeValueArray* connectors,
                                                    MorvaStringArray** result, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](sdk::State& state) -> Status {
    // A NULL list argument is read as an empty list of type/value pairs.
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::ConnectorTypeValue> asked, c_sdk::ItemsOf(connectors));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> ids, sdk::connectors::GetMorvaIdsFromConnectors(state, asked));
    auto list = std::make_shared<c_sdk::StringArray>();
    // The ids are moved into the list, and the list is registered only after all are added, so a
    // failure leaves no handle behind.
    for (auto& id : ids) list->Add(std::move(id));
    *result = c_sdk::Register<MorvaStringArray>(list);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_GetConnectorsFromMorvaId(MorvaSdk* handle, const char* userId, MorvaConnectorsArray** result,
                                                   MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](sdk::State& state) -> Status {
    // A NULL userId is passed on as an empty text.
    MORVA_ASSIGN_OR_RETURN(auto connectors, sdk::connectors::GetConnectorsFromMorvaId(state, FromCString(userId)));
    *result = c_sdk::ToCConnectors(connectors);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_AddConnector(MorvaSdk* handle, const char* value, const char* type,
                                       const MorvaPreValidationToken* preValidationToken, MorvaConnector** result,
                                       MorvaError** err) {
  return c_sdk::ConnectorOut(handle, result, err, [&](sdk::State& state) {
    // Value comes before type in both this export's arguments and the call; a NULL token becomes
    // no token.
    return sdk::connectors::AddConnector(state, FromCString(value), FromCString(type), c_sdk::FromCToken(preValidationToken));
  });
}

MORVA_EXPORT int MorvaSdk_ValidateConnector(MorvaSdk* handle, const char* connectorId, const char* challenge,
                                            MorvaConnector** result, MorvaError** err) {
  return c_sdk::ConnectorOut(handle, result, err, [&](sdk::State& state) {
    // NULL connectorId and challenge are passed on as empty texts.
    return sdk::connectors::ValidateConnector(state, FromCString(connectorId), FromCString(challenge));
  });
}

MORVA_EXPORT int MorvaSdk_RemoveConnector(MorvaSdk* handle, const char* connectorId, MorvaConnector** result,
                                          MorvaError** err) {
  return c_sdk::ConnectorOut(handle, result, err,
                             [&](sdk::State& state) { return sdk::connectors::RemoveConnector(state, FromCString(connectorId)); });
}

MORVA_EXPORT int MorvaSdk_ListConnectors(MorvaSdk* handle, MorvaConnectorsArray** result, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto connectors, sdk::connectors::ListConnectors(state));
    *result = c_sdk::ToCConnectors(connectors);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveConnector(MorvaSdk* handle, const char* connectorId, MorvaConnector** result,
                                            MorvaError** err) {
  return c_sdk::ConnectorOut(handle, result, err, [&](sdk::State& state) {
    return sdk::connectors::RetrieveConnector(state, FromCString(connectorId));
  });
}
