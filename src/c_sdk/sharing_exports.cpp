// Sharing a session from C: recipients, proxies, revocation and two-man-rule
// accesses; the action-status records and lists, the revocation result, the
// two-man-rule recipient list and the retrieval filters. Each export pins the
// session (or instance) it works on for the whole call.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/record_lists.hpp"
#include "c_sdk/session_registry.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"

namespace morva::c_sdk {
namespace {

// A null pointer stands for an absent value and stays NULL in the C record.
char* CopyOrNull(const std::string* s) { return s == nullptr ? nullptr : ToCString(*s); }

// A new record; a failed allocation throws (the frame turns it into an error).
MorvaActionStatus* NewStatus(const std::string& id, bool success, const std::string* errorCode,
                             const std::string* result) {
  // The deleter frees a partly filled record if one of the copies below throws.
  auto out = NewRecord(&MorvaActionStatus_Free);
  out->Id = ToCString(id);
  out->Success = success ? 1 : 0;
  out->ErrorCode = CopyOrNull(errorCode);
  out->Result = CopyOrNull(result);
  // Ownership passes to whoever receives the status, usually a list that frees it with the list.
  return out.release();
}

// Registering gives C a handle that MorvaActionStatusArray_Free later releases.
MorvaActionStatusArray* RegisterStatuses(const std::shared_ptr<ActionStatusArray>& list) {
  return Register<MorvaActionStatusArray>(list);
}

// Builds one status per entry, keyed by id. Success means StatusCode 200. An error is joined as
// "Id Code" with one space, so Id "k1" and Code "x" give "k1 x". Result is always NULL here.
std::shared_ptr<ActionStatusArray> StatusesOf(const sdk::AddKeysMultiStatusResponse& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  // Statuses are added in the map's iteration order.
  for (const auto& [id, item] : answer.Status) {
    std::string code;
    if (item.Error) code = item.Error->Id + " " + item.Error->Code;
    // `&code` is passed only when an error exists, and `code` outlives the call, since NewStatus
    // copies it.
    list->Add(NewStatus(id, item.StatusCode == 200, item.Error ? &code : nullptr, nullptr));
  }
  return list;
}

// Like the overload above, except a missing item is possible, the code joins the error's Status
// instead of its Id, and Result carries the key id.
std::shared_ptr<ActionStatusArray> StatusesOf(const sdk::AddTmrAccessesMultiStatusResponse& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  for (const auto& [value, item] : answer.Status) {
    // A missing item counts as a failure with no code and no result.
    if (!item) {
      list->Add(NewStatus(value, false, nullptr, nullptr));
      continue;
    }
    std::string code;
    if (item->Error) code = item->Error->Status + " " + item->Error->Code;
    // Result is the id of the key when the answer has one; otherwise it is NULL.
    list->Add(NewStatus(value, item->Status == 200, item->Error ? &code : nullptr,
                        item->TmrKey ? &item->TmrKey->Id : nullptr));
  }
  return list;
}

// Success only when the value is exactly "ok"; any other text gives Success 0 with no error code.
std::shared_ptr<ActionStatusArray> StatusesOf(const std::map<std::string, std::string>& answer) {
  auto list = std::make_shared<ActionStatusArray>();
  for (const auto& [id, status] : answer) list->Add(NewStatus(id, status == "ok", nullptr, nullptr));
  return list;
}

// A new MorvaRevokeResult from two maps of the answer; its lists registered.
MorvaRevokeResult* NewRevokeResult(const std::map<std::string, std::string>& users,
                                   const std::map<std::string, std::string>& proxies) {
  // If building a list throws, the deleter runs MorvaRevokeResult_Free on the partial record.
  auto out = NewRecord(&MorvaRevokeResult_Free);
  // Both lists are registered handles, released by MorvaRevokeResult_Free through
  // MorvaActionStatusArray_Free.
  out->Recipients = RegisterStatuses(StatusesOf(users));
  out->ProxySessions = RegisterStatuses(StatusesOf(proxies));
  return out.release();
}

// Builds the recipient; an empty `rights` means defaults, and the key goes through
// FromCSecureBytes.
sdk::TmrRecipientWithRights TmrRecipient(const char* type, const char* value, const unsigned char* key, int keyLen,
                                         std::optional<sdk::RecipientRights> rights) {
  sdk::TmrRecipientWithRights r;
  // Both factor fields go through FromCString; no check of the factor is done here.
  r.AuthFactor = common_models::AuthFactor{.Type = FromCString(type), .Value = FromCString(value)};
  r.Rights = rights;
  r.OverEncryptionKey = FromCSecureBytes(key, keyLen);
  return r;
}

// A revocation answer (its user and proxy maps) handed out as a MorvaRevokeResult on success.
// `revokeAll` reads the answer's "revoke_all" part.
template <class F>
int revokeOn(MorvaEncryptionSession* handle, MorvaRevokeResult** result, MorvaError** err, bool revokeAll, F&& body) {
  return CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    // The body's error returns here, before `*result` is written.
    MORVA_ASSIGN_OR_RETURN(sdk::RevokeRecipientsResponse answer, body(s));
    *result = revokeAll ? NewRevokeResult(answer.RevokeAll.UserIds, answer.RevokeAll.ProxyMkIds)
                        : NewRevokeResult(answer.UserIds, answer.ProxyMkIds);
    return Ok();
  });
}

}  // namespace

}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaActionStatus_Free(MorvaActionStatus* status) {
  // NULL is a no-op; the strings are freed before the record.
  if (status == nullptr) return;
  std::free(status->Id);
  std::free(status->ErrorCode);
  std::free(status->Result);
  std::free(status);
}

MORVA_EXPORT void MorvaActionStatusArray_Free(MorvaActionStatusArray* handle) { c_sdk::FreeRecordList(handle); }

// The two registered lists are released through their handles, then the record itself.
MORVA_EXPORT void MorvaRevokeResult_Free(MorvaRevokeResult* result) {
  if (result == nullptr) return;
  MorvaActionStatusArray_Free(result->Recipients);
  MorvaActionStatusArray_Free(result->ProxySessions);
  std::free(result);
}

// Only the two strings are released and then reset to NULL, so a second call frees nothing; the
// struct itself is left to whoever holds it.
MORVA_EXPORT void MorvaTmrAccessesRetrievalFilters_Free(MorvaTmrAccessesRetrievalFilters* filters) {
  if (filters == nullptr) return;
  std::free(filters->CreatedById);
  std::free(filters->TmrAccessId);
  filters->CreatedById = nullptr;
  filters->TmrAccessId = nullptr;
}

// -------------------------------------------------------------- status lists

MORVA_EXPORT MorvaActionStatusArray* MorvaActionStatusArray_New(void) {
  // The new list is empty; statuses go in through MorvaActionStatusArray_Add.
  return c_sdk::NewRecordList<MorvaActionStatusArray>();
}

MORVA_EXPORT void MorvaActionStatusArray_Add(MorvaActionStatusArray* handle, MorvaActionStatus* status) {
  c_sdk::AddRecord(handle, status);
}

MORVA_EXPORT MorvaActionStatus* MorvaActionStatusArray_Get(MorvaActionStatusArray* handle, int index) {
  return c_sdk::GetRecord(handle, index);
}

MORVA_EXPORT int MorvaActionStatusArray_Size(MorvaActionStatusArray* handle) { return c_sdk::RecordListSize(handle); }

// ------------------------------------------------ two-man-rule recipient lists

MORVA_EXPORT MorvaTmrRecipientsWithRightsArray* MorvaTmrRecipientsWithRightsArray_New(void) {
  c_sdk::EnsureStarted();
  // The new list is empty; the C caller releases it with MorvaTmrRecipientsWithRightsArray_Free.
  return c_sdk::NewList<MorvaTmrRecipientsWithRightsArray>();
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Add(MorvaTmrRecipientsWithRightsArray* handle,
                                                        const char* factorType, const char* factorValue,
                                                        const unsigned char* overEncryptionKey,
                                                        int overEncryptionKeyLen, int read, int forward, int revoke) {
  // The three ints become rights through RightsFromC before the recipient is appended.
  c_sdk::UpdateOn(handle, [&](c_sdk::TmrRecipientsWithRightsArray& list) {
    list.Add(c_sdk::TmrRecipient(factorType, factorValue, overEncryptionKey, overEncryptionKeyLen,
                                 c_sdk::RightsFromC(read, forward, revoke)));
  });
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(MorvaTmrRecipientsWithRightsArray* handle,
                                                                         const char* factorType,
                                                                         const char* factorValue,
                                                                         const unsigned char* overEncryptionKey,
                                                                         int overEncryptionKeyLen) {
  c_sdk::UpdateOn(handle, [&](c_sdk::TmrRecipientsWithRightsArray& list) {
    // No rights are stored, which stands for default rights.
    list.Add(c_sdk::TmrRecipient(factorType, factorValue, overEncryptionKey, overEncryptionKeyLen, std::nullopt));
  });
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Get(MorvaTmrRecipientsWithRightsArray* handle, int index,
                                                        char** factorType, char** factorValue,
                                                        unsigned char** overEncryptionKey, int* overEncryptionKeyLen,
                                                        int* read, int* forward, int* revoke) {
  // `item` is empty when the handle cannot be resolved or Get has nothing at `index`.
  auto item = c_sdk::QueryOn(handle, std::optional<sdk::TmrRecipientWithRights>(),
                             [&](const c_sdk::TmrRecipientsWithRightsArray& list) { return list.Get(index); });
  // The three copies are made before any out-pointer is written; a failed
  // one answers as out of range.
  char* type = nullptr;
  char* value = nullptr;
  unsigned char* key = nullptr;
  int len = 0;
  // Only a found item is copied; otherwise every output gets NULL or 0.
  if (item) {
    try {
      type = c_sdk::ToCString(item->AuthFactor.Type);
      value = c_sdk::ToCString(item->AuthFactor.Value);
      if (!c_sdk::WriteCBytes(item->OverEncryptionKey, &key, &len)) throw std::bad_alloc();
    } catch (...) {
      std::free(type);
      std::free(value);
      type = value = nullptr;
      item.reset();
    }
  }
  // Each copy goes to its out-pointer when one is given; an unwanted copy is freed, so passing
  // NULL for an output does not leak.
  const auto hand = [](auto* copy, auto** out) {
    if (out != nullptr) {
      *out = copy;
    } else {
      std::free(copy);
    }
  };
  hand(type, factorType);
  hand(value, factorValue);
  hand(key, overEncryptionKey);
  // With no key, for example when nothing was found at the index, the length written is 0.
  if (overEncryptionKeyLen != nullptr) *overEncryptionKeyLen = key != nullptr ? len : 0;
  // An empty item passes no rights, so the three ints are written as for no rights.
  c_sdk::RightsToC(item ? item->Rights : std::nullopt, read, forward, revoke);
}

MORVA_EXPORT int MorvaTmrRecipientsWithRightsArray_Size(MorvaTmrRecipientsWithRightsArray* handle) {
  // An unresolvable handle gives size 0.
  return c_sdk::QueryOn(handle, 0, [](const c_sdk::TmrRecipientsWithRightsArray& list) { return list.Size(); });
}

MORVA_EXPORT void MorvaTmrRecipientsWithRightsArray_Free(MorvaTmrRecipientsWithRightsArray* handle) {
  // Drops the registry's reference; a call already running on the list keeps its own.
  c_sdk::Release(handle);
}

// ------------------------------------------------------------------ sharing

MORVA_EXPORT int MorvaEncryptionSession_AddRecipients(MorvaEncryptionSession* handle,
                                                      MorvaRecipientsWithRightsArray* recipients,
                                                      MorvaActionStatusArray** statuses, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    // The recipients are read before the session is contacted, so a bad list handle fails first.
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::RecipientWithRights> items, c_sdk::ItemsOf(recipients));
    MORVA_ASSIGN_OR_RETURN(sdk::AddKeysMultiStatusResponse answer, s.AddRecipients(items));
    *statuses = c_sdk::RegisterStatuses(c_sdk::StatusesOf(answer));
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_AddProxySession(MorvaEncryptionSession* handle, const char* proxySessionId,
                                                        int read, int forward, int revoke, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) {
    // The session's Status is returned as is, so no output is written beyond `err`.
    return s.AddProxySession(c_sdk::FromCString(proxySessionId), c_sdk::RightsFromC(read, forward, revoke));
  });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeRecipients(MorvaEncryptionSession* handle, MorvaStringArray* userIds,
                                                         MorvaStringArray* proxySessionIds, MorvaRevokeResult** result,
                                                         MorvaError** err) {
  // `false` makes the result read the answer's top-level UserIds and ProxyMkIds.
  return c_sdk::revokeOn(handle, result, err, false,
                         [&](const sdk::EncryptionSession& s) -> Result<sdk::RevokeRecipientsResponse> {
    // Both lists are read before anything is revoked, so a bad handle for either fails with
    // nothing revoked.
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> users, c_sdk::ItemsOf(userIds));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> proxies, c_sdk::ItemsOf(proxySessionIds));
    return s.RevokeRecipients(users, proxies);
  });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeAll(MorvaEncryptionSession* handle, MorvaRevokeResult** result,
                                                  MorvaError** err) {
  // `true` makes the result read the answer's RevokeAll part.
  return c_sdk::revokeOn(handle, result, err, true, [](const sdk::EncryptionSession& s) { return s.RevokeAll(); });
}

MORVA_EXPORT int MorvaEncryptionSession_RevokeOthers(MorvaEncryptionSession* handle, MorvaRevokeResult** result,
                                                     MorvaError** err) {
  // RevokeOthers also reports through the RevokeAll part of its answer.
  return c_sdk::revokeOn(handle, result, err, true, [](const sdk::EncryptionSession& s) { return s.RevokeOthers(); });
}

MORVA_EXPORT int MorvaEncryptionSession_AddTmrAccess(MorvaEncryptionSession* handle, const char* factorType,
                                                     const char* factorValue, const unsigned char* overEncryptionKey,
                                                     int overEncryptionKeyLen, int read, int forward, int revoke,
                                                     char** accessId, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    // The new access id is copied out only after AddTmrAccess succeeds.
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
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::TmrRecipientWithRights> items, c_sdk::ItemsOf(recipients));
    // The answer is turned into one status per entry by the TMR overload of StatusesOf.
    MORVA_ASSIGN_OR_RETURN(sdk::AddTmrAccessesMultiStatusResponse answer, s.AddMultipleTmrAccesses(items));
    *statuses = c_sdk::RegisterStatuses(c_sdk::StatusesOf(answer));
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionByTmr(MorvaSdk* handle, const char* tmrJWT, const char* sessionId,
                                                         const unsigned char* overEncryptionKey,
                                                         int overEncryptionKeyLen,
                                                         const MorvaTmrAccessesRetrievalFilters* filters,
                                                         int tryIfMultiple, int useCache,
                                                         MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::CallOn(err, handle, [&](sdk::State& state) -> Status {
    // A NULL `filters` means no filters; otherwise both fields are copied through FromCString.
    std::optional<sdk::TmrAccessesRetrievalFilters> f;
    if (filters != nullptr) {
      f = sdk::TmrAccessesRetrievalFilters{.CreatedById = c_sdk::FromCString(filters->CreatedById),
                                           .TmrAccessId = c_sdk::FromCString(filters->TmrAccessId)};
    }
    // As in sessionOn, the session is registered only when retrieval succeeds.
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::EncryptionSession> session,
                           sdk::sessions::RetrieveEncryptionSessionByTmr(state, c_sdk::FromCString(tmrJWT),
                                                                c_sdk::FromCString(sessionId),
                                                                c_sdk::FromCView(overEncryptionKey, overEncryptionKeyLen),
                                                                f, tryIfMultiple != 0, useCache != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}
