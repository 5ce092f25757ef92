/*
 * Every export of libmorva.so called at least once, so that under ASan and
 * LSan a missing or double free in any record, list or handle shows up. The
 * flows between users of the stateful fake server reach most exports the
 * way an application does; three tables reach the rest: every release
 * function given NULL, every list's Get out of range, and every record's
 * _Free given a record filled in C (each text from malloc, each list
 * holding elements). The test suite checks that this file names every
 * export of tests/c/exports.txt.
 */
#define _POSIX_C_SOURCE 200809L

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness/c_test.h"
#include "harness/connectors_harness.h"
#include "harness/sharing_harness.h"
#include "harness/vesk_harness.h"
#include "morva.h"

static unsigned char kDbKey[64];
static const char* gUrl;
static char gDir[256];

static MorvaSdk* open_user(char which) {
  char path[300];
  MorvaInitializeOptions o = test_options(gUrl);
  /* Each user's database sits in its own subdirectory of gDir named by the letter, so gDir
     "/tmp/m" and 'B' give "/tmp/m/B"; the 300-byte buffer leaves room for the 256-byte directory
     plus "/B". */
  snprintf(path, sizeof path, "%s/%c", gDir, which);
  use_file_database(&o, path, kDbKey);
  o.EncryptionSessionCacheTTL = -1;
  return open_with(&o);
}

/* Copies a text into fresh malloc memory so that a library _Free can release it; on allocation
   failure the process exits with status 2, so callers never see NULL. */
static char* dup_text(const char* s) {
  char* out = (char*)malloc(strlen(s) + 1);
  if (out == NULL) exit(2);
  strcpy(out, s);
  return out;
}

/* Builds a new string array holding the harness id of each letter in order, e.g. "AB" gives two
   ids; the caller frees the array. */
static MorvaStringArray* ids_of(const char* letters) {
  MorvaStringArray* a = MorvaStringArray_New();
  for (; *letters; ++letters) MorvaStringArray_Add(a, sharing_harness_user(*letters));
  return a;
}

/* --------------------------------------------------------------- utilities */

static void utilities(void) {
  MorvaError* err = NULL;
  char* v1 = MorvaSdk_Version();
  char* v2 = MorvaSdk_Version();
  char* key = NULL;
  char* converted = NULL;
  /* Two calls must give two distinct buffers with equal text, and each is freed on its own, so a
     shared or static result would show up as a double free. */
  CHECK(v1 != NULL && v2 != NULL && v1 != v2 && strcmp(v1, "0.10.0-beta.1") == 0 && strcmp(v1, v2) == 0);
  free(v1);
  free(v2);
  CHECK(OK(MorvaUtils_GeneratePrivateKey(1024, &key, &err)));
  /* A PKCS#8 text is not PKCS#1: the error record is built and released. */
  EXPECT_CODE(MorvaUtils_PKCS1DERtoPKCS8(key, &converted, &e_), "OTHER_ERROR");
  /* The failed conversion leaves the out pointer at NULL, so nothing is left for the caller to
     free. */
  CHECK(converted == NULL);
  free(key);
}

/* ---------------------------------------------------------------- accounts */

static void accounts(void) {
  MorvaError* err = NULL;
  const MorvaInitializeOptions o = test_options(gUrl);
  MorvaSdk* e = NULL;
  /* A second instance on the same server, used only as the target of the identity import below. */
  MorvaSdk* copy = open_instance_at(gUrl);
  MorvaAccountInfo* info = NULL;
  MorvaCreateSubIdentityResponse* sub = NULL;
  unsigned char* bytes = NULL;
  int len = 0;
  char* enc = NULL;
  char* sign = NULL;

  /* Without a first instance there is nothing else in this block to exercise, so it stops here. */
  if (!OK(MorvaSdk_Initialize(&o, &e, &err))) return;
  CHECK(OK(MorvaUtils_GeneratePrivateKey(1024, &enc, &err)));
  CHECK(OK(MorvaUtils_GeneratePrivateKey(1024, &sign, &err)));
  /* The returned account record is released only when creation succeeds, since only then was it
     written. */
  if (OK(MorvaSdk_CreateAccount(e, "Eve", "laptop", TEST_JWT, 0, enc, sign, &info, &err))) MorvaAccountInfo_Free(info);
  /* This getter hands back a record the caller owns, released on the next line. */
  info = MorvaSdk_GetCurrentAccountInfo(e);
  CHECK(info != NULL);
  MorvaAccountInfo_Free(info);
  OK(MorvaSdk_UpdateCurrentDevice(e, &err));
  OK(MorvaSdk_Heartbeat(e, &err));
  OK(MorvaSdk_PushJWT(e, TEST_JWT, &err));
  /* The bytes from PrepareRenew feed RenewKeys and are freed afterwards; 1000LL * 86400 is
     86,400,000, and the LL keeps the product in long long. */
  if (OK(MorvaSdk_PrepareRenew(e, NULL, NULL, &bytes, &len, &err))) {
    OK(MorvaSdk_RenewKeys(e, 1000LL * 86400, NULL, NULL, bytes, len, &err));
    free(bytes);
  }
  if (OK(MorvaSdk_CreateSubIdentity(e, "phone", 0, NULL, NULL, &sub, &err))) MorvaCreateSubIdentityResponse_Free(sub);
  /* The exported identity bytes go into the other instance, then the buffer is freed whether or
     not the import worked. */
  if (OK(MorvaSdk_ExportIdentity(e, &bytes, &len, &err))) {
    OK(MorvaSdk_ImportIdentity(copy, bytes, len, &err));
    free(bytes);
  }
  OK(MorvaSdk_Close(copy, &err));
  OK(MorvaSdk_Close(e, &err));
  free(enc);
  free(sign);
}

/* ---------------------------------------------------------------- contacts */

static void contacts(MorvaSdk* a) {
  MorvaError* err = NULL;
  MorvaGetSigchainResponse* hash = NULL;
  MorvaCheckSigchainResponse* check = NULL;
  /* Position -1 asks for the last block's hash, and the check below also passes -1, so the hash
     just read must be reported as found. */
  if (OK(MorvaSdk_GetSigchainHash(a, sharing_harness_user('B'), -1, &hash, &err))) {
    if (OK(MorvaSdk_CheckSigchainHash(a, sharing_harness_user('B'), hash->Hash, -1, &check, &err))) {
      CHECK(check->Found == 1);
      /* The check record is released with plain free(), while the hash record has its own release,
         called after the check is done with hash->Hash. */
      free(check);
    }
    MorvaGetSigchainResponse_Free(hash);
  }
}

/* ---------------------------------------------------------------- sessions */

/* A session of A for A and B, sealed and opened every way, and retrieved by
 * B every way. Returns A's session (the caller frees it). */
static MorvaEncryptionSession* sessions(MorvaSdk* a, MorvaSdk* b) {
  MorvaError* err = NULL;
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  MorvaEncryptionSession* s = NULL;
  MorvaEncryptionSession* got = NULL;
  MorvaEncryptionSessionRetrievalDetails* details = NULL;
  char* id = NULL;
  char* sealed = NULL;
  char* parsed = NULL;
  char* clear = NULL;
  char* text = NULL;
  unsigned char* file = NULL;
  int fileLen = 0;
  MorvaClearFile* opened = NULL;
  char path[300];
  char* encPath = NULL;
  char* decPath = NULL;
  char* rid = NULL;
  int read = 0, forward = 0, revoke = 0;
  FILE* f;

  /* A gets explicit rights (1, 1, 1); B gets default rights, which Get reports as -1 for each
     right. */
  MorvaRecipientsWithRightsArray_Add(r, sharing_harness_user('A'), 1, 1, 1);
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, sharing_harness_user('B'));
  CHECK(MorvaRecipientsWithRightsArray_Size(r) == 2);
  /* Get writes a copy of the id that the caller frees, plus the three rights. */
  MorvaRecipientsWithRightsArray_Get(r, 1, &rid, &read, &forward, &revoke);
  CHECK(rid != NULL && read == -1 && forward == -1 && revoke == -1);
  free(rid);
  /* On failure the recipients list is released here and NULL is returned; main then skips sharing
     and frees NULL. */
  if (!OK(MorvaSdk_CreateEncryptionSession(a, r, "metadata", 1, &s, &err))) {
    MorvaRecipientsWithRightsArray_Free(r);
    return NULL;
  }
  MorvaRecipientsWithRightsArray_Free(r);
  /* The session id is kept until the end to compare against every id parsed from sealed data;
     freed just before returning. */
  id = MorvaEncryptionSession_Id(s);
  details = MorvaEncryptionSession_RetrievalDetails(s);
  /* A freshly created session reports the CREATED flow and no group id. */
  CHECK(details != NULL && details->Flow == MORVA_RETRIEVAL_FLOW_CREATED && details->GroupId == NULL);
  MorvaEncryptionSessionRetrievalDetails_Free(details);

  /* Messages. */
  OK(MorvaEncryptionSession_EncryptMessage(s, "hello", &sealed, &err));
  /* The id parsed from the sealed message must equal the session's own id. */
  if (OK(MorvaUtils_ParseSessionIdFromMessage(sealed, &parsed, &err))) CHECK(strcmp(parsed, id) == 0);
  free(parsed);
  /* B opens the session from the sealed message alone, then decrypts that message back to "hello". */
  if (OK(MorvaSdk_RetrieveEncryptionSessionFromMessage(b, sealed, 0, 0, 0, &got, &err))) {
    if (OK(MorvaEncryptionSession_DecryptMessage(got, sealed, &clear, &err))) CHECK(strcmp(clear, "hello") == 0);
    free(clear);
    MorvaEncryptionSession_Free(got);
  }

  /* Files in memory. */
  if (OK(MorvaEncryptionSession_EncryptFile(s, (const unsigned char*)"content", 7, "a.txt", &file, &fileLen, &err))) {
    /* parsed was freed above; resetting it keeps the next parse starting from NULL. */
    parsed = NULL;
    if (OK(MorvaUtils_ParseSessionIdFromBytes(file, fileLen, &parsed, &err))) CHECK(strcmp(parsed, id) == 0);
    free(parsed);
    if (OK(MorvaSdk_RetrieveEncryptionSessionFromBytes(b, file, fileLen, 0, 0, 0, &got, &err))) {
      if (OK(MorvaEncryptionSession_DecryptFile(got, file, fileLen, &opened, &err))) {
        CHECK(opened->FileContentLen == 7 && strcmp(opened->Filename, "a.txt") == 0);
        MorvaClearFile_Free(opened);
      }
      MorvaEncryptionSession_Free(got);
    }
    free(file);
  }

  /* Files on disk. */
  snprintf(path, sizeof path, "%s/clear.txt", gDir);
  /* A clear file is written under gDir to serve as the source of encryption on disk. */
  f = fopen(path, "w");
  if (f != NULL) {
    fputs("on disk", f);
    fclose(f);
  }
  if (OK(MorvaEncryptionSession_EncryptFileFromPath(s, path, &encPath, &err))) {
    /* The clear source is removed once the encrypted copy exists, and the encrypted and decrypted
       outputs are removed below, so gDir holds no leftovers. */
    remove(path);
    parsed = NULL;
    if (OK(MorvaUtils_ParseSessionIdFromFile(encPath, &parsed, &err))) CHECK(strcmp(parsed, id) == 0);
    free(parsed);
    if (OK(MorvaSdk_RetrieveEncryptionSessionFromFile(b, encPath, 0, 0, 0, &got, &err))) {
      if (OK(MorvaEncryptionSession_DecryptFileFromPath(got, encPath, &decPath, &err))) remove(decPath);
      /* decPath starts as NULL, so this free is harmless when decryption did not write a path. */
      free(decPath);
      MorvaEncryptionSession_Free(got);
    }
    remove(encPath);
    free(encPath);
  }

  /* Serialised, and retrieved by id, one or many. */
  if (OK(MorvaEncryptionSession_Serialize(s, &text, &err))) {
    if (OK(MorvaSdk_DeserializeEncryptionSession(b, text, &got, &err))) MorvaEncryptionSession_Free(got);
    free(text);
  }
  if (OK(MorvaSdk_RetrieveEncryptionSession(b, id, 1, 0, 0, &got, &err))) {
    MorvaEncryptionSessionArray* mine = MorvaEncryptionSessionArray_New();
    /* The test frees its own handle right after Add and later frees the handle Get returns, so
       under ASan it expects Add and Get each to hand over a handle the caller may free
       independently. */
    MorvaEncryptionSessionArray_Add(mine, got);
    MorvaEncryptionSession_Free(got);
    CHECK(MorvaEncryptionSessionArray_Size(mine) == 1);
    got = MorvaEncryptionSessionArray_Get(mine, 0);
    CHECK(got != NULL);
    MorvaEncryptionSession_Free(got);
    MorvaEncryptionSessionArray_Free(mine);
  }
  {
    MorvaStringArray* ids = MorvaStringArray_New();
    MorvaEncryptionSessionArray* many = NULL;
    /* The same id is added twice and two sessions are expected back, so duplicate ids are not
       merged. */
    MorvaStringArray_Add(ids, id);
    MorvaStringArray_Add(ids, id);
    if (OK(MorvaSdk_RetrieveMultipleEncryptionSessions(b, ids, 0, 0, 0, &many, &err))) {
      CHECK(MorvaEncryptionSessionArray_Size(many) == 2);
      MorvaEncryptionSessionArray_Free(many);
    }
    MorvaStringArray_Free(ids);
  }
  free(sealed);
  free(id);
  /* The session stays alive for the range and sharing checks; main releases it at the end. */
  return s;
}

/* ----------------------------------------------------------------- sharing */

static void sharing(MorvaSdk* a, MorvaSdk* c, MorvaEncryptionSession* s) {
  MorvaError* err = NULL;
  MorvaRecipientsWithRightsArray* more = MorvaRecipientsWithRightsArray_New();
  MorvaActionStatusArray* statuses = NULL;
  MorvaEncryptionSession* proxy = NULL;
  MorvaRevokeResult* revoked = NULL;
  unsigned char key[64];
  char* sid = MorvaEncryptionSession_Id(s);
  char* accessId = NULL;
  int i;
  /* The 64 key bytes run from 9 to 72 (key[0] = 9, key[63] = 72). */
  for (i = 0; i < 64; ++i) key[i] = (unsigned char)(i + 9);

  MorvaRecipientsWithRightsArray_AddWithDefaultRights(more, sharing_harness_user('C'));
  /* Adding C yields exactly one status, which must report success. */
  if (OK(MorvaEncryptionSession_AddRecipients(s, more, &statuses, &err))) {
    /* The status is read from the list and not released on its own; it goes with
       MorvaActionStatusArray_Free. */
    MorvaActionStatus* st = MorvaActionStatusArray_Get(statuses, 0);
    CHECK(MorvaActionStatusArray_Size(statuses) == 1 && st != NULL && st->Success == 1);
    MorvaActionStatusArray_Free(statuses);
  }
  MorvaRecipientsWithRightsArray_Free(more);

  /* A proxy session of A and D. */
  more = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(more, sharing_harness_user('A'));
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(more, sharing_harness_user('D'));
  /* A second session of A and D becomes a proxy of s; only its id is needed, so the local handle
     is released right away. */
  if (OK(MorvaSdk_CreateEncryptionSession(a, more, "", 0, &proxy, &err))) {
    char* pid = MorvaEncryptionSession_Id(proxy);
    OK(MorvaEncryptionSession_AddProxySession(s, pid, 1, 1, 0, &err));
    free(pid);
    MorvaEncryptionSession_Free(proxy);
  }
  MorvaRecipientsWithRightsArray_Free(more);

  /* Two-man-rule accesses, one and several; C retrieves through one. */
  if (OK(MorvaEncryptionSession_AddTmrAccess(s, "EM", "carol@example.com", key, 64, 1, 0, 0, &accessId, &err))) {
    /* The factor JWT is made for the same type and address as the access, so C can retrieve the
       session through it. */
    char* jwt = sharing_harness_factor_jwt("EM", "carol@example.com");
    MorvaTmrAccessesRetrievalFilters filters;
    MorvaEncryptionSession* byTmr = NULL;
    filters.CreatedById = NULL;
    /* The filter narrows retrieval to the access just created; CreatedById stays NULL. */
    filters.TmrAccessId = accessId;
    if (OK(MorvaSdk_RetrieveEncryptionSessionByTmr(c, jwt, sid, key, 64, &filters, 0, 0, &byTmr, &err))) {
      MorvaEncryptionSession_Free(byTmr);
    }
    free(jwt);
    free(accessId);
  }
  {
    MorvaTmrRecipientsWithRightsArray* tr = MorvaTmrRecipientsWithRightsArray_New();
    /* One access with default rights and one with explicit rights, so two statuses come back. */
    MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(tr, "EM", "erin@example.com", key, 64);
    MorvaTmrRecipientsWithRightsArray_Add(tr, "SMS", "+33612345678", key, 64, 1, 0, 0);
    CHECK(MorvaTmrRecipientsWithRightsArray_Size(tr) == 2);
    if (OK(MorvaEncryptionSession_AddMultipleTmrAccesses(s, tr, &statuses, &err))) {
      CHECK(MorvaActionStatusArray_Size(statuses) == 2);
      MorvaActionStatusArray_Free(statuses);
    }
    MorvaTmrRecipientsWithRightsArray_Free(tr);
  }

  /* Revocations: some, then the others, then all. */
  {
    /* Revocations run from narrow to wide: C alone, then everyone but the caller, then all; each
       result is released on success. */
    MorvaStringArray* who = ids_of("C");
    if (OK(MorvaEncryptionSession_RevokeRecipients(s, who, NULL, &revoked, &err))) MorvaRevokeResult_Free(revoked);
    MorvaStringArray_Free(who);
  }
  if (OK(MorvaEncryptionSession_RevokeOthers(s, &revoked, &err))) MorvaRevokeResult_Free(revoked);
  if (OK(MorvaEncryptionSession_RevokeAll(s, &revoked, &err))) MorvaRevokeResult_Free(revoked);
  free(sid);
}

/* ---------------------------------------------- group temporary keys */

/* A temporary key of `group` made by admin A, found, converted by D (who
 * joins) and deleted. */
static void group_temporary_keys(MorvaSdk* a, MorvaSdk* d, const char* group) {
  MorvaError* err = NULL;
  MorvaGroupTMRTemporaryKey* made = NULL;
  MorvaGroupTMRTemporaryKeysArray* keys = NULL;
  unsigned char oek[64];
  int pages = -1;
  int i;
  /* The 64 bytes run from 100 to 163. */
  for (i = 0; i < 64; ++i) oek[i] = (unsigned char)(100 + i);
  /* When creation fails there is no key to list, convert or delete, so nothing further runs. */
  if (!OK(MorvaSdk_CreateGroupTMRTemporaryKey(a, group, "EM", "dave@example.com", 0, oek, 64, &made, &err))) return;
  if (OK(MorvaSdk_ListGroupTMRTemporaryKeys(a, group, 0, 1, &pages, &keys, &err))) {
    MorvaGroupTMRTemporaryKey* first = MorvaGroupTMRTemporaryKeysArray_Get(keys, 0);
    /* The single listed key must carry the same Id as the one just made. */
    CHECK(MorvaGroupTMRTemporaryKeysArray_Size(keys) == 1 && first != NULL && strcmp(first->Id, made->Id) == 0);
    MorvaGroupTMRTemporaryKeysArray_Free(keys);
  }
  {
    char* jwt = sharing_harness_factor_jwt("EM", "dave@example.com");
    MorvaSearchGroupTMRTemporaryKeysOpts opts;
    /* The group text is only borrowed, so this options record is never passed to its _Free, which
       would release GroupId. */
    opts.GroupId = (char*)group;
    opts.Page = 1;
    opts.All = 0;
    if (OK(MorvaSdk_SearchGroupTMRTemporaryKeys(d, jwt, &opts, &pages, &keys, &err))) {
      CHECK(MorvaGroupTMRTemporaryKeysArray_Size(keys) == 1);
      MorvaGroupTMRTemporaryKeysArray_Free(keys);
    }
    /* made->Id is still needed here and at the deletion, so made is released only after both. */
    OK(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, made->Id, jwt, oek, 64, 0, &err));
    free(jwt);
  }
  OK(MorvaSdk_DeleteGroupTMRTemporaryKey(a, group, made->Id, &err));
  MorvaGroupTMRTemporaryKey_Free(made);
}

/* ------------------------------------------------------------------ groups */

static void groups(MorvaSdk* a, MorvaSdk* d) {
  MorvaError* err = NULL;
  MorvaStringArray* members = ids_of("AB");
  MorvaStringArray* admins = ids_of("A");
  MorvaStringArray* added = ids_of("C");
  char* group = NULL;
  int shouldRenew = -1;
  /* The group starts with A and B as members and A as admin; C is added, made admin, and removed
     again at the end. */
  if (OK(MorvaSdk_CreateGroup(a, "team", members, admins, NULL, NULL, &group, &err))) {
    OK(MorvaSdk_AddGroupMembers(a, group, added, NULL, &err));
    OK(MorvaSdk_SetGroupAdmins(a, group, added, NULL, &err));
    /* shouldRenew starts at -1, so the check fails if the call reports success without writing it;
       a newly renewed group should not need renewal. */
    if (OK(MorvaSdk_ShouldRenewGroup(a, group, &shouldRenew, &err))) CHECK(shouldRenew == 0);
    OK(MorvaSdk_RenewGroupKey(a, group, NULL, NULL, &err));
    /* The temporary-key flow runs while the group exists and before C is removed. */
    group_temporary_keys(a, d, group);
    OK(MorvaSdk_RemoveGroupMembers(a, group, added, &err));
    free(group);
  }
  MorvaStringArray_Free(members);
  MorvaStringArray_Free(admins);
  MorvaStringArray_Free(added);
}

/* -------------------------------------------------------------- connectors */

/* A adds an address (pending, then validated), B resolves it; A lists,
 * retrieves and removes it; a second address comes with a pre-validation
 * token. */
static void connectors(MorvaSdk* a, MorvaSdk* b) {
  MorvaError* err = NULL;
  MorvaConnector* added = NULL;
  MorvaConnector* other = NULL;
  MorvaConnectorsArray* list = NULL;
  MorvaConnectorTypeValueArray* pairs = MorvaConnectorTypeValueArray_New();
  MorvaStringArray* ids = NULL;
  /* The pre-validation token is made up front and released at the end even if the second address
     is never added. */
  MorvaPreValidationToken* token = connectors_harness_token("EM", "alice.other@example.com");
  char* type = NULL;
  char* value = NULL;

  if (OK(MorvaSdk_AddConnector(a, "alice@example.com", "EM", NULL, &added, &err))) {
    /* The harness gives the challenge for the pending connector; when it is NULL, validation is
       skipped. */
    char* challenge = connectors_harness_challenge(added->Id);
    if (challenge != NULL && OK(MorvaSdk_ValidateConnector(a, added->Id, challenge, &other, &err))) {
      /* A validated connector reports state "VO". */
      CHECK(strcmp(other->State, "VO") == 0);
      MorvaConnector_Free(other);
    }
    free(challenge);
    if (OK(MorvaSdk_RetrieveConnector(a, added->Id, &other, &err))) MorvaConnector_Free(other);
    if (OK(MorvaSdk_ListConnectors(a, &list, &err))) {
      /* The element from Get is only looked at, not freed; it goes with the list. */
      CHECK(MorvaConnectorsArray_Size(list) == 1 && MorvaConnectorsArray_Get(list, 0) != NULL);
      MorvaConnectorsArray_Free(list);
    }
    MorvaConnectorTypeValueArray_Add(pairs, "EM", "alice@example.com");
    CHECK(MorvaConnectorTypeValueArray_Size(pairs) == 1);
    /* Get writes copies of type and value, which the caller frees. */
    MorvaConnectorTypeValueArray_Get(pairs, 0, &type, &value);
    CHECK(type != NULL && value != NULL && strcmp(value, "alice@example.com") == 0);
    free(type);
    free(value);
    /* B resolves A's address to A's id; the string Get returns a copy, freed below. */
    if (OK(MorvaSdk_GetMorvaIdsFromConnectors(b, pairs, &ids, &err))) {
      char* owner = MorvaStringArray_Get(ids, 0);
      CHECK(owner != NULL && strcmp(owner, sharing_harness_user('A')) == 0);
      free(owner);
      MorvaStringArray_Free(ids);
    }
    if (OK(MorvaSdk_GetConnectorsFromMorvaId(b, sharing_harness_user('A'), &list, &err))) {
      CHECK(MorvaConnectorsArray_Size(list) == 1);
      MorvaConnectorsArray_Free(list);
    }
    /* Removal hands back the removed connector as a record of its own; added is released last
       because its Id is used by every call above. */
    if (OK(MorvaSdk_RemoveConnector(a, added->Id, &other, &err))) MorvaConnector_Free(other);
    MorvaConnector_Free(added);
  }
  if (OK(MorvaSdk_AddConnector(a, "alice.other@example.com", "EM", token, &added, &err))) MorvaConnector_Free(added);
  MorvaPreValidationToken_Free(token);
  MorvaConnectorTypeValueArray_Free(pairs);
}

/* ----------------------------------------------------------------- plugins */

/* A's identity saved and given back by both plugins. */
/* Re-encryption: the options, a refused run, the devices missing keys, a
 * conversion that finds nothing to convert, and the list of devices. */
static void reencryption(MorvaSdk* a) {
  MorvaError* err = NULL;
  MorvaMassReencryptOptions o = MorvaMassReencryptOptions_Defaults();
  /* Both counts start at -1, so the check below proves the refused run left them untouched. */
  MorvaMassReencryptResponse counts = {-1, -1};
  MorvaDeviceMissingKeysArray* missing = NULL;
  MorvaDeviceMissingKeysArray* own = MorvaDeviceMissingKeysArray_New();
  MorvaDeviceMissingKeys* record = (MorvaDeviceMissingKeys*)malloc(sizeof *record);
  MorvaConvertTmrAccessesResult* converted = NULL;
  MorvaTmrAccessesConvertFilters filters = {NULL, NULL, NULL};
  unsigned char key[64];
  char* jwt = sharing_harness_factor_jwt("EM", "alice@example.com");

  memset(key, 7, sizeof key);
  /* The defaults record carries a retrieve batch size of 1000. */
  CHECK(o.RetrieveBatchSize == 1000);
  EXPECT_CODE(MorvaSdk_MassReencrypt(a, "not-a-device", o, &counts, &e_), "INVALID_DEVICE_ID");
  CHECK(counts.Reencrypted == -1);
  if (OK(MorvaSdk_DevicesMissingKeys(a, 0, &missing, &err))) {
    /* With no devices missing keys the list is empty, and Get at 0 returns NULL. */
    CHECK(MorvaDeviceMissingKeysArray_Size(missing) == 0 && MorvaDeviceMissingKeysArray_Get(missing, 0) == NULL);
    MorvaDeviceMissingKeysArray_Free(missing);
  }
  /* The conversion runs only with a factor JWT; with empty filters nothing is expected to convert. */
  if (jwt != NULL && OK(MorvaSdk_ConvertTmrAccesses(a, jwt, key, 64, &filters, 0, &converted, &err))) {
    CHECK(converted->Succeeded == 0);
    MorvaConvertTmrAccessesResult_Free(converted);
  }
  free(jwt);
  /* Only SessionId is set, the other fields staying NULL, so the release frees just that text and
     leaves the stack record itself. */
  filters.SessionId = strdup("x");
  MorvaTmrAccessesConvertFilters_Free(&filters);
  record->DeviceId = strdup("device");
  /* The malloc'd record is handed to the list, and Get must return that very pointer. */
  MorvaDeviceMissingKeysArray_Add(own, record);
  CHECK(MorvaDeviceMissingKeysArray_Size(own) == 1 && MorvaDeviceMissingKeysArray_Get(own, 0) == record);
  MorvaDeviceMissingKeysArray_Free(own); /* frees its record */
  /* A second record is released by its own _Free instead of through a list. */
  record = (MorvaDeviceMissingKeys*)malloc(sizeof *record);
  record->DeviceId = strdup("device");
  MorvaDeviceMissingKeys_Free(record);
}

static void plugins(MorvaSdk* a) {
  MorvaError* err = NULL;
  /* The plugins talk to a separate fake vault server, stopped at the end of this function. */
  const char* url = vesk_harness_start();
  MorvaVeskPasswordPluginInitializeOptions o;
  MorvaVeskTMRPluginInitializeOptions t;
  MorvaVeskPasswordPlugin* pw = NULL;
  MorvaVeskTMRPlugin* tmr = NULL;
  unsigned char* identity = NULL;
  int identityLen = 0;
  unsigned char* back = NULL;
  int backLen = 0;
  unsigned char key[64];
  char* veskId = NULL;
  int i;
  /* The key bytes are 3i + 1, so key[0] = 1 and key[63] = 190. */
  for (i = 0; i < 64; ++i) key[i] = (unsigned char)(i * 3 + 1);
  /* Without a vault URL or an exported identity there is nothing to save, so the run is marked
     failed and the function returns. */
  if (url == NULL || !OK(MorvaSdk_ExportIdentity(a, &identity, &identityLen, &err))) {
    CHECK(0);
    return;
  }
  /* Zeroing first leaves every option not set below at zero or NULL; the TMR options reuse the
     same borrowed texts. */
  memset(&o, 0, sizeof o);
  o.VeskURL = (char*)url;
  o.AppId = (char*)TEST_APP_ID;
  o.LogLevel = 7;
  o.Platform = (char*)"c-test";
  memset(&t, 0, sizeof t);
  t.VeskURL = o.VeskURL;
  t.AppId = o.AppId;
  t.LogLevel = o.LogLevel;
  t.Platform = o.Platform;

  if (OK(MorvaVeskPasswordPlugin_Initialize(&o, &pw, &err))) {
    const char* user = sharing_harness_user('A');
    /* The identity is saved under password "pass", read back byte for byte, then moved to "word". */
    if (OK(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(pw, user, "pass", identity, identityLen, &veskId, &err)))
      free(veskId);
    if (OK(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(pw, user, "pass", &back, &backLen, &err))) {
      CHECK(backLen == identityLen && memcmp(back, identity, (size_t)backLen) == 0);
      free(back);
    }
    if (OK(MorvaVeskPasswordPlugin_ChangeIdentityPassword(pw, user, "pass", "word", &veskId, &err))) free(veskId);
    /* The raw-key save and retrieve use the same 64-byte key, so the retrieval should give back
       what was saved. */
    if (OK(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(pw, user, "-a-", key, 64, identity, identityLen, &veskId,
                                                           &err)))
      free(veskId);
    if (OK(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(pw, user, "-a-", key, 64, &back, &backLen, &err))) {
      free(back);
    }
    MorvaVeskPasswordPlugin_Free(pw);
  }

  if (OK(MorvaVeskTMRPlugin_Initialize(&t, &tmr, &err))) {
    /* The harness opens a vault session and reads the challenge sent to the address; both texts
       are freed after use. */
    char* session = vesk_harness_open_session(TEST_APP_ID, "EM", "alice@example.com", 0);
    char* code = vesk_harness_last_challenge("alice@example.com");
    MorvaVeskTMRPluginSaveIdentityResponse* saved = NULL;
    MorvaVeskTMRPluginRetrieveIdentityResponse* found = NULL;
    MorvaVeskTMRPluginGetFactorTokenResponse* token = NULL;
    if (OK(MorvaVeskTMRPlugin_SaveIdentity(tmr, session, "EM", "alice@example.com", key, 64, identity, identityLen,
                                           code, &saved, &err))) {
      /* The authenticated session id is copied before the response is released, because the
         release frees that text; NULL becomes "". */
      char* authenticated = dup_text(saved->AuthenticatedSessionId != NULL ? saved->AuthenticatedSessionId : "");
      MorvaVeskTMRPluginSaveIdentityResponse_Free(saved);
      if (OK(MorvaVeskTMRPlugin_RetrieveIdentity(tmr, authenticated, "EM", "alice@example.com", key, 64, "", &found,
                                                 &err))) {
        CHECK(found->IdentityLen == identityLen);
        MorvaVeskTMRPluginRetrieveIdentityResponse_Free(found);
      }
      if (OK(MorvaVeskTMRPlugin_GetFactorToken(tmr, authenticated, "EM", "alice@example.com", NULL, &token, &err))) {
        MorvaVeskTMRPluginGetFactorTokenResponse_Free(token);
      }
      free(authenticated);
    }
    free(session);
    free(code);
    MorvaVeskTMRPlugin_Free(tmr);
  }
  free(identity);
  vesk_harness_stop();
}

/* ------------------------------------------------------------------ tables */

/* Every release function given NULL does nothing. */
static void releases_of_null(void) {
  MorvaError* err = NULL;
  MorvaError_Free(NULL);
  /* Closing a NULL instance counts as success. */
  CHECK(OK(MorvaSdk_Close(NULL, &err)));
  MorvaAccountInfo_Free(NULL);
  MorvaCreateSubIdentityResponse_Free(NULL);
  MorvaGetSigchainResponse_Free(NULL);
  MorvaEncryptionSessionRetrievalDetails_Free(NULL);
  MorvaClearFile_Free(NULL);
  MorvaActionStatus_Free(NULL);
  MorvaRevokeResult_Free(NULL);
  MorvaTmrAccessesRetrievalFilters_Free(NULL);
  MorvaConnector_Free(NULL);
  MorvaPreValidationToken_Free(NULL);
  MorvaEncryptionSession_Free(NULL);
  MorvaStringArray_Free(NULL);
  MorvaRecipientsWithRightsArray_Free(NULL);
  MorvaEncryptionSessionArray_Free(NULL);
  MorvaTmrRecipientsWithRightsArray_Free(NULL);
  MorvaActionStatusArray_Free(NULL);
  MorvaConnectorTypeValueArray_Free(NULL);
  MorvaConnectorsArray_Free(NULL);
  MorvaVeskPasswordPlugin_Free(NULL);
  MorvaGroupTMRTemporaryKey_Free(NULL);
  MorvaSearchGroupTMRTemporaryKeysOpts_Free(NULL);
  MorvaGroupTMRTemporaryKeysArray_Free(NULL);
  MorvaVeskTMRPlugin_Free(NULL);
  MorvaVeskTMRPluginSaveIdentityResponse_Free(NULL);
  MorvaVeskTMRPluginRetrieveIdentityResponse_Free(NULL);
  MorvaVeskTMRPluginGetFactorTokenResponse_Free(NULL);
}

/* Builds a key record whose texts each come from malloc, so its _Free must release every text and
   the record; IsAdmin and Created are plain numbers. */
static MorvaGroupTMRTemporaryKey* filled_temporary_key(void) {
  MorvaGroupTMRTemporaryKey* r = (MorvaGroupTMRTemporaryKey*)malloc(sizeof *r);
  r->Id = dup_text("i");
  r->GroupId = dup_text("g");
  r->IsAdmin = 1;
  r->CreatedById = dup_text("c");
  r->Created = -62135596800LL;
  r->AuthFactorType = dup_text("EM");
  return r;
}

/* Each of the five connector texts is its own allocation. */
static MorvaConnector* filled_connector(void) {
  MorvaConnector* r = (MorvaConnector*)malloc(sizeof *r);
  r->MorvaId = dup_text("m");
  r->Type = dup_text("EM");
  r->Value = dup_text("v@example.com");
  r->Id = dup_text("i");
  r->State = dup_text("VO");
  return r;
}

/* A list of statuses holding one filled record. */
static MorvaActionStatusArray* filled_statuses(void) {
  /* Once added, the status record belongs to the list and is freed with it. */
  MorvaActionStatusArray* list = MorvaActionStatusArray_New();
  MorvaActionStatus* st = (MorvaActionStatus*)malloc(sizeof *st);
  st->Id = dup_text("id");
  st->Success = 0;
  st->ErrorCode = dup_text("403 NO_ACL");
  st->Result = dup_text("result");
  MorvaActionStatusArray_Add(list, st);
  return list;
}

/* Every list's Get out of range (negative, at Size, far past it) on a list
 * holding one element leaves the list as it was and hands out nothing the
 * caller would have to free. */
static void gets_out_of_range(MorvaEncryptionSession* s) {
  /* 1 equals the Size of each one-element list, so it is the first index past the end; INT_MAX and
     INT_MIN probe the extremes. */
  static const int outside[] = {-1, 1, INT_MAX, INT_MIN};
  unsigned char key[64];
  size_t i;
  MorvaStringArray* strings = MorvaStringArray_New();
  MorvaRecipientsWithRightsArray* recipients = MorvaRecipientsWithRightsArray_New();
  MorvaTmrRecipientsWithRightsArray* tmr = MorvaTmrRecipientsWithRightsArray_New();
  MorvaEncryptionSessionArray* sessions = MorvaEncryptionSessionArray_New();
  MorvaActionStatusArray* statuses = MorvaActionStatusArray_New();
  /* calloc leaves every field but Id zero or NULL, so the list's release frees only Id. */
  MorvaActionStatus* status = (MorvaActionStatus*)calloc(1, sizeof *status);
  MorvaConnectorTypeValueArray* pairs = MorvaConnectorTypeValueArray_New();
  MorvaConnectorsArray* connectors = MorvaConnectorsArray_New();
  MorvaGroupTMRTemporaryKeysArray* temporaryKeys = MorvaGroupTMRTemporaryKeysArray_New();
  memset(key, 7, sizeof key);
  MorvaStringArray_Add(strings, "x");
  MorvaRecipientsWithRightsArray_Add(recipients, "x", 1, 1, 1);
  MorvaTmrRecipientsWithRightsArray_Add(tmr, "EM", "x@example.com", key, 64, 1, 1, 1);
  /* The session is added only if sessions() produced one; the size check below expects 0 or 1
     accordingly. */
  if (s != NULL) MorvaEncryptionSessionArray_Add(sessions, s);
  status->Id = dup_text("x");
  MorvaActionStatusArray_Add(statuses, status);
  MorvaConnectorTypeValueArray_Add(pairs, "EM", "x@example.com");
  MorvaConnectorsArray_Add(connectors, filled_connector());
  MorvaGroupTMRTemporaryKeysArray_Add(temporaryKeys, filled_temporary_key());

  for (i = 0; i < sizeof outside / sizeof outside[0]; ++i) {
    const int at = outside[i];
    /* Out values start at non-NULL sentinels, so the checks prove Get wrote NULL instead of
       leaving them. */
    char* id = (char*)0x1;
    char* type = (char*)0x1;
    char* value = (char*)0x1;
    unsigned char* k = (unsigned char*)0x1;
    /* The ints start at 5 so the checks prove rights were reset to -1 and the key length to 0. */
    int len = 5, read = 5, forward = 5, revoke = 5;
    CHECK(MorvaStringArray_Get(strings, at) == NULL);
    MorvaRecipientsWithRightsArray_Get(recipients, at, &id, &read, &forward, &revoke);
    CHECK(id == NULL && read == -1 && forward == -1 && revoke == -1);
    MorvaTmrRecipientsWithRightsArray_Get(tmr, at, &type, &value, &k, &len, &read, &forward, &revoke);
    CHECK(type == NULL && value == NULL && k == NULL && len == 0);
    CHECK(MorvaEncryptionSessionArray_Get(sessions, at) == NULL);
    CHECK(MorvaActionStatusArray_Get(statuses, at) == NULL);
    /* The TMR Get just set type and value to NULL, so they are primed again before the pair Get. */
    type = value = (char*)0x1;
    MorvaConnectorTypeValueArray_Get(pairs, at, &type, &value);
    CHECK(type == NULL && value == NULL);
    CHECK(MorvaConnectorsArray_Get(connectors, at) == NULL);
    CHECK(MorvaGroupTMRTemporaryKeysArray_Get(temporaryKeys, at) == NULL);
  }
  CHECK(MorvaConnectorTypeValueArray_Size(pairs) == 1 && MorvaConnectorsArray_Size(connectors) == 1);
  CHECK(MorvaGroupTMRTemporaryKeysArray_Size(temporaryKeys) == 1);
  CHECK(MorvaStringArray_Size(strings) == 1 && MorvaRecipientsWithRightsArray_Size(recipients) == 1 &&
        MorvaTmrRecipientsWithRightsArray_Size(tmr) == 1 && MorvaActionStatusArray_Size(statuses) == 1);
  CHECK(MorvaEncryptionSessionArray_Size(sessions) == (s != NULL ? 1 : 0));
  MorvaStringArray_Free(strings);
  MorvaRecipientsWithRightsArray_Free(recipients);
  MorvaTmrRecipientsWithRightsArray_Free(tmr);
  /* s is used later by sharing and freed in main, so releasing this list must not release the
     caller's session. */
  MorvaEncryptionSessionArray_Free(sessions);
  MorvaActionStatusArray_Free(statuses); /* frees `status` */
  MorvaConnectorTypeValueArray_Free(pairs);
  MorvaConnectorsArray_Free(connectors); /* frees its record */
  MorvaGroupTMRTemporaryKeysArray_Free(temporaryKeys);
}

/* Every record's _Free given a record with every field filled: a field the
 * release forgets leaks, one it frees twice (or one it should leave) is a
 * double free. */
static void releases_of_filled_records(void) {
  MorvaError* err = NULL;
  {
    MorvaAccountInfo* r = (MorvaAccountInfo*)malloc(sizeof *r);
    r->UserId = dup_text("u");
    r->DeviceId = dup_text("d");
    r->DeviceExpires = 1;
    MorvaAccountInfo_Free(r);
  }
  {
    MorvaCreateSubIdentityResponse* r = (MorvaCreateSubIdentityResponse*)malloc(sizeof *r);
    r->DeviceId = dup_text("d");
    r->BackupKey = (unsigned char*)dup_text("secret");
    r->BackupKeyLen = 6;
    MorvaCreateSubIdentityResponse_Free(r);
  }
  {
    MorvaGetSigchainResponse* r = (MorvaGetSigchainResponse*)malloc(sizeof *r);
    r->Hash = dup_text("h");
    r->Position = 0;
    MorvaGetSigchainResponse_Free(r);
  }
  {
    MorvaEncryptionSessionRetrievalDetails* r = (MorvaEncryptionSessionRetrievalDetails*)malloc(sizeof *r);
    r->Flow = MORVA_RETRIEVAL_FLOW_VIA_PROXY;
    r->GroupId = dup_text("g");
    r->ProxySessionId = dup_text("p");
    r->FromCache = 1;
    MorvaEncryptionSessionRetrievalDetails_Free(r);
  }
  {
    MorvaClearFile* r = (MorvaClearFile*)malloc(sizeof *r);
    r->Filename = dup_text("f");
    r->SessionId = dup_text("s");
    r->FileContent = (unsigned char*)dup_text("c");
    r->FileContentLen = 1;
    MorvaClearFile_Free(r);
  }
  {
    MorvaActionStatusArray* list = filled_statuses();
    /* The list lends this record; a separate owned copy is built from it. */
    MorvaActionStatus* lent = MorvaActionStatusArray_Get(list, 0);
    MorvaActionStatus* own = (MorvaActionStatus*)malloc(sizeof *own);
    *own = *lent; /* the same fields, copied: */
    own->Id = dup_text(lent->Id);
    own->ErrorCode = dup_text(lent->ErrorCode);
    own->Result = dup_text(lent->Result);
    MorvaActionStatus_Free(own);
    MorvaActionStatusArray_Free(list);
  }
  {
    MorvaRevokeResult* r = (MorvaRevokeResult*)malloc(sizeof *r);
    /* The revoke result holds two lists of one filled status each, so its release must reach the
       lists and their records. */
    r->Recipients = filled_statuses();
    r->ProxySessions = filled_statuses();
    MorvaRevokeResult_Free(r);
  }
  MorvaConnector_Free(filled_connector());
  MorvaGroupTMRTemporaryKey_Free(filled_temporary_key());
  {
    /* A stack record: its release frees GroupId only, and the record itself stays the caller's. */
    MorvaSearchGroupTMRTemporaryKeysOpts r;
    r.GroupId = dup_text("g");
    r.Page = 1;
    r.All = 0;
    MorvaSearchGroupTMRTemporaryKeysOpts_Free(&r);
  }
  {
    MorvaVeskTMRPluginSaveIdentityResponse* r = (MorvaVeskTMRPluginSaveIdentityResponse*)malloc(sizeof *r);
    r->VeskId = dup_text("v");
    r->AuthenticatedSessionId = dup_text("s");
    MorvaVeskTMRPluginSaveIdentityResponse_Free(r);
  }
  {
    MorvaVeskTMRPluginRetrieveIdentityResponse* r = (MorvaVeskTMRPluginRetrieveIdentityResponse*)malloc(sizeof *r);
    r->Identity = (unsigned char*)dup_text("identity");
    r->IdentityLen = 8;
    r->ShouldRenewKey = 1;
    r->AuthenticatedSessionId = dup_text("s");
    MorvaVeskTMRPluginRetrieveIdentityResponse_Free(r);
  }
  {
    MorvaVeskTMRPluginGetFactorTokenResponse* r = (MorvaVeskTMRPluginGetFactorTokenResponse*)malloc(sizeof *r);
    r->Token = dup_text("t");
    r->AuthenticatedSessionId = dup_text("s");
    MorvaVeskTMRPluginGetFactorTokenResponse_Free(r);
  }
  {
    /* Texts and record from malloc, all released. */
    MorvaPreValidationToken* r = (MorvaPreValidationToken*)malloc(sizeof *r);
    r->DomainValidationKeyId = dup_text("k");
    r->Nonce = dup_text("n");
    r->Token = dup_text("t");
    MorvaPreValidationToken_Free(r);
  }
  {
    /* An in-record: its texts are released, the record stays the caller's. */
    MorvaTmrAccessesRetrievalFilters r;
    r.CreatedById = dup_text("c");
    r.TmrAccessId = dup_text("t");
    MorvaTmrAccessesRetrievalFilters_Free(&r);
  }
  {
    /* An error record as the library builds it. */
    MorvaSdk* closed = open_local_instance();
    CHECK(OK(MorvaSdk_Close(closed, &err)));
    /* err is reset so the check proves Heartbeat wrote a new error. */
    err = NULL;
    CHECK(MorvaSdk_Heartbeat(closed, &err) == -1 && err != NULL);
    MorvaError_Free(err);
  }
}

int main(void) {
  MorvaError* err = NULL;
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaSdk* c;
  MorvaSdk* d;
  MorvaEncryptionSession* s;

  test_db_key(kDbKey, 5);
  make_temp_dir(gDir, sizeof gDir, "morva-every-export");
  /* Every instance opens against this fake server; without it nothing can run, so the program
     exits with 1. */
  gUrl = sharing_harness_start(gDir, kDbKey);
  if (gUrl == NULL) return 1;
  /* One instance per user, each with its own database under gDir. */
  a = open_user('A');
  b = open_user('B');
  c = open_user('C');
  d = open_user('D');

  /* sessions() must run before the range and sharing checks that use s, and sharing ends by
     revoking every access to s. */
  utilities();
  accounts();
  contacts(a);
  s = sessions(a, b);
  gets_out_of_range(s);
  if (s != NULL) sharing(a, c, s);
  groups(a, d);
  connectors(a, b);
  reencryption(a);
  plugins(a);
  releases_of_null();
  releases_of_filled_records();

  /* s may be NULL here when sessions() failed, and its release accepts NULL. */
  MorvaEncryptionSession_Free(s);
  OK(MorvaSdk_Close(a, &err));
  OK(MorvaSdk_Close(b, &err));
  OK(MorvaSdk_Close(c, &err));
  OK(MorvaSdk_Close(d, &err));
  /* The instances are closed before the server stops, and the directory is removed last. */
  sharing_harness_stop();
  remove_tree(gDir);
  return finish();
}
