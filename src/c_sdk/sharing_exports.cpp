// Sharing a session from C: recipients, proxies, revocation and two-man-rule
// accesses; the action-status records and lists, the revocation result, the
// two-man-rule recipient list and the retrieval filters. Each export pins the
// session (or instance) it works on for the whole call.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/lists.hpp"
#include "c_sdk/registry.hpp"
#include "c_sdk/sessions_exports.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/state.hpp"

namespace morva::c_sdk {

// A list of MorvaActionStatus records, which it owns.
class ActionStatusArray {
 public:
  ActionStatusArray() = default;
  ActionStatusArray(const ActionStatusArray&) = delete;
  ActionStatusArray& operator=(const ActionStatusArray&) = delete;
  ~ActionStatusArray() {
    for (MorvaActionStatus* s : items_) MorvaActionStatus_Free(s);
  }
  void Add(MorvaActionStatus* status) {
    std::lock_guard guard(mu_);
    items_.push_back(status);
  }
  MorvaActionStatus* Get(int index) const {
    std::lock_guard guard(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return nullptr;
    return items_[static_cast<std::size_t>(index)];
  }
  int Size() const {
    std::lock_guard guard(mu_);
    return static_cast<int>(items_.size());
  }
  // Empties the list and hands its records over.
  std::vector<MorvaActionStatus*> Take() {
    std::lock_guard guard(mu_);
    return std::exchange(items_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<MorvaActionStatus*> items_;
};

struct TmrRecipientsWithRightsArray : ListOf<sdk::TmrRecipientWithRights> {};

RefMap<ActionStatusArray>& morvaActionStatusArrayRefMap() {
  static auto* map = new RefMap<ActionStatusArray>();  // lives until the process ends
  return *map;
}

RefMap<TmrRecipientsWithRightsArray>& MorvaTmrRecipientsWithRightsArrayRefMap() {
  static auto* map = new RefMap<TmrRecipientsWithRightsArray>();
  return *map;
}

namespace {

ActionStatusArray* StatusAddress(MorvaActionStatusArray* handle) { return reinterpret_cast<ActionStatusArray*>(handle); }
TmrRecipientsWithRightsArray* TmrAddress(MorvaTmrRecipientsWithRightsArray* handle) {
  return reinterpret_cast<TmrRecipientsWithRightsArray*>(handle);
}

std::shared_ptr<ActionStatusArray> PinStatuses(MorvaActionStatusArray* handle) {
  return handle == nullptr ? nullptr : morvaActionStatusArrayRefMap().Load(StatusAddress(handle));
}
std::shared_ptr<TmrRecipientsWithRightsArray> PinTmr(MorvaTmrRecipientsWithRightsArray* handle) {
  return handle == nullptr ? nullptr : MorvaTmrRecipientsWithRightsArrayRefMap().Load(TmrAddress(handle));
}

char* CopyOrNull(const std::string* s) { return s == nullptr ? nullptr : ToCString(*s); }

// A new record; a failed allocation throws (the frame turns it into an error).
MorvaActionStatus* NewStatus(const std::string& id, bool success, const std::string* errorCode,
                             const std::string* result) {
  auto* out = static_cast<MorvaActionStatus*>(std::calloc(1, sizeof(MorvaActionStatus)));
  if (out == nullptr) throw std::bad_alloc();
  out->Id = ToCString(id);
  out->Success = success ? 1 : 0;
  out->ErrorCode = CopyOrNull(errorCode);
  out->Result = CopyOrNull(result);
  return out;
}

// Registers the list and returns its handle.
MorvaActionStatusArray* Register(const std::shared_ptr<ActionStatusArray>& list) {
  morvaActionStatusArrayRefMap().Store(list);
  return reinterpret_cast<MorvaActionStatusArray*>(list.get());
}

std::shared_ptr<ActionStatusArray> StatusesOf(const sdk::AddKeysMultiStatusResponse& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  for (const auto& [id, item] : answer.Status) {
    std::string code;
    if (item.Error) code = item.Error->Id + " " + item.Error->Code;
    list->Add(NewStatus(id, item.StatusCode == 200, item.Error ? &code : nullptr, nullptr));
  }
  return list;
}

std::shared_ptr<ActionStatusArray> StatusesOf(const sdk::AddTmrAccessesMultiStatusResponse& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  for (const auto& [value, item] : answer.Status) {
    if (!item) {
      list->Add(NewStatus(value, false, nullptr, nullptr));
      continue;
    }
    std::string code;
    if (item->Error) code = item->Error->Status + " " + item->Error->Code;
    list->Add(NewStatus(value, item->Status == 200, item->Error ? &code : nullptr,
                        item->TmrKey ? &item->TmrKey->Id : nullptr));
  }
  return list;
}

std::shared_ptr<ActionStatusArray> StatusesOf(const std::map<std::string, std::string>& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  for (const auto& [id, status] : answer) list->Add(NewStatus(id, status == "ok", nullptr, nullptr));
  return list;
}

// A new MorvaRevokeResult from two maps of the answer; its lists registered.
MorvaRevokeResult* NewRevokeResult(const std::map<std::string, std::string>& users,
                                   const std::map<std::string, std::string>& proxies) {
  auto recipients = StatusesOf(users);
  auto proxySessions = StatusesOf(proxies);
  auto* out = static_cast<MorvaRevokeResult*>(std::malloc(sizeof(MorvaRevokeResult)));
  if (out == nullptr) throw std::bad_alloc();
  out->Recipients = Register(recipients);
  out->ProxySessions = Register(proxySessions);
  return out;
}

std::optional<sdk::RecipientRights> RightsFromC(int read, int forward, int revoke) {
  return sdk::RecipientRights{.Read = read == 1, .Forward = forward == 1, .Revoke = revoke == 1};
}

sdk::TmrRecipientWithRights TmrRecipient(const char* type, const char* value, const unsigned char* key, int keyLen,
                                         std::optional<sdk::RecipientRights> rights) {
  sdk::TmrRecipientWithRights r;
  r.AuthFactor = common_models::AuthFactor{.Type = FromCString(type), .Value = FromCString(value)};
  r.Rights = rights;
  if (key != nullptr && keyLen > 0) r.OverEncryptionKey.assign(key, key + keyLen);
  return r;
}

template <class F>
int OnSession(MorvaEncryptionSession* handle, MorvaError** err, F&& body) {
  return Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::EncryptionSession> session, PinSession(handle));
    return body(*session);
  });
}

}  // namespace

}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaActionStatus_Free(MorvaActionStatus* status) {
  if (status == nullptr) return;
  std::free(status->Id);
  std::free(status->ErrorCode);
  std::free(status->Result);
  std::free(status);
}

MORVA_EXPORT void MorvaActionStatusArray_Free(MorvaActionStatusArray* handle) {
  if (handle == nullptr) return;
  auto list = c_sdk::PinStatuses(handle);
  if (!list) return;
  for (MorvaActionStatus* s : list->Take()) MorvaActionStatus_Free(s);
  c_sdk::morvaActionStatusArrayRefMap().Delete(list.get());
}

MORVA_EXPORT void MorvaRevokeResult_Free(MorvaRevokeResult* result) {
  if (result == nullptr) return;
  MorvaActionStatusArray_Free(result->Recipients);
  MorvaActionStatusArray_Free(result->ProxySessions);
  std::free(result);
}

MORVA_EXPORT void MorvaTmrAccessesRetrievalFilters_Free(MorvaTmrAccessesRetrievalFilters* filters) {
  if (filters == nullptr) return;
  std::free(filters->CreatedById);
  std::free(filters->TmrAccessId);
  filters->CreatedById = nullptr;
  filters->TmrAccessId = nullptr;
}

// -------------------------------------------------------------- status lists

MORVA_EXPORT MorvaActionStatusArray* MorvaActionStatusArray_New(void) {
  c_sdk::EnsureStarted();
  return c_sdk::Register(std::make_shared<c_sdk::ActionStatusArray>());
}

MORVA_EXPORT void MorvaActionStatusArray_Add(MorvaActionStatusArray* handle, MorvaActionStatus* status) {
  if (auto list = c_sdk::PinStatuses(handle); list && status != nullptr) list->Add(status);
}

MORVA_EXPORT MorvaActionStatus* MorvaActionStatusArray_Get(MorvaActionStatusArray* handle, int index) {
  auto list = c_sdk::PinStatuses(handle);
  return list ? list->Get(index) : nullptr;
}

MORVA_EXPORT int MorvaActionStatusArray_Size(MorvaActionStatusArray* handle) {
  auto list = c_sdk::PinStatuses(handle);
  return list ? list->Size() : 0;
}

// ------------------------------------------------ two-man-rule recipient lists

MORVA_EXPORT MorvaTmrRecipientsWithRightsArray* MorvaTmrRecipientsWithRightsArray_New(void) {
  c_sdk::EnsureStarted();
  auto list = std::make_shared<c_sdk::TmrRecipientsWithRightsArray>();
  c_sdk::MorvaTmrRecipientsWithRightsArrayRefMap().Store(list);
  return reinterpret_cast<MorvaTmrRecipientsWithRightsArray*>(list.get());
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Add(MorvaTmrRecipientsWithRightsArray* handle,
                                                        const char* factorType, const char* factorValue,
                                                        const unsigned char* overEncryptionKey,
                                                        int overEncryptionKeyLen, int read, int forward, int revoke) {
  if (auto list = c_sdk::PinTmr(handle))
    list->Add(c_sdk::TmrRecipient(factorType, factorValue, overEncryptionKey, overEncryptionKeyLen,
                                  c_sdk::RightsFromC(read, forward, revoke)));
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(MorvaTmrRecipientsWithRightsArray* handle,
                                                                         const char* factorType,
                                                                         const char* factorValue,
                                                                         const unsigned char* overEncryptionKey,
                                                                         int overEncryptionKeyLen) {
  if (auto list = c_sdk::PinTmr(handle))
    list->Add(c_sdk::TmrRecipient(factorType, factorValue, overEncryptionKey, overEncryptionKeyLen, std::nullopt));
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Get(MorvaTmrRecipientsWithRightsArray* handle, int index,
                                                        char** factorType, char** factorValue,
                                                        unsigned char** overEncryptionKey, int* overEncryptionKeyLen,
                                                        int* read, int* forward, int* revoke) {
  std::optional<sdk::TmrRecipientWithRights> item;
  if (auto list = c_sdk::PinTmr(handle)) item = list->Get(index);
  const auto right = [&](bool sdk::RecipientRights::*field) {
    if (!item || !item->Rights) return -1;
    return (*item->Rights).*field ? 1 : 0;
  };
  if (factorType != nullptr) *factorType = item ? c_sdk::ToCString(item->AuthFactor.Type) : nullptr;
  if (factorValue != nullptr) *factorValue = item ? c_sdk::ToCString(item->AuthFactor.Value) : nullptr;
  int len = 0;
  unsigned char* key = nullptr;
  if (item) {
    auto copy = c_sdk::ToCBytes(item->OverEncryptionKey, &len);
    if (copy) key = reinterpret_cast<unsigned char*>(*copy);
  }
  if (overEncryptionKey != nullptr) {
    *overEncryptionKey = key;
  } else {
    std::free(key);
  }
  if (overEncryptionKeyLen != nullptr) *overEncryptionKeyLen = key != nullptr ? len : 0;
  if (read != nullptr) *read = right(&sdk::RecipientRights::Read);
  if (forward != nullptr) *forward = right(&sdk::RecipientRights::Forward);
  if (revoke != nullptr) *revoke = right(&sdk::RecipientRights::Revoke);
}

MORVA_EXPORT int MorvaTmrRecipientsWithRightsArray_Size(MorvaTmrRecipientsWithRightsArray* handle) {
  auto list = c_sdk::PinTmr(handle);
  return list ? list->Size() : 0;
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Free(MorvaTmrRecipientsWithRightsArray* handle) {
  if (handle != nullptr) c_sdk::MorvaTmrRecipientsWithRightsArrayRefMap().Delete(c_sdk::TmrAddress(handle));
}

// ------------------------------------------------------------------ sharing

MORVA_EXPORT int MorvaEncryptionSession_AddRecipients(MorvaEncryptionSession* handle,
                                                      MorvaRecipientsWithRightsArray* recipients,
                                                      MorvaActionStatusArray** statuses, MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::RecipientWithRights> items, c_sdk::RecipientsItems(recipients));
    MORVA_ASSIGN_OR_RETURN(sdk::AddKeysMultiStatusResponse answer, s.AddRecipients(items));
    *statuses = c_sdk::Register(c_sdk::StatusesOf(answer));
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_AddProxySession(MorvaEncryptionSession* handle, const char* proxySessionId,
                                                        int read, int forward, int revoke, MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    return s.AddProxySession(c_sdk::FromCString(proxySessionId), c_sdk::RightsFromC(read, forward, revoke));
  });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeRecipients(MorvaEncryptionSession* handle, MorvaStringArray* userIds,
                                                         MorvaStringArray* proxySessionIds, MorvaRevokeResult** result,
                                                         MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> users, c_sdk::StringArrayItems(userIds));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> proxies, c_sdk::StringArrayItems(proxySessionIds));
    MORVA_ASSIGN_OR_RETURN(sdk::RevokeRecipientsResponse answer, s.RevokeRecipients(users, proxies));
    *result = c_sdk::NewRevokeResult(answer.UserIds, answer.ProxyMkIds);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeAll(MorvaEncryptionSession* handle, MorvaRevokeResult** result,
                                                  MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(sdk::RevokeRecipientsResponse answer, s.RevokeAll());
    *result = c_sdk::NewRevokeResult(answer.RevokeAll.UserIds, answer.RevokeAll.ProxyMkIds);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeOthers(MorvaEncryptionSession* handle, MorvaRevokeResult** result,
                                                     MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(sdk::RevokeRecipientsResponse answer, s.RevokeOthers());
    *result = c_sdk::NewRevokeResult(answer.RevokeAll.UserIds, answer.RevokeAll.ProxyMkIds);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_AddTmrAccess(MorvaEncryptionSession* handle, const char* factorType,
                                                     const char* factorValue, const unsigned char* overEncryptionKey,
                                                     int overEncryptionKeyLen, int read, int forward, int revoke,
                                                     char** accessId, MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string id,
                           s.AddTmrAccess(c_sdk::TmrRecipient(factorType, factorValue, overEncryptionKey,
                                                              overEncryptionKeyLen,
                                                              c_sdk::RightsFromC(read, forward, revoke))));
    *accessId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_AddMultipleTmrAccesses(MorvaEncryptionSession* handle,
                                                               MorvaTmrRecipientsWithRightsArray* recipients,
                                                               MorvaActionStatusArray** statuses, MorvaError** err) {
  return c_sdk::OnSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    std::vector<sdk::TmrRecipientWithRights> items;
    if (recipients != nullptr) {
      auto list = c_sdk::PinTmr(recipients);
      if (!list) return Fail(Error::Plain("unknown or released list handle"));
      items = list->Items();
    }
    MORVA_ASSIGN_OR_RETURN(sdk::AddTmrAccessesMultiStatusResponse answer, s.AddMultipleTmrAccesses(items));
    *statuses = c_sdk::Register(c_sdk::StatusesOf(answer));
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionByTmr(MorvaSdk* handle, const char* tmrJWT, const char* sessionId,
                                                         const unsigned char* overEncryptionKey,
                                                         int overEncryptionKeyLen,
                                                         const MorvaTmrAccessesRetrievalFilters* filters,
                                                         int tryIfMultiple, int useCache,
                                                         MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::PinSdk(handle));
    std::optional<sdk::TmrAccessesRetrievalFilters> f;
    if (filters != nullptr) {
      f = sdk::TmrAccessesRetrievalFilters{.CreatedById = c_sdk::FromCString(filters->CreatedById),
                                           .TmrAccessId = c_sdk::FromCString(filters->TmrAccessId)};
    }
    const ByteView key = overEncryptionKey == nullptr || overEncryptionKeyLen <= 0
                             ? ByteView()
                             : ByteView(overEncryptionKey, static_cast<std::size_t>(overEncryptionKeyLen));
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::EncryptionSession> session,
                           sdk::sessions::RetrieveEncryptionSessionByTmr(*state, c_sdk::FromCString(tmrJWT),
                                                                 c_sdk::FromCString(sessionId), key, f,
                                                                 tryIfMultiple != 0, useCache != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}
