// The list objects handed to C: strings, recipients with rights, sessions,
// two-man-rule recipients, action statuses, connectors, group temporary
// keys and devices missing keys. A handle is a token (registry.hpp) that its
// list type's registry (HandleTraits below) maps to the list object, which it
// keeps alive until its _Free. Every list has its own lock, so Add and Get
// may meet on one list.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/api/api_connectors.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

template <class T>
class ListOf {
 public:
  using Item = T;
  void Add(T value) {
    std::lock_guard guard(mu_);
    items_.push_back(std::move(value));
  }
  // A copy of the element, none when out of range.
  std::optional<T> Get(int index) const {
    std::lock_guard guard(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return std::nullopt;
    return items_[static_cast<std::size_t>(index)];
  }
  int Size() const {
    std::lock_guard guard(mu_);
    return static_cast<int>(items_.size());
  }
  std::vector<T> Items() const {
    std::lock_guard guard(mu_);
    return items_;
  }

 protected:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

struct StringArray : ListOf<std::string> {};
struct RecipientsWithRightsArray : ListOf<sdk::RecipientWithRights> {};
struct EncryptionSessionArray : ListOf<std::shared_ptr<sdk::EncryptionSession>> {};
struct TmrRecipientsWithRightsArray : ListOf<sdk::TmrRecipientWithRights> {};

// A list of C records, which it owns: Get lends a record, the list's _Free
// frees them all (with `FreeRecord`, the record's own _Free).
template <class R, void (*FreeRecord)(R*)>
class RecordList : public ListOf<R*> {
 public:
  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  ~RecordList() {
    for (R* r : this->items_) FreeRecord(r);
  }
  // Frees a record the list was handed but could not take (a record list's
  // Add on a released handle): the caller gave it up.
  static void Discard(R* record) { FreeRecord(record); }
  // Empties the list and hands its records over.
  std::vector<R*> Take() {
    std::lock_guard guard(this->mu_);
    return std::exchange(this->items_, {});
  }
  // Empties the list and frees its records, in list order: a list's _Free.
  // Frees them now even while another thread still pins the list (its Get
  // answers from an empty list).
  void FreeAll() {
    for (R* r : Take()) FreeRecord(r);
  }
};

struct ActionStatusArray : RecordList<MorvaActionStatus, &MorvaActionStatus_Free> {};
// ---- connectors
struct ConnectorTypeValueArray : ListOf<sdk::ConnectorTypeValue> {};
struct ConnectorsArray : RecordList<MorvaConnector, &MorvaConnector_Free> {};
// ---- groups
struct GroupTMRTemporaryKeysArray : RecordList<MorvaGroupTMRTemporaryKey, &MorvaGroupTMRTemporaryKey_Free> {};
// ---- re-encryption
struct DeviceMissingKeysArray : RecordList<MorvaDeviceMissingKeys, &MorvaDeviceMissingKeys_Free> {};

RefMap<StringArray>& morvaStringArrayRefMap();
RefMap<RecipientsWithRightsArray>& morvaRecipientsWithRightsArrayRefMap();
RefMap<EncryptionSessionArray>& morvaEncryptionSessionArrayRefMap();
RefMap<TmrRecipientsWithRightsArray>& morvaTmrRecipientsWithRightsArrayRefMap();
RefMap<ActionStatusArray>& morvaActionStatusArrayRefMap();
RefMap<ConnectorTypeValueArray>& morvaConnectorTypeValueArrayRefMap();
RefMap<ConnectorsArray>& morvaConnectorsArrayRefMap();
RefMap<GroupTMRTemporaryKeysArray>& morvaGroupTMRTemporaryKeysArrayRefMap();
RefMap<DeviceMissingKeysArray>& morvaDeviceMissingKeysArrayRefMap();

MORVA_C_HANDLE(MorvaStringArray, StringArray, morvaStringArrayRefMap);
MORVA_C_HANDLE(MorvaRecipientsWithRightsArray, RecipientsWithRightsArray, morvaRecipientsWithRightsArrayRefMap);
MORVA_C_HANDLE(MorvaEncryptionSessionArray, EncryptionSessionArray, morvaEncryptionSessionArrayRefMap);
MORVA_C_HANDLE(MorvaTmrRecipientsWithRightsArray, TmrRecipientsWithRightsArray,
                    morvaTmrRecipientsWithRightsArrayRefMap);
MORVA_C_HANDLE(MorvaActionStatusArray, ActionStatusArray, morvaActionStatusArrayRefMap);
MORVA_C_HANDLE(MorvaConnectorTypeValueArray, ConnectorTypeValueArray, morvaConnectorTypeValueArrayRefMap);
MORVA_C_HANDLE(MorvaConnectorsArray, ConnectorsArray, morvaConnectorsArrayRefMap);
MORVA_C_HANDLE(MorvaGroupTMRTemporaryKeysArray, GroupTMRTemporaryKeysArray, morvaGroupTMRTemporaryKeysArrayRefMap);
MORVA_C_HANDLE(MorvaDeviceMissingKeysArray, DeviceMissingKeysArray, morvaDeviceMissingKeysArrayRefMap);

// The elements of a list argument: NULL is an empty list; a handle that is
// not registered (never handed out, or released) is refused.
template <class Handle>
auto ItemsOf(const Handle* handle) -> Result<std::vector<typename ObjectOf<Handle>::Item>> {
  if (handle == nullptr) return std::vector<typename ObjectOf<Handle>::Item>{};
  MORVA_ASSIGN_OR_RETURN(auto list, Pin(handle));
  return list->Items();
}
inline Result<std::vector<std::string>> StringArrayItems(MorvaStringArray* list) { return ItemsOf(list); }
inline Result<std::vector<sdk::RecipientWithRights>> RecipientsItems(MorvaRecipientsWithRightsArray* list) {
  return ItemsOf(list);
}

// Registers a new list of the handle's type and returns its handle.
template <class Handle>
Handle* NewList() {
  return Register<Handle>(std::make_shared<ObjectOf<Handle>>());
}

// Registers a new session list holding `sessions` and returns its handle.
MorvaEncryptionSessionArray* NewSessionArray(std::vector<std::shared_ptr<sdk::EncryptionSession>> sessions);

}  // namespace morva::c_sdk
