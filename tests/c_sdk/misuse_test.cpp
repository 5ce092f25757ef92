// The same misuse of a handle gets the same answer from every export family:
// a closed, never handed out or NULL instance is "SDK_CLOSED" everywhere; a
// released, never handed out or NULL session or list is refused with the
// registry's error, never dereferenced, and no out-pointer is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "c_sdk/c_instance.hpp"
#include "c_sdk/frame.hpp"
#include "morva.h"

namespace {

// Lets std::unique_ptr release a MorvaError through MorvaError_Free, so an error taken into
// CErrorPtr is freed on every exit path of a check, including an ASSERT that returns early.
struct CErrorDeleter {
  void operator()(MorvaError* e) const { MorvaError_Free(e); }
};
using CErrorPtr = std::unique_ptr<MorvaError, CErrorDeleter>;

using morva::c_sdk::testing::kSerialized;

using morva::c_sdk::testing::OpenMemoryInstance;

// Every out-pointer of the table's calls points at this sentinel: a call that
// writes one is caught.
void* const kUntouched = reinterpret_cast<void*>(0x5EA1);

// Filled only by Out while an export's arguments are evaluated inside one table call;
// ExpectRefused clears it before each call and reads it right after, so it lists exactly that
// call's out-pointers. Outputs passed by plain address, such as &len or &counts, never enter it
// and are not checked.
std::vector<void**> gOutSlots;  // the out-pointers handed to the current call

// Presets a result slot to the sentinel, records the slot's address for the check, and returns
// that address as the out-pointer argument; after a refused call the slot must still hold
// kUntouched.
template <class T>
T** Out(T*& slot) {
  slot = static_cast<T*>(kUntouched);
  gOutSlots.push_back(reinterpret_cast<void**>(&slot));
  return &slot;
}

// One row of an export table: the name used in failure messages, and a call that takes the misused
// handle as void* so one table shape fits instances, sessions and both plugin kinds. Each lambda
// casts the pointer back to its export's handle type without checking it.
struct Export {
  const char* name;
  std::function<int(void* handle, MorvaError** err)> call;
};

// A call is refused with `code` (and details naming `detail` when given), and
// writes nothing but the error.
void ExpectRefused(const std::vector<Export>& table, void* handle, const char* misuse, const char* code,
                   const char* detail) {
  // Rows are checked one after another; a failed EXPECT in one row does not stop later rows, but
  // the ASSERT on a missing error returns and skips the rest of the table.
  for (const Export& e : table) {
    MorvaError* raw = nullptr;
    gOutSlots.clear();
    // Out runs while this call's arguments are built, so the slots recorded since the clear belong
    // to this call alone.
    const int rc = e.call(handle, &raw);
    // Ownership is taken before any ASSERT, so the error is freed even when the check stops early.
    CErrorPtr err(raw);
    // Checked before the return code, so a written out-pointer is reported even when the call also
    // fails in the expected way.
    for (void** slot : gOutSlots) EXPECT_EQ(*slot, kUntouched) << e.name << " wrote an out-pointer on " << misuse;
    EXPECT_EQ(rc, -1) << e.name << " on " << misuse;
    // Stops here on a missing error because the next lines read err->Code and err->Details.
    ASSERT_NE(err, nullptr) << e.name << " on " << misuse;
    EXPECT_STREQ(err->Code, code) << e.name << " on " << misuse << ": " << err->Details;
    if (detail != nullptr) {
      // A substring search, not a prefix match: the expected type name may appear anywhere in the
      // details.
      EXPECT_NE(std::string(err->Details).find(detail), std::string::npos) << e.name << ": " << err->Details;
    }
  }
}

// The exports that take an instance, from each family: accounts, contacts,
// sessions, sharing and re-encryption.
std::vector<Export> InstanceExports() {
  // Result slots are function-level statics: the lambdas reach them without capture, and their
  // addresses stay valid after the table is returned, while ExpectRefused reads them through
  // gOutSlots. Rows share slots of the same type, which is harmless because Out resets a slot
  // before each call.
  static MorvaAccountInfo* info;
  static MorvaCreateSubIdentityResponse* sub;
  static unsigned char* bytes;
  static int len;
  static MorvaGetSigchainResponse* hash;
  static MorvaCheckSigchainResponse* check;
  static MorvaEncryptionSession* session;
  static MorvaEncryptionSessionArray* sessions;
  static MorvaMassReencryptResponse counts;
  static MorvaDeviceMissingKeysArray* devices;
  static MorvaConvertTmrAccessesResult* converted;
  static MorvaStringArray* ids;
  static MorvaConnector* connector;
  static MorvaConnectorsArray* connectors;
  // A well-formed UUID text passed wherever an export wants an id, so the id argument is not
  // itself malformed.
  const char* id = "5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f";
  // No validation here; whether the pointer is a live instance is left to each export.
  auto sdk = [](void* h) { return static_cast<MorvaSdk*>(h); };
  // Apart from the handle, the arguments are literals, NULLs or zero lengths; every row must still
  // come back as "SDK_CLOSED", so the handle check has to answer before any of them are looked at.
  return {
      {"CreateAccount", [=](void* h, MorvaError** e) { return MorvaSdk_CreateAccount(sdk(h), "a", "d", "j.w.t", 0, nullptr, nullptr, Out(info), e); }},
      {"UpdateCurrentDevice", [=](void* h, MorvaError** e) { return MorvaSdk_UpdateCurrentDevice(sdk(h), e); }},
      {"RenewKeys", [=](void* h, MorvaError** e) { return MorvaSdk_RenewKeys(sdk(h), 0, nullptr, nullptr, nullptr, 0, e); }},
      {"CreateSubIdentity", [=](void* h, MorvaError** e) { return MorvaSdk_CreateSubIdentity(sdk(h), "d", 0, nullptr, nullptr, Out(sub), e); }},
      {"ImportIdentity", [=](void* h, MorvaError** e) { return MorvaSdk_ImportIdentity(sdk(h), nullptr, 0, e); }},
      {"PrepareRenew", [=](void* h, MorvaError** e) { return MorvaSdk_PrepareRenew(sdk(h), nullptr, nullptr, Out(bytes), &len, e); }},
      {"ExportIdentity", [=](void* h, MorvaError** e) { return MorvaSdk_ExportIdentity(sdk(h), Out(bytes), &len, e); }},
      {"PushJWT", [=](void* h, MorvaError** e) { return MorvaSdk_PushJWT(sdk(h), "j.w.t", e); }},
      {"Heartbeat", [=](void* h, MorvaError** e) { return MorvaSdk_Heartbeat(sdk(h), e); }},
      {"GetSigchainHash", [=](void* h, MorvaError** e) { return MorvaSdk_GetSigchainHash(sdk(h), id, -1, Out(hash), e); }},
      {"CheckSigchainHash", [=](void* h, MorvaError** e) { return MorvaSdk_CheckSigchainHash(sdk(h), id, "x", -1, Out(check), e); }},
      {"DeserializeEncryptionSession", [=](void* h, MorvaError** e) { return MorvaSdk_DeserializeEncryptionSession(sdk(h), kSerialized, Out(session), e); }},
      {"CreateEncryptionSession", [=](void* h, MorvaError** e) { return MorvaSdk_CreateEncryptionSession(sdk(h), nullptr, "", 1, Out(session), e); }},
      {"RetrieveEncryptionSession", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveEncryptionSession(sdk(h), id, 1, 0, 0, Out(session), e); }},
      {"RetrieveEncryptionSessionFromMessage", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveEncryptionSessionFromMessage(sdk(h), "m", 1, 0, 0, Out(session), e); }},
      {"RetrieveEncryptionSessionFromFile", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveEncryptionSessionFromFile(sdk(h), "/nonexistent", 1, 0, 0, Out(session), e); }},
      {"RetrieveEncryptionSessionFromBytes", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveEncryptionSessionFromBytes(sdk(h), nullptr, 0, 1, 0, 0, Out(session), e); }},
      {"RetrieveMultipleEncryptionSessions", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveMultipleEncryptionSessions(sdk(h), nullptr, 1, 0, 0, Out(sessions), e); }},
      {"RetrieveEncryptionSessionByTmr", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveEncryptionSessionByTmr(sdk(h), "j.w.t", id, nullptr, 0, nullptr, 0, 1, Out(session), e); }},
      {"MassReencrypt", [=](void* h, MorvaError** e) { return MorvaSdk_MassReencrypt(sdk(h), id, MorvaMassReencryptOptions_Defaults(), &counts, e); }},
      {"DevicesMissingKeys", [=](void* h, MorvaError** e) { return MorvaSdk_DevicesMissingKeys(sdk(h), 1, Out(devices), e); }},
      {"ConvertTmrAccesses", [=](void* h, MorvaError** e) { return MorvaSdk_ConvertTmrAccesses(sdk(h), "j.w.t", nullptr, 0, nullptr, 0, Out(converted), e); }},
      {"GetMorvaIdsFromConnectors", [=](void* h, MorvaError** e) { return MorvaSdk_GetMorvaIdsFromConnectors(sdk(h), nullptr, Out(ids), e); }},
      {"GetConnectorsFromMorvaId", [=](void* h, MorvaError** e) { return MorvaSdk_GetConnectorsFromMorvaId(sdk(h), id, Out(connectors), e); }},
      {"AddConnector", [=](void* h, MorvaError** e) { return MorvaSdk_AddConnector(sdk(h), "a@b.c", "EM", nullptr, Out(connector), e); }},
      {"ValidateConnector", [=](void* h, MorvaError** e) { return MorvaSdk_ValidateConnector(sdk(h), id, "c", Out(connector), e); }},
      {"RemoveConnector", [=](void* h, MorvaError** e) { return MorvaSdk_RemoveConnector(sdk(h), id, Out(connector), e); }},
      {"ListConnectors", [=](void* h, MorvaError** e) { return MorvaSdk_ListConnectors(sdk(h), Out(connectors), e); }},
      {"RetrieveConnector", [=](void* h, MorvaError** e) { return MorvaSdk_RetrieveConnector(sdk(h), id, Out(connector), e); }},
  };
}

// The fallible exports that take a session, from the sessions and sharing families.
std::vector<Export> SessionExports() {
  // Statics for the same reason as in InstanceExports: reached without capture, and still alive
  // when their addresses are checked.
  static char* text;
  static unsigned char* bytes;
  static int len;
  static MorvaClearFile* file;
  static MorvaActionStatusArray* statuses;
  static MorvaRevokeResult* revoked;
  // A local array; [=] copies all three bytes into each closure, so the lambdas stay usable after
  // this function returns.
  const unsigned char content[] = {1, 2, 3};
  // Unchecked cast; the export itself must reject a handle the registry does not hold.
  auto s = [](void* h) { return static_cast<MorvaEncryptionSession*>(h); };
  return {
      {"EncryptMessage", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_EncryptMessage(s(h), "m", Out(text), e); }},
      {"DecryptMessage", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_DecryptMessage(s(h), "m", Out(text), e); }},
      {"EncryptFile", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_EncryptFile(s(h), content, 3, "f", Out(bytes), &len, e); }},
      {"DecryptFile", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_DecryptFile(s(h), content, 3, Out(file), e); }},
      {"EncryptFileFromPath", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_EncryptFileFromPath(s(h), "/nonexistent", Out(text), e); }},
      {"DecryptFileFromPath", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_DecryptFileFromPath(s(h), "/nonexistent", Out(text), e); }},
      {"Serialize", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_Serialize(s(h), Out(text), e); }},
      {"AddRecipients", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_AddRecipients(s(h), nullptr, Out(statuses), e); }},
      {"AddProxySession", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_AddProxySession(s(h), "p", 1, 1, 1, e); }},
      {"RevokeRecipients", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_RevokeRecipients(s(h), nullptr, nullptr, Out(revoked), e); }},
      {"RevokeAll", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_RevokeAll(s(h), Out(revoked), e); }},
      {"RevokeOthers", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_RevokeOthers(s(h), Out(revoked), e); }},
      {"AddTmrAccess", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_AddTmrAccess(s(h), "EM", "a@b.c", nullptr, 0, 1, 1, 1, Out(text), e); }},
      {"AddMultipleTmrAccesses", [=](void* h, MorvaError** e) { return MorvaEncryptionSession_AddMultipleTmrAccesses(s(h), nullptr, Out(statuses), e); }},
  };
}

// The fallible exports of the two backup plugins (a handle of each kind).
std::vector<Export> PasswordPluginExports() {
  // Result slots of the password plugin rows: text is shared by the three rows that return a
  // string, bytes and len by the two that return identity bytes.
  static char* text;
  static unsigned char* bytes;
  static int len;
  // A zeroed 64-byte buffer copied into each closure; the rows pass it with a length of either 64
  // or 3.
  const unsigned char key[64] = {};
  auto p = [](void* h) { return static_cast<MorvaVeskPasswordPlugin*>(h); };
  return {
      {"SaveIdentityFromPassword", [=](void* h, MorvaError** e) { return MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p(h), "u", "pw", key, 3, Out(text), e); }},
      {"SaveIdentityFromRawKeys", [=](void* h, MorvaError** e) { return MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p(h), "u", "k", key, 64, key, 3, Out(text), e); }},
      {"RetrieveIdentityFromPassword", [=](void* h, MorvaError** e) { return MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p(h), "u", "pw", Out(bytes), &len, e); }},
      {"RetrieveIdentityFromRawKeys", [=](void* h, MorvaError** e) { return MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p(h), "u", "k", key, 64, Out(bytes), &len, e); }},
      {"ChangeIdentityPassword", [=](void* h, MorvaError** e) { return MorvaVeskPasswordPlugin_ChangeIdentityPassword(p(h), "u", "a", "b", Out(text), e); }},
  };
}
// Same shape as PasswordPluginExports, for the two-man-rule plugin: three rows, each with its own
// static result slot.
std::vector<Export> TMRPluginExports() {
  static MorvaVeskTMRPluginSaveIdentityResponse* saved;
  static MorvaVeskTMRPluginRetrieveIdentityResponse* found;
  static MorvaVeskTMRPluginGetFactorTokenResponse* token;
  const unsigned char key[64] = {};
  auto t = [](void* h) { return static_cast<MorvaVeskTMRPlugin*>(h); };
  return {
      {"SaveIdentity", [=](void* h, MorvaError** e) { return MorvaVeskTMRPlugin_SaveIdentity(t(h), "s", "EM", "a@b.c", key, 64, key, 3, "c", Out(saved), e); }},
      {"RetrieveIdentity", [=](void* h, MorvaError** e) { return MorvaVeskTMRPlugin_RetrieveIdentity(t(h), "s", "EM", "a@b.c", key, 64, "c", Out(found), e); }},
      {"GetFactorToken", [=](void* h, MorvaError** e) { return MorvaVeskTMRPlugin_GetFactorToken(t(h), "s", "EM", "a@b.c", "c", Out(token), e); }},
  };
}

// An open instance and a session of it, for the calls that need live ones.
class Misuse : public ::testing::Test {
 protected:
  // Each test gets a fresh in-memory instance and one session deserialized from kSerialized; the
  // ASSERTs end the test when either cannot be made.
  void SetUp() override {
    sdk_ = OpenMemoryInstance();
    ASSERT_NE(sdk_, nullptr);
    MorvaError* raw = nullptr;
    ASSERT_EQ(MorvaSdk_DeserializeEncryptionSession(sdk_, kSerialized, &session_, &raw), 0);
  }
  // Frees the session before closing the instance it came from; Close is expected to report
  // success here too.
  void TearDown() override {
    MorvaEncryptionSession_Free(session_);
    MorvaError* raw = nullptr;
    EXPECT_EQ(MorvaSdk_Close(sdk_, &raw), 0);
  }
  MorvaSdk* sdk_ = nullptr;
  MorvaEncryptionSession* session_ = nullptr;
};

TEST_F(Misuse, InstanceHandleClosedUnknownOrNullIsSdkClosedFromEveryFamily) {
  // Opened and closed inside the test, so the pointer was once valid. &notAnInstance points at a
  // stack int the SDK never handed out. All three handles must get "SDK_CLOSED", with no detail
  // checked.
  MorvaSdk* closed = OpenMemoryInstance();
  ASSERT_NE(closed, nullptr);
  MorvaError* raw = nullptr;
  ASSERT_EQ(MorvaSdk_Close(closed, &raw), 0);
  int notAnInstance = 0;
  const auto table = InstanceExports();
  ExpectRefused(table, closed, "a closed instance", "SDK_CLOSED", nullptr);
  ExpectRefused(table, &notAnInstance, "a handle never handed out", "SDK_CLOSED", nullptr);
  ExpectRefused(table, nullptr, "NULL", "SDK_CLOSED", nullptr);
  // This accessor has no error out-parameter, so a handle that is not open is answered with NULL
  // instead of an error.
  EXPECT_EQ(MorvaSdk_GetCurrentAccountInfo(closed), nullptr);
  EXPECT_EQ(MorvaSdk_GetCurrentAccountInfo(nullptr), nullptr);
  // Closing again, or closing NULL, has nothing to do.
  EXPECT_EQ(MorvaSdk_Close(closed, &raw), 0);
  EXPECT_EQ(MorvaSdk_Close(nullptr, &raw), 0);
  // raw was never reset, so its being null shows that none of the three Close calls in this test
  // set an error.
  EXPECT_EQ(raw, nullptr);
}

TEST_F(Misuse, SessionHandleReleasedUnknownOrNullIsRefusedTheSameWay) {
  // Deserialized from the fixture's instance and freed at once, giving a pointer that was valid
  // and is no longer held; the fixture's own session stays live throughout.
  MorvaEncryptionSession* released = nullptr;
  MorvaError* raw = nullptr;
  ASSERT_EQ(MorvaSdk_DeserializeEncryptionSession(sdk_, kSerialized, &released, &raw), 0);
  MorvaEncryptionSession_Free(released);
  int notASession = 0;
  const auto table = SessionExports();
  // Each of the three handles goes through the whole table, and every refusal must be
  // "OTHER_ERROR" with details naming MorvaEncryptionSession.
  for (void* h : {static_cast<void*>(released), static_cast<void*>(&notASession), static_cast<void*>(nullptr)}) {
    ExpectRefused(table, h, "a session handle not held", "OTHER_ERROR", "MorvaEncryptionSession");
    // The two accessors without an error out-parameter answer NULL for all three handles.
    EXPECT_EQ(MorvaEncryptionSession_Id(static_cast<MorvaEncryptionSession*>(h)), nullptr);
    EXPECT_EQ(MorvaEncryptionSession_RetrievalDetails(static_cast<MorvaEncryptionSession*>(h)), nullptr);
  }
}

// A list argument the registry does not hold is refused by every export that
// reads one (NULL is an empty list there), and a list's own functions answer
// as for an empty list.
TEST_F(Misuse, ListHandleReleasedOrUnknownIsRefusedByEveryReader) {
  // Local copies of the fixture's handles, captured by reference by the reader lambdas, which live
  // only as long as this test body.
  MorvaSdk* sdk = sdk_;
  MorvaEncryptionSession* session = session_;

  // Statics, as in the tables above, so Out can preset them and the check can read them after each
  // call.
  static MorvaEncryptionSession* out;
  static MorvaEncryptionSessionArray* outs;
  static MorvaActionStatusArray* statuses;
  static MorvaRevokeResult* revoked;
  static MorvaStringArray* ids;
  // kind is the list type name that the details of that reader's refusal must contain.
  struct Reader {
    const char* name;
    const char* kind;
    std::function<int(void* list, MorvaError** err)> call;
  };
  // Every other argument of a reader is a live handle or NULL; RevokeRecipients appears twice so
  // each of its two list arguments is tried while the other is NULL.
  const std::vector<Reader> readers = {
      {"CreateEncryptionSession", "MorvaRecipientsWithRightsArray",
       [&](void* l, MorvaError** e) { return MorvaSdk_CreateEncryptionSession(sdk, static_cast<MorvaRecipientsWithRightsArray*>(l), "", 1, Out(out), e); }},
      {"RetrieveMultipleEncryptionSessions", "MorvaStringArray",
       [&](void* l, MorvaError** e) { return MorvaSdk_RetrieveMultipleEncryptionSessions(sdk, static_cast<MorvaStringArray*>(l), 1, 0, 0, Out(outs), e); }},
      {"AddRecipients", "MorvaRecipientsWithRightsArray",
       [&](void* l, MorvaError** e) { return MorvaEncryptionSession_AddRecipients(session, static_cast<MorvaRecipientsWithRightsArray*>(l), Out(statuses), e); }},
      {"RevokeRecipients (users)", "MorvaStringArray",
       [&](void* l, MorvaError** e) { return MorvaEncryptionSession_RevokeRecipients(session, static_cast<MorvaStringArray*>(l), nullptr, Out(revoked), e); }},
      {"RevokeRecipients (proxies)", "MorvaStringArray",
       [&](void* l, MorvaError** e) { return MorvaEncryptionSession_RevokeRecipients(session, nullptr, static_cast<MorvaStringArray*>(l), Out(revoked), e); }},
      {"AddMultipleTmrAccesses", "MorvaTmrRecipientsWithRightsArray",
       [&](void* l, MorvaError** e) { return MorvaEncryptionSession_AddMultipleTmrAccesses(session, static_cast<MorvaTmrRecipientsWithRightsArray*>(l), Out(statuses), e); }},
      {"GetMorvaIdsFromConnectors", "MorvaConnectorTypeValueArray",
       [&](void* l, MorvaError** e) { return MorvaSdk_GetMorvaIdsFromConnectors(sdk, static_cast<MorvaConnectorTypeValueArray*>(l), Out(ids), e); }},
  };
  // Created and freed at once, so strings is a pointer the registry handed out and no longer
  // holds.
  MorvaStringArray* strings = MorvaStringArray_New();
  MorvaStringArray_Free(strings);
  int notAList = 0;
  // Both handles are tried with every reader, so the released string array is also passed where a
  // reader expects another list type; the details must still name the type that reader expects.
  for (void* list : {static_cast<void*>(strings), static_cast<void*>(&notAList)}) {
    for (const Reader& r : readers) {
      // A one-row table per reader, so each refusal is matched against that reader's own kind.
      ExpectRefused({{r.name, r.call}}, list, "a list handle not held", "OTHER_ERROR", r.kind);
    }
  }
  // The released array behaves as empty: size 0, Get gives NULL, and Add is dropped, so the size
  // is still 0 after it.
  EXPECT_EQ(MorvaStringArray_Size(strings), 0);
  EXPECT_EQ(MorvaStringArray_Get(strings, 0), nullptr);
  MorvaStringArray_Add(strings, "ignored");
  EXPECT_EQ(MorvaStringArray_Size(strings), 0);
  // The same empty answers hold for the other list types, both for NULL and for the stack int cast
  // to each type.
  EXPECT_EQ(MorvaRecipientsWithRightsArray_Size(nullptr), 0);
  EXPECT_EQ(MorvaEncryptionSessionArray_Get(nullptr, 0), nullptr);
  EXPECT_EQ(MorvaActionStatusArray_Get(reinterpret_cast<MorvaActionStatusArray*>(&notAList), 0), nullptr);
  EXPECT_EQ(MorvaTmrRecipientsWithRightsArray_Size(reinterpret_cast<MorvaTmrRecipientsWithRightsArray*>(&notAList)), 0);
  auto* devices = reinterpret_cast<MorvaDeviceMissingKeysArray*>(&notAList);
  EXPECT_EQ(MorvaDeviceMissingKeysArray_Size(devices), 0);
  EXPECT_EQ(MorvaDeviceMissingKeysArray_Get(devices, 0), nullptr);
  // Called with a handle the registry does not hold, to show that it simply returns.
  MorvaDeviceMissingKeysArray_Free(devices);
  EXPECT_EQ(MorvaConnectorsArray_Get(reinterpret_cast<MorvaConnectorsArray*>(&notAList), 0), nullptr);
  // type and value start pointing at a local buffer, so NULL afterwards proves the getter wrote
  // both; unlike the refused exports, this getter does write its outputs, setting them to NULL for
  // an unknown list.
  char untouched[] = "untouched";
  char* type = untouched;
  char* value = untouched;
  MorvaConnectorTypeValueArray_Get(reinterpret_cast<MorvaConnectorTypeValueArray*>(&notAList), 0, &type, &value);
  EXPECT_EQ(type, nullptr);
  EXPECT_EQ(value, nullptr);
}

}  // namespace

namespace {

// A released, never handed out or NULL plugin handle is refused by every
// operation of its plugin before anything is sent (the VeskURL reaches no
// server), and its _Free does nothing.
TEST(PluginMisuse, ReleasedUnknownOrNullPluginsAreRefusedByEveryOperation) {
  // Options are zero-initialized, then given a loopback URL at port 1 and a log level; the TMR
  // options below point at the same URL string.
  MorvaVeskPasswordPluginInitializeOptions options{};
  options.VeskURL = const_cast<char*>("http://127.0.0.1:1");
  options.LogLevel = 7;
  MorvaVeskTMRPluginInitializeOptions tmrOptions{};
  tmrOptions.VeskURL = options.VeskURL;
  tmrOptions.LogLevel = 7;
  MorvaVeskPasswordPlugin* password = nullptr;
  MorvaVeskTMRPlugin* tmr = nullptr;
  MorvaError* raw = nullptr;
  // Both plugins are created and then freed at once, so password and tmr hold pointers that were
  // handed out and are no longer held.
  ASSERT_EQ(MorvaVeskPasswordPlugin_Initialize(&options, &password, &raw), 0);
  ASSERT_EQ(MorvaVeskTMRPlugin_Initialize(&tmrOptions, &tmr, &raw), 0);
  MorvaVeskPasswordPlugin_Free(password);
  MorvaVeskTMRPlugin_Free(tmr);
  int notAPlugin = 0;
  // Each of the three handles runs through both tables; every refusal is "OTHER_ERROR" with
  // details naming the expected plugin type, as with sessions.
  for (void* h : {static_cast<void*>(password), static_cast<void*>(&notAPlugin), static_cast<void*>(nullptr)}) {
    ExpectRefused(PasswordPluginExports(), h, "a password plugin not held", "OTHER_ERROR", "MorvaVeskPasswordPlugin");
    ExpectRefused(TMRPluginExports(), h, "a two-man-rule plugin not held", "OTHER_ERROR", "MorvaVeskTMRPlugin");
  }
  // A second free of the already released handles, which must return without effect.
  MorvaVeskPasswordPlugin_Free(password);
  MorvaVeskTMRPlugin_Free(tmr);
}

}  // namespace
