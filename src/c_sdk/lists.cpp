// MorvaStringArray, MorvaRecipientsWithRightsArray and MorvaEncryptionSessionArray.
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/session_registry.hpp"

using namespace morva;

// ------------------------------------------------------------------ strings

MORVA_EXPORT MorvaStringArray* MorvaStringArray_New(void) {
  // Each `_New` in this file calls this before creating its list.
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaStringArray>();
}

MORVA_EXPORT void MorvaStringArray_Add(MorvaStringArray* handle, const char* text) {
  // The text is copied into a std::string, so the caller keeps its own buffer.
  c_sdk::UpdateOn(handle, [&](c_sdk::StringArray& list) { list.Add(c_sdk::FromCString(text)); });
}

MORVA_EXPORT char* MorvaStringArray_Get(MorvaStringArray* handle, int index) {
  // NULL serves both as `QueryOn`'s fallback answer and as the answer for an index out of range.
  return c_sdk::QueryOn(handle, static_cast<char*>(nullptr), [&](const c_sdk::StringArray& list) -> char* {
    auto item = list.Get(index);
    // A hit returns a fresh C copy, so later changes to the list do not affect it.
    return item ? c_sdk::ToCString(*item) : nullptr;
  });
}

MORVA_EXPORT int MorvaStringArray_Size(MorvaStringArray* handle) {
  // 0 is the fallback size.
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::StringArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaStringArray_Free(MorvaStringArray* handle) { c_sdk::Release(handle); }

// --------------------------------------------------------------- recipients

MORVA_EXPORT MorvaRecipientsWithRightsArray* MorvaRecipientsWithRightsArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaRecipientsWithRightsArray>();
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Add(MorvaRecipientsWithRightsArray* handle, const char* id,
                                                     int read, int forward, int revoke) {
  c_sdk::UpdateOn(handle, [&](c_sdk::RecipientsWithRightsArray& list) {
    // `RightsFromC` turns the three ints into the stored rights.
    list.Add(sdk::RecipientWithRights{c_sdk::FromCString(id), c_sdk::RightsFromC(read, forward, revoke)});
  });
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_AddWithDefaultRights(MorvaRecipientsWithRightsArray* handle,
                                                                      const char* id) {
  c_sdk::UpdateOn(handle, [&](c_sdk::RecipientsWithRightsArray& list) {
    // No rights are stored (nullopt), which the later `Get` reports the same way as an index out
    // of range.
    list.Add(sdk::RecipientWithRights{c_sdk::FromCString(id), std::nullopt});
  });
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Get(MorvaRecipientsWithRightsArray* handle, int index, char** id,
                                                     int* read, int* forward, int* revoke) {
  // The element is copied out under the list's lock, and the C string is built afterwards, outside
  // `QueryOn`.
  auto item = c_sdk::QueryOn(handle, std::optional<sdk::RecipientWithRights>(),
                             [&](const c_sdk::RecipientsWithRightsArray& list) { return list.Get(index); });
  char* text = nullptr;
  if (id != nullptr && item) {
    try {
      text = c_sdk::ToCString(item->Id);
    } catch (...) {
      item.reset();  // out of memory: answered as out of range
    }
  }
  // When `id` is non-NULL it is always written: with NULL when there is no item.
  if (id != nullptr) *id = text;
  // A missing item and default rights both reach `RightsToC` as nullopt, so the caller cannot tell
  // them apart through the rights.
  c_sdk::RightsToC(item ? item->Rights : std::nullopt, read, forward, revoke);
}

MORVA_EXPORT int MorvaRecipientsWithRightsArray_Size(MorvaRecipientsWithRightsArray* handle) {
  // 0 is the fallback size.
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::RecipientsWithRightsArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Free(MorvaRecipientsWithRightsArray* handle) {
  c_sdk::Release(handle);
}

// ----------------------------------------------------------------- sessions

MORVA_EXPORT MorvaEncryptionSessionArray* MorvaEncryptionSessionArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::NewList<MorvaEncryptionSessionArray>();
}

MORVA_EXPORT void MorvaEncryptionSessionArray_Add(MorvaEncryptionSessionArray* handle,
                                                  MorvaEncryptionSession* session) {
  c_sdk::UpdateOn(handle, [&](c_sdk::EncryptionSessionArray& list) {
    // A session handle that no longer pins is skipped without error, and the list stays unchanged.
    if (auto pinned = c_sdk::Pin(session)) list.Add(std::move(*pinned));
  });
}

MORVA_EXPORT MorvaEncryptionSession* MorvaEncryptionSessionArray_Get(MorvaEncryptionSessionArray* handle,
                                                                     int index) {
  return c_sdk::QueryOn(handle, static_cast<MorvaEncryptionSession*>(nullptr),
                        [&](const c_sdk::EncryptionSessionArray& list) -> MorvaEncryptionSession* {
                          auto item = list.Get(index);
                          // Each hit goes through `RegisterSession`, so the returned handle comes
                          // from the session registry, not from this list.
                          return item ? c_sdk::RegisterSession(*item) : nullptr;
                        });
}

MORVA_EXPORT int MorvaEncryptionSessionArray_Size(MorvaEncryptionSessionArray* handle) {
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::EncryptionSessionArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaEncryptionSessionArray_Free(MorvaEncryptionSessionArray* handle) { c_sdk::Release(handle); }
