// The encryption-session exports: MorvaEncryptionSession_*, the session
// records (retrieval details, clear file), and the MorvaSdk_ exports that
// hand out sessions. Each pins the objects it touches for the whole call: the
// session (from its registry), which itself holds its instance.
#include "c_sdk/sessions_exports.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_exports.hpp"
#include "c_sdk/lists.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/state.hpp"

namespace morva::c_sdk {

RefMap<sdk::EncryptionSession>& morvaEncryptionSessionRefMap() {
  static auto* map = new RefMap<sdk::EncryptionSession>();  // lives until the process ends
  return *map;
}

MorvaEncryptionSession* RegisterSession(const std::shared_ptr<sdk::EncryptionSession>& session) {
  morvaEncryptionSessionRefMap().Store(session);
  return reinterpret_cast<MorvaEncryptionSession*>(session.get());
}

Result<std::shared_ptr<sdk::EncryptionSession>> PinSession(MorvaEncryptionSession* handle) {
  std::shared_ptr<sdk::EncryptionSession> session;
  if (handle != nullptr)
    session = morvaEncryptionSessionRefMap().Load(reinterpret_cast<sdk::EncryptionSession*>(handle));
  if (!session) return Fail(Error::Plain("unknown or released encryption session handle"));
  return session;
}

Result<std::shared_ptr<sdk::State>> PinSdk(MorvaSdk* handle) {
  std::shared_ptr<sdk::State> state;
  if (handle != nullptr) state = morvaSdkRefMap().Load(FromHandle(handle));
  if (!state) return Fail(sdk::ErrorSdkClosed);
  return state;
}

namespace {

// Text result that may be NULL when empty.
char* ToCStringOrNull(const std::string& s) { return s.empty() ? nullptr : ToCString(s); }

// Runs `body(session)` in the frame with the session pinned.
template <class F>
int WithSession(MorvaEncryptionSession* handle, MorvaError** err, F&& body) {
  return Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::EncryptionSession> session, PinSession(handle));
    return body(*session);
  });
}

template <class F>
int WithSdk(MorvaSdk* handle, MorvaError** err, F&& body) {
  return Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, PinSdk(handle));
    return body(*state);
  });
}

}  // namespace

}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaEncryptionSessionRetrievalDetails_Free(MorvaEncryptionSessionRetrievalDetails* details) {
  if (details == nullptr) return;
  std::free(details->GroupId);
  std::free(details->ProxySessionId);
  std::free(details);
}

MORVA_EXPORT void MorvaClearFile_Free(MorvaClearFile* file) {
  if (file == nullptr) return;
  std::free(file->Filename);
  std::free(file->SessionId);
  std::free(file->FileContent);
  std::free(file);
}

// ----------------------------------------------------------------- sessions

MORVA_EXPORT char* MorvaEncryptionSession_Id(MorvaEncryptionSession* handle) {
  c_sdk::EnsureStarted();
  auto session = c_sdk::PinSession(handle);
  return session ? c_sdk::ToCString((*session)->Id()) : nullptr;
}

MORVA_EXPORT MorvaEncryptionSessionRetrievalDetails* MorvaEncryptionSession_RetrievalDetails(
    MorvaEncryptionSession* handle) {
  c_sdk::EnsureStarted();
  auto session = c_sdk::PinSession(handle);
  if (!session) return nullptr;
  const sdk::EncryptionSessionRetrievalDetails& d = (*session)->RetrievalDetails();
  auto* out = static_cast<MorvaEncryptionSessionRetrievalDetails*>(
      std::malloc(sizeof(MorvaEncryptionSessionRetrievalDetails)));
  if (out == nullptr) return nullptr;
  out->Flow = static_cast<MorvaEncryptionSessionRetrievalFlow>(static_cast<unsigned>(d.Flow));
  out->GroupId = c_sdk::ToCStringOrNull(d.GroupId);
  out->ProxySessionId = c_sdk::ToCStringOrNull(d.ProxySessionId);
  out->FromCache = d.FromCache ? 1 : 0;
  return out;
}

MORVA_EXPORT void MorvaEncryptionSession_Free(MorvaEncryptionSession* handle) {
  if (handle == nullptr) return;
  // The removed reference is dropped here; a call running on the session on
  // another thread holds its own.
  c_sdk::morvaEncryptionSessionRefMap().Delete(reinterpret_cast<sdk::EncryptionSession*>(handle));
}

MORVA_EXPORT int MorvaEncryptionSession_EncryptMessage(MorvaEncryptionSession* handle, const char* clear,
                                                       char** encrypted, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string out, s.EncryptMessage(c_sdk::FromCString(clear)));
    *encrypted = c_sdk::ToCString(out);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_DecryptMessage(MorvaEncryptionSession* handle, const char* encrypted,
                                                       char** clear, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string out, s.DecryptMessage(c_sdk::FromCString(encrypted)));
    *clear = c_sdk::ToCString(out);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_EncryptFile(MorvaEncryptionSession* handle, const unsigned char* content,
                                                    int contentLen, const char* filename, unsigned char** encrypted,
                                                    int* encryptedLen, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    const ByteView in = content == nullptr || contentLen <= 0
                            ? ByteView()
                            : ByteView(content, static_cast<std::size_t>(contentLen));
    MORVA_ASSIGN_OR_RETURN(Bytes out, s.EncryptFile(in, c_sdk::FromCString(filename)));
    int len = 0;
    MORVA_ASSIGN_OR_RETURN(char* buf, c_sdk::ToCBytes(out, &len));
    *encrypted = reinterpret_cast<unsigned char*>(buf);
    *encryptedLen = len;
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_DecryptFile(MorvaEncryptionSession* handle, const unsigned char* encrypted,
                                                    int encryptedLen, MorvaClearFile** result, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    const ByteView in = encrypted == nullptr || encryptedLen <= 0
                            ? ByteView()
                            : ByteView(encrypted, static_cast<std::size_t>(encryptedLen));
    MORVA_ASSIGN_OR_RETURN(common_models::ClearFile file, s.DecryptFile(in));
    int len = 0;
    MORVA_ASSIGN_OR_RETURN(char* content, c_sdk::ToCBytes(file.FileContent, &len));
    auto* out = static_cast<MorvaClearFile*>(std::malloc(sizeof(MorvaClearFile)));
    if (out == nullptr) {
      std::free(content);
      throw std::bad_alloc();
    }
    out->Filename = c_sdk::ToCString(file.Filename);
    out->SessionId = c_sdk::ToCString(file.SessionId);
    out->FileContent = reinterpret_cast<unsigned char*>(content);
    out->FileContentLen = len;
    *result = out;
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_EncryptFileFromPath(MorvaEncryptionSession* handle, const char* clearPath,
                                                            char** encryptedPath, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string out, s.EncryptFileFromPath(c_sdk::FromCString(clearPath)));
    *encryptedPath = c_sdk::ToCString(out);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_DecryptFileFromPath(MorvaEncryptionSession* handle, const char* encryptedPath,
                                                            char** clearPath, MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string out, s.DecryptFileFromPath(c_sdk::FromCString(encryptedPath)));
    *clearPath = c_sdk::ToCString(out);
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_Serialize(MorvaEncryptionSession* handle, char** serialized,
                                                  MorvaError** err) {
  return c_sdk::WithSession(handle, err, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(SecureString out, s.Serialize());
    *serialized = c_sdk::ToCString(std::string_view(out.data(), out.size()));
    return Ok();
  });
}

// ------------------------------------------------------ sessions from an SDK

MORVA_EXPORT int MorvaSdk_DeserializeEncryptionSession(MorvaSdk* handle, const char* serialized,
                                                       MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    // The text holds the key: copied into a buffer wiped when freed.
    const SecureString text(serialized == nullptr ? "" : serialized);
    MORVA_ASSIGN_OR_RETURN(auto session, sdk::sessions::DeserializeEncryptionSession(state, std::string_view(text.data(), text.size())));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

// ------------------------------------------------------------- session ids

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromFile(const char* path, char** sessionId, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string id, sdk::ParseSessionIdFromFile(c_sdk::FromCString(path)));
    *sessionId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromBytes(const unsigned char* data, int dataLen, char** sessionId,
                                                    MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    const ByteView in = data == nullptr || dataLen <= 0 ? ByteView() : ByteView(data, static_cast<std::size_t>(dataLen));
    MORVA_ASSIGN_OR_RETURN(std::string id, sdk::ParseSessionIdFromBytes(in));
    *sessionId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromMessage(const char* message, char** sessionId, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::string id, sdk::ParseSessionIdFromMessage(c_sdk::FromCString(message)));
    *sessionId = c_sdk::ToCString(id);
    return Ok();
  });
}

// ------------------------------------------------- creation and retrieval

MORVA_EXPORT int MorvaSdk_CreateEncryptionSession(MorvaSdk* handle, MorvaRecipientsWithRightsArray* recipients,
                                                  const char* metadata, int useCache,
                                                  MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::RecipientWithRights> list, c_sdk::RecipientsItems(recipients));
    MORVA_ASSIGN_OR_RETURN(auto session,
                           sdk::sessions::CreateEncryptionSession(state, list, useCache != 0, c_sdk::FromCString(metadata)));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSession(MorvaSdk* handle, const char* sessionId, int useCache,
                                                    int lookupProxyKey, int lookupGroupKey,
                                                    MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto session, sdk::sessions::RetrieveEncryptionSession(state, c_sdk::FromCString(sessionId), useCache != 0,
                                                                         lookupProxyKey != 0, lookupGroupKey != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromMessage(MorvaSdk* handle, const char* message, int useCache,
                                                               int lookupProxyKey, int lookupGroupKey,
                                                               MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto session,
                           sdk::sessions::RetrieveEncryptionSessionFromMessage(state, c_sdk::FromCString(message), useCache != 0,
                                                                      lookupProxyKey != 0, lookupGroupKey != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromFile(MorvaSdk* handle, const char* path, int useCache,
                                                            int lookupProxyKey, int lookupGroupKey,
                                                            MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto session,
                           sdk::sessions::RetrieveEncryptionSessionFromFile(state, c_sdk::FromCString(path), useCache != 0,
                                                                   lookupProxyKey != 0, lookupGroupKey != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromBytes(MorvaSdk* handle, const unsigned char* data, int dataLen,
                                                             int useCache, int lookupProxyKey, int lookupGroupKey,
                                                             MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    const Bytes bytes = c_sdk::FromCBytes(data, dataLen);
    MORVA_ASSIGN_OR_RETURN(auto session, sdk::sessions::RetrieveEncryptionSessionFromBytes(state, bytes, useCache != 0,
                                                                                  lookupProxyKey != 0,
                                                                                  lookupGroupKey != 0));
    *result = c_sdk::RegisterSession(session);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveMultipleEncryptionSessions(MorvaSdk* handle, MorvaStringArray* sessionIds,
                                                             int useCache, int lookupProxyKey, int lookupGroupKey,
                                                             MorvaEncryptionSessionArray** result, MorvaError** err) {
  return c_sdk::WithSdk(handle, err, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> ids, c_sdk::StringArrayItems(sessionIds));
    MORVA_ASSIGN_OR_RETURN(auto sessions, sdk::sessions::RetrieveMultipleEncryptionSessions(state, ids, useCache != 0,
                                                                                   lookupProxyKey != 0,
                                                                                   lookupGroupKey != 0));
    *result = c_sdk::NewSessionArray(std::move(sessions));
    return Ok();
  });
}
