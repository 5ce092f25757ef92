// The exports of a list that owns C records (list_registry.hpp's
// RecordList): each record list's New, Add, Get, Size and Free are these.
#pragma once

#include "c_sdk/frame.hpp"
#include "c_sdk/list_registry.hpp"

namespace morva::c_sdk {

template <class Handle>
Handle* NewRecordList() noexcept {
  EnsureStarted();
  return NewList<Handle>();
}

// Takes the record over; a NULL record is not added. A list that is unknown
// (released, never handed out) or cannot grow frees the record: the caller
// gave it up with the call and cannot free it itself.
template <class Handle, class R>
void AddRecord(Handle* handle, R* record) noexcept {
  if (record == nullptr) return;
  bool taken = false;
  UpdateOn(handle, [&](ObjectOf<Handle>& list) {
    list.Add(record);
    taken = true;
  });
  if (!taken) ObjectOf<Handle>::Discard(record);
}

// The stored record, NULL out of range or for an unknown list.
template <class Handle, class R = typename ObjectOf<Handle>::Item>
R GetRecord(Handle* handle, int index) noexcept {
  return QueryOn(handle, static_cast<R>(nullptr),
                 [&](const ObjectOf<Handle>& list) { return list.Get(index).value_or(nullptr); });
}

template <class Handle>
int RecordListSize(Handle* handle) noexcept {
  return QueryOn(handle, 0, [](const ObjectOf<Handle>& list) { return list.Size(); });
}

// The records go with the list (RecordList::FreeAll).
template <class Handle>
void FreeRecordList(Handle* handle) noexcept {
  if (auto list = RegistryOf<Handle>().Load(handle)) list->FreeAll();
  Release(handle);
}

}  // namespace morva::c_sdk
