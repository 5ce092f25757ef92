// MorvaStringArray, MorvaRecipientsWithRightsArray and MorvaEncryptionSessionArray.
#include "c_sdk/lists.hpp"

#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/sessions_exports.hpp"

namespace morva::c_sdk {

RefMap<StringArray>& morvaStringArrayRefMap() {
  static auto* map = new RefMap<StringArray>();  // lives until the process ends
  return *map;
}
RefMap<RecipientsWithRightsArray>& morvaRecipientsWithRightsArrayRefMap() {
  static auto* map = new RefMap<RecipientsWithRightsArray>();
  return *map;
}
RefMap<EncryptionSessionArray>& morvaEncryptionSessionArrayRefMap() {
  static auto* map = new RefMap<EncryptionSessionArray>();
  return *map;
}

namespace {

template <class Object, class Handle>
Object* Address(Handle* handle) {
  return reinterpret_cast<Object*>(handle);
}

template <class Object, class Handle>
Handle* New(RefMap<Object>& map) {
  auto list = std::make_shared<Object>();
  map.Store(list);
  return reinterpret_cast<Handle*>(list.get());
}

// The registered list behind a handle, or null (NULL or unknown handle).
template <class Object, class Handle>
std::shared_ptr<Object> Pin(RefMap<Object>& map, Handle* handle) {
  if (handle == nullptr) return nullptr;
  return map.Load(Address<Object>(handle));
}

template <class Object, class Handle>
auto ItemsOf(RefMap<Object>& map, Handle* handle) -> Result<decltype(std::declval<Object>().Items())> {
  if (handle == nullptr) return decltype(std::declval<Object>().Items()){};
  auto list = map.Load(Address<Object>(handle));
  if (!list) return Fail(Error::Plain("unknown or released list handle"));
  return list->Items();
}

std::optional<sdk::RecipientRights> RightsFromC(int read, int forward, int revoke) {
  return sdk::RecipientRights{.Read = read == 1, .Forward = forward == 1, .Revoke = revoke == 1};
}

}  // namespace

Result<std::vector<std::string>> StringArrayItems(MorvaStringArray* list) {
  return ItemsOf(morvaStringArrayRefMap(), list);
}

Result<std::vector<sdk::RecipientWithRights>> RecipientsItems(MorvaRecipientsWithRightsArray* list) {
  return ItemsOf(morvaRecipientsWithRightsArrayRefMap(), list);
}

MorvaEncryptionSessionArray* NewSessionArray(std::vector<std::shared_ptr<sdk::EncryptionSession>> sessions) {
  auto list = std::make_shared<EncryptionSessionArray>();
  for (auto& s : sessions) list->Add(std::move(s));
  morvaEncryptionSessionArrayRefMap().Store(list);
  return reinterpret_cast<MorvaEncryptionSessionArray*>(list.get());
}

}  // namespace morva::c_sdk

using namespace morva;
using c_sdk::Pin;

// ------------------------------------------------------------------ strings

MORVA_EXPORT MorvaStringArray* MorvaStringArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::New<c_sdk::StringArray, MorvaStringArray>(c_sdk::morvaStringArrayRefMap());
}

MORVA_EXPORT void MorvaStringArray_Add(MorvaStringArray* handle, const char* text) {
  if (auto list = Pin(c_sdk::morvaStringArrayRefMap(), handle)) list->Add(c_sdk::FromCString(text));
}

MORVA_EXPORT char* MorvaStringArray_Get(MorvaStringArray* handle, int index) {
  auto list = Pin(c_sdk::morvaStringArrayRefMap(), handle);
  if (!list) return nullptr;
  auto item = list->Get(index);
  return item ? c_sdk::ToCString(*item) : nullptr;
}

MORVA_EXPORT int MorvaStringArray_Size(MorvaStringArray* handle) {
  auto list = Pin(c_sdk::morvaStringArrayRefMap(), handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaStringArray_Free(MorvaStringArray* handle) {
  if (handle != nullptr) c_sdk::morvaStringArrayRefMap().Delete(c_sdk::Address<c_sdk::StringArray>(handle));
}

// --------------------------------------------------------------- recipients

MORVA_EXPORT MorvaRecipientsWithRightsArray* MorvaRecipientsWithRightsArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::New<c_sdk::RecipientsWithRightsArray, MorvaRecipientsWithRightsArray>(
      c_sdk::morvaRecipientsWithRightsArrayRefMap());
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Add(MorvaRecipientsWithRightsArray* handle, const char* id,
                                                     int read, int forward, int revoke) {
  if (auto list = Pin(c_sdk::morvaRecipientsWithRightsArrayRefMap(), handle))
    list->Add(sdk::RecipientWithRights{c_sdk::FromCString(id), c_sdk::RightsFromC(read, forward, revoke)});
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_AddWithDefaultRights(MorvaRecipientsWithRightsArray* handle,
                                                                      const char* id) {
  if (auto list = Pin(c_sdk::morvaRecipientsWithRightsArrayRefMap(), handle))
    list->Add(sdk::RecipientWithRights{c_sdk::FromCString(id), std::nullopt});
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Get(MorvaRecipientsWithRightsArray* handle, int index, char** id,
                                                     int* read, int* forward, int* revoke) {
  std::optional<sdk::RecipientWithRights> item;
  if (auto list = Pin(c_sdk::morvaRecipientsWithRightsArrayRefMap(), handle)) item = list->Get(index);
  const auto right = [&](bool sdk::RecipientRights::*field) {
    if (!item) return -1;
    if (!item->Rights) return -1;
    return (*item->Rights).*field ? 1 : 0;
  };
  if (id != nullptr) *id = item ? c_sdk::ToCString(item->Id) : nullptr;
  if (read != nullptr) *read = right(&sdk::RecipientRights::Read);
  if (forward != nullptr) *forward = right(&sdk::RecipientRights::Forward);
  if (revoke != nullptr) *revoke = right(&sdk::RecipientRights::Revoke);
}

MORVA_EXPORT int MorvaRecipientsWithRightsArray_Size(MorvaRecipientsWithRightsArray* handle) {
  auto list = Pin(c_sdk::morvaRecipientsWithRightsArrayRefMap(), handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaRecipientsWithRightsArray_Free(MorvaRecipientsWithRightsArray* handle) {
  if (handle != nullptr)
    c_sdk::morvaRecipientsWithRightsArrayRefMap().Delete(c_sdk::Address<c_sdk::RecipientsWithRightsArray>(handle));
}

// ----------------------------------------------------------------- sessions

MORVA_EXPORT MorvaEncryptionSessionArray* MorvaEncryptionSessionArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::NewSessionArray({});
}

MORVA_EXPORT void MorvaEncryptionSessionArray_Add(MorvaEncryptionSessionArray* handle,
                                                  MorvaEncryptionSession* session) {
  auto list = Pin(c_sdk::morvaEncryptionSessionArrayRefMap(), handle);
  if (!list) return;
  auto pinned = c_sdk::PinSession(session);
  if (pinned) list->Add(std::move(*pinned));
}

MORVA_EXPORT MorvaEncryptionSession* MorvaEncryptionSessionArray_Get(MorvaEncryptionSessionArray* handle,
                                                                     int index) {
  auto list = Pin(c_sdk::morvaEncryptionSessionArrayRefMap(), handle);
  if (!list) return nullptr;
  auto item = list->Get(index);
  return item ? c_sdk::RegisterSession(*item) : nullptr;
}

MORVA_EXPORT int MorvaEncryptionSessionArray_Size(MorvaEncryptionSessionArray* handle) {
  auto list = Pin(c_sdk::morvaEncryptionSessionArrayRefMap(), handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaEncryptionSessionArray_Free(MorvaEncryptionSessionArray* handle) {
  if (handle != nullptr)
    c_sdk::morvaEncryptionSessionArrayRefMap().Delete(c_sdk::Address<c_sdk::EncryptionSessionArray>(handle));
}
