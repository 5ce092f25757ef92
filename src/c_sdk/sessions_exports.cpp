// The encryption-session exports: MorvaEncryptionSession_*, the session
// records (retrieval details, clear file), and the MorvaSdk_ exports that
// hand out sessions. Each pins the objects it touches for the whole call: the
// session (from its registry), which itself holds its instance.
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/session_registry.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"

namespace morva::c_sdk {
namespace {

// The C flow values are the stored ones: a record copies the number.
static_assert(MORVA_RETRIEVAL_FLOW_CREATED == sdk::EncryptionSessionRetrievalCreated);
// If either side renumbers one of these flows, the build stops here rather than letting flowToC
// silently report a different flow to C.
static_assert(MORVA_RETRIEVAL_FLOW_DIRECT == sdk::EncryptionSessionRetrievalDirect);
static_assert(MORVA_RETRIEVAL_FLOW_VIA_GROUP == sdk::EncryptionSessionRetrievalViaGroup);
static_assert(MORVA_RETRIEVAL_FLOW_VIA_PROXY == sdk::EncryptionSessionRetrievalViaProxy);
static_assert(MORVA_RETRIEVAL_FLOW_VIA_TMR_ACCESS == sdk::EncryptionSessionRetrievalViaTmrAccess);

// A plain cast, which is correct only because the asserts above pin each of the five named values;
// any other stored number passes through unchanged.
MorvaEncryptionSessionRetrievalFlow flowToC(sdk::EncryptionSessionRetrievalFlow flow) {
  return static_cast<MorvaEncryptionSessionRetrievalFlow>(flow);
}

// A text result of a session call, written only on success.
template <class F>
int textOn(MorvaEncryptionSession* handle, char** out, MorvaError** err, F&& body) {
  // CallOn resolves the handle and runs the lambda on the pinned session; the Status the lambda
  // returns is what the export reports through its int and `err`.
  return CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    // On failure the macro returns the body's error before `*out` is touched, so the caller's
    // pointer keeps whatever it held before the call.
    MORVA_ASSIGN_OR_RETURN(auto text, body(s));
    *out = ToCString(std::string_view(text.data(), text.size()));
    // `*out` now owns a copy made by ToCString, which the free functions in this file release with
    // std::free.
    return Ok();
  });
}

// A text result written straight into the malloc'ed block handed to the
// caller: a NUL follows the text; the block is freed unless the call
// succeeds.
class CTextSink final : public messages::TextSink {
 public:
  // Room asks for `n + 1` bytes so that Release can put the NUL after the text. For example, n = 5
  // gives 6 bytes: the text goes in 0..4 and the NUL in 5. Resetting `block_` frees any block from
  // an earlier Room call.
  char* Room(std::size_t n) override {
    block_.reset(static_cast<char*>(std::malloc(n + 1)));
    // A failed malloc is turned into an exception, so the sink's writer never gets a null pointer
    // to write into.
    if (block_ == nullptr) throw std::bad_alloc();
    return block_.get();
  }
  // The text of `n` chars, handed over.
  char* Release(std::size_t n) {
    // Index `n` is the extra byte Room reserved, so `n` must not exceed the size last passed to
    // Room, and Room must have been called, or `block_` is null.
    block_.get()[n] = '\0';
    // Ownership passes to the C caller, who frees the block with free since it came from malloc;
    // afterwards the destructor has nothing to free.
    return block_.release();
  }

 private:
  // The deleter is free because the block comes from malloc; if the call ends before Release, the
  // destructor frees the block.
  std::unique_ptr<char, decltype(&std::free)> block_{nullptr, &std::free};
};

// A message sealed or opened by `op` from the C text `in` (read in place),
// written only on success.
template <class Op>
int messageOn(MorvaEncryptionSession* handle, const char* in, char** out, MorvaError** err, Op op) {
  return CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    // The sink lives inside the lambda, so a block that is never released is freed when the lambda
    // returns, whether with an error or through an exception.
    CTextSink text;
    // A NULL input is read as empty text, because constructing a string_view from a null char
    // pointer is not allowed.
    const std::string_view view = in == nullptr ? std::string_view() : std::string_view(in);
    // `op` returns how many chars it wrote into the sink's block; on failure the macro returns
    // early and `*out` is left untouched.
    MORVA_ASSIGN_OR_RETURN(const std::size_t n, op(s, view, text));
    *out = text.Release(n);
    // Reached only after Release, so the caller holds the NUL-terminated text.
    return Ok();
  });
}

// A session result of an instance call: registered and handed out on success.
template <class F>
int sessionOn(MorvaSdk* handle, MorvaEncryptionSession** result, MorvaError** err, F&& body) {
  // With an instance handle, CallOn gives the body the instance State from which the session is
  // created or retrieved.
  return CallOn(err, handle, [&](sdk::State& state) -> Status {
    // On failure nothing is registered, and `*result` is left untouched.
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::EncryptionSession> session, body(state));
    *result = RegisterSession(session);
    // The new handle is registered before Ok is returned; the caller must later hand it to
    // MorvaEncryptionSession_Free.
    return Ok();
  });
}

// A session id read by a utility, written only on success.
template <class F>
int sessionIdOf(char** sessionId, MorvaError** err, F&& read) {
  // Call takes no handle: these utilities read a session id without any instance or session.
  return Call(err, [&]() -> Status {
    // An error from the reader returns here, leaving `*sessionId` untouched.
    MORVA_ASSIGN_OR_RETURN(std::string id, read());
    *sessionId = ToCString(id);
    return Ok();
  });
}

}  // namespace
}  // namespace morva::c_sdk

using namespace morva;

// ------------------------------------------------------------------ records

MORVA_EXPORT void MorvaEncryptionSessionRetrievalDetails_Free(MorvaEncryptionSessionRetrievalDetails* details) {
  // NULL is accepted and does nothing, in the same way free(NULL) does.
  if (details == nullptr) return;
  // The fields are freed before the record, because they cannot be read once the record is gone; a
  // null GroupId or ProxySessionId, as ToCStringOrNull can leave, is a harmless free.
  std::free(details->GroupId);
  std::free(details->ProxySessionId);
  std::free(details);
}

// NULL is accepted and does nothing.
MORVA_EXPORT void MorvaClearFile_Free(MorvaClearFile* file) {
  if (file == nullptr) return;
  // Each owned field is released before the record that holds it.
  std::free(file->Filename);
  std::free(file->SessionId);
  std::free(file->FileContent);
  std::free(file);
}

// ----------------------------------------------------------------- sessions

MORVA_EXPORT char* MorvaEncryptionSession_Id(MorvaEncryptionSession* handle) {
  // When the handle cannot be pinned, QueryOn answers with the given null; otherwise the caller
  // owns the copied id and frees it with free.
  return c_sdk::QueryOn(handle, static_cast<char*>(nullptr),
                        [](const sdk::EncryptionSession& s) { return c_sdk::ToCString(s.Id()); });
}

MORVA_EXPORT MorvaEncryptionSessionRetrievalDetails* MorvaEncryptionSession_RetrievalDetails(
    MorvaEncryptionSession* handle) {
  // An unresolvable handle gives NULL instead of a record.
  return c_sdk::QueryOn(handle, static_cast<MorvaEncryptionSessionRetrievalDetails*>(nullptr),
                        [](const sdk::EncryptionSession& s) {
                          const sdk::EncryptionSessionRetrievalDetails& d = s.RetrievalDetails();
                          // The record carries its Free function as deleter, so if a later copy
                          // throws, the partly filled record is released through that function,
                          // which tolerates null fields.
                          auto out = c_sdk::NewRecord(&MorvaEncryptionSessionRetrievalDetails_Free);
                          out->Flow = c_sdk::flowToC(d.Flow);
                          // A missing GroupId stays NULL in C, not an empty string.
                          out->GroupId = c_sdk::ToCStringOrNull(d.GroupId);
                          out->ProxySessionId = c_sdk::ToCStringOrNull(d.ProxySessionId);
                          // Normalized to exactly 0 or 1 for C.
                          out->FromCache = d.FromCache ? 1 : 0;
                          // Ownership passes to the caller, who frees the record with
                          // MorvaEncryptionSessionRetrievalDetails_Free.
                          return out.release();
                        });
}

// After this, PinSession refuses the handle, so later exports on it fail instead of dereferencing
// it.
MORVA_EXPORT void MorvaEncryptionSession_Free(MorvaEncryptionSession* handle) {
  // The removed reference is dropped here; a call running on the session on
  // another thread holds its own.
  c_sdk::Release(handle);
}

// The encrypted text is written straight into a malloc'ed block for the caller; a NULL `clear` is
// encrypted as empty text.
MORVA_EXPORT int MorvaEncryptionSession_EncryptMessage(MorvaEncryptionSession* handle, const char* clear,
                                                       char** encrypted, MorvaError** err) {
  return c_sdk::messageOn(handle, clear, encrypted, err, [](const sdk::EncryptionSession& s, std::string_view in,
                                                            messages::TextSink& out) { return s.EncryptMessage(in, out); });
}

// Mirrors EncryptMessage; a NULL `encrypted` is read as empty text, and `*clear` is written only
// on success.
MORVA_EXPORT int MorvaEncryptionSession_DecryptMessage(MorvaEncryptionSession* handle, const char* encrypted,
                                                       char** clear, MorvaError** err) {
  return c_sdk::messageOn(handle, encrypted, clear, err, [](const sdk::EncryptionSession& s, std::string_view in,
                                                            messages::TextSink& out) { return s.DecryptMessage(in, out); });
}

MORVA_EXPORT int MorvaEncryptionSession_EncryptFile(MorvaEncryptionSession* handle, const unsigned char* content,
                                                    int contentLen, const char* filename, unsigned char** encrypted,
                                                    int* encryptedLen, MorvaError** err) {
  // The session's file encryption result is copied out by WriteCBytes, and its Status is the
  // call's, so a failed copy fails the export.
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(Bytes out, s.EncryptFile(c_sdk::FromCView(content, contentLen), c_sdk::FromCString(filename)));
    // WriteCBytes sets both the byte pointer and its length.
    return c_sdk::WriteCBytes(out, encrypted, encryptedLen);
  });
}

MORVA_EXPORT int MorvaEncryptionSession_DecryptFile(MorvaEncryptionSession* handle, const unsigned char* encrypted,
                                                    int encryptedLen, MorvaClearFile** result, MorvaError** err) {
  // Decrypting yields the content together with the filename and session id stored with it.
  return c_sdk::CallOn(err, handle, [&](const sdk::EncryptionSession& s) -> Status {
    MORVA_ASSIGN_OR_RETURN(common_models::ClearFile file, s.DecryptFile(c_sdk::FromCView(encrypted, encryptedLen)));
    // The record's deleter is MorvaClearFile_Free, so an early return below frees whatever was
    // already copied into it.
    auto out = c_sdk::NewRecord(&MorvaClearFile_Free);
    // If copying the content fails, the call returns here; the record is freed and `*result` is
    // untouched.
    MORVA_TRY(c_sdk::WriteCBytes(file.FileContent, &out->FileContent, &out->FileContentLen));
    out->Filename = c_sdk::ToCString(file.Filename);
    out->SessionId = c_sdk::ToCString(file.SessionId);
    *result = out.release();
    // `*result` was set just above, only after every field was filled.
    return Ok();
  });
}

MORVA_EXPORT int MorvaEncryptionSession_EncryptFileFromPath(MorvaEncryptionSession* handle, const char* clearPath,
                                                            char** encryptedPath, MorvaError** err) {
  // The result is the path of the encrypted file, returned as text and written only on success.
  return c_sdk::textOn(handle, encryptedPath, err, [&](const sdk::EncryptionSession& s) {
    return s.EncryptFileFromPath(c_sdk::FromCString(clearPath));
  });
}

MORVA_EXPORT int MorvaEncryptionSession_DecryptFileFromPath(MorvaEncryptionSession* handle, const char* encryptedPath,
                                                            char** clearPath, MorvaError** err) {
  // The result is the path of the decrypted file.
  return c_sdk::textOn(handle, clearPath, err, [&](const sdk::EncryptionSession& s) {
    return s.DecryptFileFromPath(c_sdk::FromCString(encryptedPath));
  });
}

MORVA_EXPORT int MorvaEncryptionSession_Serialize(MorvaEncryptionSession* handle, char** serialized,
                                                  MorvaError** err) {
  // The returned text is what MorvaSdk_DeserializeEncryptionSession takes back.
  return c_sdk::textOn(handle, serialized, err, [](const sdk::EncryptionSession& s) { return s.Serialize(); });
}

// ------------------------------------------------------ sessions from an SDK

MORVA_EXPORT int MorvaSdk_DeserializeEncryptionSession(MorvaSdk* handle, const char* serialized,
                                                       MorvaEncryptionSession** result, MorvaError** err) {
  // A NULL `serialized` is read as an empty string.
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) {
    // The text holds the key: copied into a buffer wiped when freed.
    const SecureString text(serialized == nullptr ? "" : serialized);
    // The view points into `text`, which lives until this lambda returns, so deserialization must
    // finish reading it before then.
    return sdk::sessions::DeserializeEncryptionSession(state, std::string_view(text.data(), text.size()));
  });
}

// ------------------------------------------------------------- session ids

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromFile(const char* path, char** sessionId, MorvaError** err) {
  // The session id is parsed from the file at `path`, with no instance involved.
  return c_sdk::sessionIdOf(sessionId, err, [&] { return sdk::sessions::ParseSessionIdFromFile(c_sdk::FromCString(path)); });
}

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromBytes(const unsigned char* data, int dataLen, char** sessionId,
                                                    MorvaError** err) {
  // The bytes and their length are passed through FromCView.
  return c_sdk::sessionIdOf(sessionId, err, [&] { return sdk::sessions::ParseSessionIdFromBytes(c_sdk::FromCView(data, dataLen)); });
}

MORVA_EXPORT int MorvaUtils_ParseSessionIdFromMessage(const char* message, char** sessionId, MorvaError** err) {
  // The session id is read from an encrypted message.
  return c_sdk::sessionIdOf(sessionId, err,
                            [&] { return sdk::sessions::ParseSessionIdFromMessage(c_sdk::FromCString(message)); });
}

// ------------------------------------------------- creation and retrieval

MORVA_EXPORT int MorvaSdk_CreateEncryptionSession(MorvaSdk* handle, MorvaRecipientsWithRightsArray* recipients,
                                                  const char* metadata, int useCache,
                                                  MorvaEncryptionSession** result, MorvaError** err) {
  // The recipient list is read first, so a bad list handle fails before any session is created.
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) -> Result<std::shared_ptr<sdk::EncryptionSession>> {
    MORVA_ASSIGN_OR_RETURN(std::vector<sdk::RecipientWithRights> list, c_sdk::ItemsOf(recipients));
    // Any nonzero `useCache` counts as true.
    return sdk::sessions::CreateEncryptionSession(state, list, useCache != 0, c_sdk::FromCString(metadata));
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSession(MorvaSdk* handle, const char* sessionId, int useCache,
                                                    int lookupProxyKey, int lookupGroupKey,
                                                    MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) {
    // Each int flag is a C boolean: any nonzero value, not only 1, turns it on.
    return sdk::sessions::RetrieveEncryptionSession(state, c_sdk::FromCString(sessionId), useCache != 0, lookupProxyKey != 0,
                                           lookupGroupKey != 0);
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromMessage(MorvaSdk* handle, const char* message, int useCache,
                                                               int lookupProxyKey, int lookupGroupKey,
                                                               MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) {
    // Same flags as RetrieveEncryptionSession, with the session found from a message.
    return sdk::sessions::RetrieveEncryptionSessionFromMessage(state, c_sdk::FromCString(message), useCache != 0, lookupProxyKey != 0,
                                                      lookupGroupKey != 0);
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromFile(MorvaSdk* handle, const char* path, int useCache,
                                                            int lookupProxyKey, int lookupGroupKey,
                                                            MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) {
    // Same flags again, with the session found from the file at `path`.
    return sdk::sessions::RetrieveEncryptionSessionFromFile(state, c_sdk::FromCString(path), useCache != 0, lookupProxyKey != 0,
                                                   lookupGroupKey != 0);
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveEncryptionSessionFromBytes(MorvaSdk* handle, const unsigned char* data, int dataLen,
                                                             int useCache, int lookupProxyKey, int lookupGroupKey,
                                                             MorvaEncryptionSession** result, MorvaError** err) {
  return c_sdk::sessionOn(handle, result, err, [&](sdk::State& state) {
    // Unlike the view used by the bytes utility, the data here goes through FromCBytes.
    return sdk::sessions::RetrieveEncryptionSessionFromBytes(state, c_sdk::FromCBytes(data, dataLen), useCache != 0,
                                                    lookupProxyKey != 0, lookupGroupKey != 0);
  });
}

MORVA_EXPORT int MorvaSdk_RetrieveMultipleEncryptionSessions(MorvaSdk* handle, MorvaStringArray* sessionIds,
                                                             int useCache, int lookupProxyKey, int lookupGroupKey,
                                                             MorvaEncryptionSessionArray** result, MorvaError** err) {
  // Not built on sessionOn: the sessions come back together as one array handle, not through
  // RegisterSession one by one.
  return c_sdk::CallOn(err, handle, [&](sdk::State& state) -> Status {
    // The ids are copied out of the C list before any retrieval starts.
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> ids, c_sdk::ItemsOf(sessionIds));
    MORVA_ASSIGN_OR_RETURN(auto sessions, sdk::sessions::RetrieveMultipleEncryptionSessions(state, ids, useCache != 0,
                                                                                   lookupProxyKey != 0,
                                                                                   lookupGroupKey != 0));
    *result = c_sdk::NewSessionArray(std::move(sessions));
    // Reached only after every retrieval and the array were built.
    return Ok();
  });
}
