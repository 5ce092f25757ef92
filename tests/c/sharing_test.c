/* Sharing sessions from C between four users on the stateful fake server:
 * adding recipients, a proxy session, revocation (some, others, all), a
 * recipient without the forward right, and two-man-rule accesses. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/sharing_harness.h"
#include "morva.h"

static unsigned char kDbKey[64];
static const char* gUrl;
static char gDir[256];

/* Each letter gets its own database file, e.g. 'B' opens "<gDir>/B" with the shared key. The cache
   TTL of -1 keeps retrieved keys for the whole run, which lets revokes_one_recipient still read
   from B's cache after B is revoked. */
static MorvaSdk* open_user(char which) {
  char path[300];
  snprintf(path, sizeof path, "%s/%c", gDir, which);
  char name[2] = {which, 0};
  MorvaInitializeOptions o = test_options(gUrl);
  use_file_database(&o, path, kDbKey);
  o.EncryptionSessionCacheTTL = -1; /* never expires */
  o.LogNoColor = 1;
  o.InstanceName = name;
  return open_with(&o);
}

/* A new session of `owner` for the users named in `members` (letters). */
static MorvaEncryptionSession* create_for(MorvaSdk* owner, const char* members) {
  /* Each letter is mapped to its user id by sharing_harness_user, so "AB" adds two recipients with
     default rights. An empty string gives an empty list. */
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  for (const char* m = members; *m; ++m) MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, sharing_harness_user(*m));
  MorvaEncryptionSession* s = NULL;
  MorvaError* err = NULL;
  /* The result is only logged by OK. On failure `s` stays NULL, and the caller gets NULL back. */
  OK(MorvaSdk_CreateEncryptionSession(owner, r, "", 0, &s, &err));
  MorvaRecipientsWithRightsArray_Free(r);
  return s;
}

/* Retrieves `id` as `who` and checks it opens `message` to "hello". */
static int reads(MorvaSdk* who, const char* id, const char* message, int useCache, int lookupProxy) {
  MorvaEncryptionSession* s = NULL;
  MorvaError* err = NULL;
  /* Any nonzero return means the user cannot read: the error is released and 0 returned. A refused
     retrieval and a wrong plaintext therefore look the same to callers. */
  if (MorvaSdk_RetrieveEncryptionSession(who, id, useCache, lookupProxy, 0, &s, &err) != 0) {
    MorvaError_Free(err);
    return 0;
  }
  char* clear = NULL;
  /* The && keeps strcmp from running on a NULL `clear` when decryption fails. */
  int good = OK(MorvaEncryptionSession_DecryptMessage(s, message, &clear, &err)) && strcmp(clear, "hello") == 0;
  free(clear);
  MorvaEncryptionSession_Free(s);
  return good;
}

/* The code a retrieval fails with (static buffer), "" on success. */
static const char* retrieval_code(MorvaSdk* who, const char* id, int useCache, int lookupProxy) {
  /* The buffer is static, so each call overwrites the last result. Callers compare it at once
     inside CHECK. It is emptied first so a successful retrieval returns "". */
  static char code[128];
  MorvaEncryptionSession* s = NULL;
  MorvaError* err = NULL;
  code[0] = 0;
  if (MorvaSdk_RetrieveEncryptionSession(who, id, useCache, lookupProxy, 0, &s, &err) == 0) {
    MorvaEncryptionSession_Free(s);
    return code;
  }
  /* The code is copied before the error is released so it outlives the error. Codes longer than
     127 characters are cut short. */
  snprintf(code, sizeof code, "%s", err->Code);
  MorvaError_Free(err);
  return code;
}

/* Same letter-to-id mapping as create_for. The caller releases the array with
   MorvaStringArray_Free. */
static MorvaStringArray* ids_of(const char* letters) {
  MorvaStringArray* a = MorvaStringArray_New();
  for (const char* m = letters; *m; ++m) MorvaStringArray_Add(a, sharing_harness_user(*m));
  return a;
}

/* The status of `id` in the list, or NULL. */
static MorvaActionStatus* status_of(MorvaActionStatusArray* list, const char* id) {
  /* Linear search that returns the first status whose Id matches. It returns NULL when none does,
     so callers can test the result before reading its fields. */
  for (int i = 0; i < MorvaActionStatusArray_Size(list); ++i) {
    MorvaActionStatus* s = MorvaActionStatusArray_Get(list, i);
    if (strcmp(s->Id, id) == 0) return s;
  }
  return NULL;
}

/* What later steps read of the first session: its handle, its id and a
 * message sealed with it. */
typedef struct {
  /* The handle is owned by main from the end of adds_recipients_later, and main frees all three
     fields after every step has run. */
  MorvaEncryptionSession* s;
  char* sid;
  char* msg;
} Shared;

/* A shares with B; adds C later; C reads. */
static void adds_recipients_later(MorvaSdk* a, MorvaSdk* b, MorvaSdk* c, Shared* sh) {
  MorvaError* err = NULL;
  MorvaEncryptionSession* s = create_for(a, "AB");
  char* sid = MorvaEncryptionSession_Id(s);
  char* msg = NULL;
  OK(MorvaEncryptionSession_EncryptMessage(s, "hello", &msg, &err));
  CHECK(reads(b, sid, msg, 0, 0));
  /* Before C is added it has no key on the server, so its uncached retrieval is refused. */
  CHECK(strcmp(retrieval_code(c, sid, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  MorvaRecipientsWithRightsArray* more = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(more, sharing_harness_user('C'));
  MorvaActionStatusArray* statuses = NULL;
  /* The statuses are only read when the call succeeds. One entry is expected, C's, with success
     and neither error nor result. */
  if (OK(MorvaEncryptionSession_AddRecipients(s, more, &statuses, &err))) {
    CHECK(MorvaActionStatusArray_Size(statuses) == 1);
    MorvaActionStatus* st = status_of(statuses, sharing_harness_user('C'));
    CHECK(st != NULL && st->Success == 1 && st->ErrorCode == NULL && st->Result == NULL);
    MorvaActionStatusArray_Free(statuses);
  }
  MorvaRecipientsWithRightsArray_Free(more);
  CHECK(reads(c, sid, msg, 0, 0));
  /* Ownership of the handle, id and message passes to `sh`. The later steps borrow them, and main
     releases them. */
  sh->s = s;
  sh->sid = sid;
  sh->msg = msg;
}

/* A proxy session P readable by D; D reads S through P (flow 3). P and its
 * id are handed back in `p` and `pid`. */
static void reads_through_proxy(MorvaSdk* a, MorvaSdk* d, const Shared* sh, MorvaEncryptionSession** p,
                                char** pid) {
  MorvaError* err = NULL;
  *p = create_for(a, "AD");
  *pid = MorvaEncryptionSession_Id(*p);
  /* Before the proxy link exists, even a retrieval with proxy lookup enabled fails for D. */
  CHECK(strcmp(retrieval_code(d, sh->sid, 0, 1), "NO_TOKEN_FOR_YOU") == 0);
  OK(MorvaEncryptionSession_AddProxySession(sh->s, *pid, 1, 1, 0, &err));
  {
    MorvaEncryptionSession* viaProxy = NULL;
    /* The last-but-one argument of 1 turns on the proxy lookup. The details must name P as the
       proxy and show the key was not served from cache. */
    if (OK(MorvaSdk_RetrieveEncryptionSession(d, sh->sid, 0, 1, 0, &viaProxy, &err))) {
      MorvaEncryptionSessionRetrievalDetails* det = MorvaEncryptionSession_RetrievalDetails(viaProxy);
      CHECK(det->Flow == MORVA_RETRIEVAL_FLOW_VIA_PROXY && det->ProxySessionId != NULL &&
            strcmp(det->ProxySessionId, *pid) == 0 && det->FromCache == 0);
      MorvaEncryptionSessionRetrievalDetails_Free(det);
      char* clear = NULL;
      CHECK(OK(MorvaEncryptionSession_DecryptMessage(viaProxy, sh->msg, &clear, &err)) && strcmp(clear, "hello") == 0);
      free(clear);
      MorvaEncryptionSession_Free(viaProxy);
    }
  }
}

/* Revoke B: its uncached retrieval fails, a cached one still reads. */
static void revokes_one_recipient(MorvaSdk* b, const Shared* sh) {
  MorvaError* err = NULL;
  /* useCache 1 stores the key in B's cache, which never expires here. */
  CHECK(reads(b, sh->sid, sh->msg, 1, 0)); /* B caches the key */
  {
    MorvaStringArray* revoked = ids_of("B");
    MorvaRevokeResult* res = NULL;
    /* B's entry in Recipients must report success, and no proxy sessions are touched, so
       ProxySessions is empty. */
    if (OK(MorvaEncryptionSession_RevokeRecipients(sh->s, revoked, NULL, &res, &err))) {
      MorvaActionStatus* st = status_of(res->Recipients, sharing_harness_user('B'));
      CHECK(st != NULL && st->Success == 1 && st->ErrorCode == NULL);
      CHECK(MorvaActionStatusArray_Size(res->ProxySessions) == 0);
      MorvaRevokeResult_Free(res);
    }
    MorvaStringArray_Free(revoked);
  }
  /* The server now refuses B, yet the cached copy below still opens the message. Revocation does
     not clear keys already cached locally. */
  CHECK(strcmp(retrieval_code(b, sh->sid, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  CHECK(reads(b, sh->sid, sh->msg, 1, 0));
}

/* A recipient without the forward right cannot add others: the server
 * refuses with 403 "NO_ACL", the request is sent once more with the
 * lookups forced, and the refusal is returned. */
static void refuses_recipient_without_forward_right(MorvaSdk* a, MorvaSdk* b, MorvaSdk* c) {
  MorvaError* err = NULL;
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, sharing_harness_user('A'));
  /* B gets rights 1,0,0, the recipient the checks below expect to be refused when forwarding. */
  MorvaRecipientsWithRightsArray_Add(r, sharing_harness_user('B'), 1, 0, 0);
  MorvaEncryptionSession* s2 = NULL;
  OK(MorvaSdk_CreateEncryptionSession(a, r, "", 0, &s2, &err));
  MorvaRecipientsWithRightsArray_Free(r);
  char* s2id = MorvaEncryptionSession_Id(s2);
  MorvaEncryptionSession* s2b = NULL;
  if (OK(MorvaSdk_RetrieveEncryptionSession(b, s2id, 0, 0, 0, &s2b, &err))) {
    MorvaRecipientsWithRightsArray* toC = MorvaRecipientsWithRightsArray_New();
    MorvaRecipientsWithRightsArray_AddWithDefaultRights(toC, sharing_harness_user('C'));
    /* The add_key POST count is taken first: going from N to N+2 shows the first attempt plus
       exactly one repeat. */
    const size_t before = sharing_harness_requests("POST", "/api/message/[^/]+/add_key/");
    MorvaActionStatusArray* none = NULL;
    err = NULL;
    CHECK(MorvaEncryptionSession_AddRecipients(s2b, toC, &none, &err) == -1);
    CHECK(err != NULL && err->Status == 403 && strcmp(err->Code, "NO_ACL") == 0);
    CHECK(none == NULL);
    MorvaError_Free(err);
    CHECK(sharing_harness_requests("POST", "/api/message/[^/]+/add_key/") == before + 2);
    MorvaRecipientsWithRightsArray_Free(toC);
    MorvaEncryptionSession_Free(s2b);
  }
  /* The refused add leaves no key for C on the server. */
  CHECK(strcmp(retrieval_code(c, s2id, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  free(s2id);
  MorvaEncryptionSession_Free(s2);
}

/* Two-man-rule accesses for e-mail factors. */
static void grants_two_man_rule_accesses(MorvaSdk* c, MorvaSdk* d, const Shared* sh) {
  MorvaError* err = NULL;
  MorvaEncryptionSession* s = sh->s;
  const char* sid = sh->sid;
  const char* msg = sh->msg;
  unsigned char key[65], wrong[64]; /* key[64]: for a key one byte too long */
  /* The extra byte is set so the 65-byte call reads no uninitialised memory. */
  key[64] = 0;
  for (int i = 0; i < 64; ++i) {
    /* `key` runs 200 down to 137 and `wrong` runs 3 up to 66. The two never match, so `wrong`
       cannot open an access made with `key`. */
    key[i] = (unsigned char)(200 - i);
    wrong[i] = (unsigned char)(i + 3);
  }
  char* accessId = NULL;
  EXPECT_CODE(MorvaEncryptionSession_AddTmrAccess(s, "EM", "carol@example.com", key, 63, 1, 1, 0, &accessId, &e_),
        "SYMKEY_DECODE_INVALID_LENGTH");
  if (OK(MorvaEncryptionSession_AddTmrAccess(s, "EM", "carol@example.com", key, 64, 1, 1, 0, &accessId, &err))) {
    CHECK(accessId != NULL && strlen(accessId) > 0);
    char* jwt = sharing_harness_factor_jwt("EM", "carol@example.com");
    char* otherJwt = sharing_harness_factor_jwt("EM", "dave@example.com");
    /* The filter keeps only the access just added. It is not passed to
       MorvaTmrAccessesRetrievalFilters_Free because that would release accessId, which is freed
       below. */
    MorvaTmrAccessesRetrievalFilters filters = {NULL, accessId};
    MorvaEncryptionSession* byTmr = NULL;
    if (OK(MorvaSdk_RetrieveEncryptionSessionByTmr(c, jwt, sid, key, 64, &filters, 0, 0, &byTmr, &err))) {
      MorvaEncryptionSessionRetrievalDetails* det = MorvaEncryptionSession_RetrievalDetails(byTmr);
      CHECK(det->Flow == MORVA_RETRIEVAL_FLOW_VIA_TMR_ACCESS && det->FromCache == 0);
      MorvaEncryptionSessionRetrievalDetails_Free(det);
      char* clear = NULL;
      CHECK(OK(MorvaEncryptionSession_DecryptMessage(byTmr, msg, &clear, &err)) && strcmp(clear, "hello") == 0);
      free(clear);
      MorvaEncryptionSession_Free(byTmr);
    }
    /* Each call changes one input from the successful retrieval: the key, the factor's token, then
       the session id. Each is expected to fail with its own code. */
    EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionByTmr(c, jwt, sid, wrong, 64, NULL, 0, 0, &byTmr, &e_),
          "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE");
    EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionByTmr(c, otherJwt, sid, key, 64, NULL, 0, 0, &byTmr, &e_),
          "TMR_ACCESS_NOT_FOUND");
    EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionByTmr(c, jwt, "not-a-uuid", key, 64, NULL, 0, 0, &byTmr, &e_),
          "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
    free(jwt);
    free(otherJwt);
    free(accessId);
  }

  /* Several factors at once, one of them with a key of the wrong length:
   * nothing is sent. Then two good ones. */
  MorvaTmrRecipientsWithRightsArray* tr = MorvaTmrRecipientsWithRightsArray_New();
  MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(tr, "EM", "erin@example.com", key, 64);
  MorvaTmrRecipientsWithRightsArray_Add(tr, "SMS", "+33612345678", key, 65, 1, 0, 2);
  MorvaActionStatusArray* tmrStatuses = NULL;
  EXPECT_CODE(MorvaEncryptionSession_AddMultipleTmrAccesses(s, tr, &tmrStatuses, &e_), "SYMKEY_DECODE_INVALID_LENGTH");
  MorvaTmrRecipientsWithRightsArray_Free(tr);
  tr = MorvaTmrRecipientsWithRightsArray_New();
  MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(tr, "EM", "erin@example.com", key, 64);
  /* The SMS access is sealed with `wrong`, the key D uses below. Each factor's access goes with
     the key given for it. */
  MorvaTmrRecipientsWithRightsArray_Add(tr, "SMS", "+33612345678", wrong, 64, 1, 0, 0);
  if (OK(MorvaEncryptionSession_AddMultipleTmrAccesses(s, tr, &tmrStatuses, &err))) {
    CHECK(MorvaActionStatusArray_Size(tmrStatuses) == 2);
    /* Statuses are looked up by the factor value, so each status Id is that value. A successful
       access carries a Result. */
    MorvaActionStatus* st = status_of(tmrStatuses, "+33612345678");
    CHECK(st != NULL && st->Success == 1 && st->Result != NULL && st->ErrorCode == NULL);
    MorvaActionStatusArray_Free(tmrStatuses);
  }
  MorvaTmrRecipientsWithRightsArray_Free(tr);
  char* smsJwt = sharing_harness_factor_jwt("SMS", "+33612345678");
  MorvaEncryptionSession* bySms = NULL;
  if (OK(MorvaSdk_RetrieveEncryptionSessionByTmr(d, smsJwt, sid, wrong, 64, NULL, 1, 1, &bySms, &err))) {
    MorvaEncryptionSession_Free(bySms);
    /* Cached: served again without a request, whatever the token. */
    const size_t before = sharing_harness_requests("GET", "/api/tmr_keys/");
    if (OK(MorvaSdk_RetrieveEncryptionSessionByTmr(d, "x.y.z", sid, wrong, 64, NULL, 1, 1, &bySms, &err))) {
      MorvaEncryptionSessionRetrievalDetails* det = MorvaEncryptionSession_RetrievalDetails(bySms);
      CHECK(det->Flow == MORVA_RETRIEVAL_FLOW_VIA_TMR_ACCESS && det->FromCache == 1);
      MorvaEncryptionSessionRetrievalDetails_Free(det);
      MorvaEncryptionSession_Free(bySms);
    }
    /* An unchanged count proves the cached retrieval, even with the bogus "x.y.z" token, made no
       request for the key. */
    CHECK(sharing_harness_requests("GET", "/api/tmr_keys/") == before);
  }
  free(smsJwt);
}

/* RevokeOthers leaves only A. */
static void revokes_others(MorvaSdk* a, MorvaSdk* c, MorvaSdk* d, const Shared* sh) {
  MorvaError* err = NULL;
  MorvaRevokeResult* res = NULL;
  /* The result is released unread. The checks below judge the revocation by who can still
     retrieve. */
  if (OK(MorvaEncryptionSession_RevokeOthers(sh->s, &res, &err))) MorvaRevokeResult_Free(res);
  CHECK(strcmp(retrieval_code(c, sh->sid, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  /* D is refused even with the proxy lookup on, so the proxy route is gone as well. */
  CHECK(strcmp(retrieval_code(d, sh->sid, 0, 1), "NO_TOKEN_FOR_YOU") == 0);
  CHECK(reads(a, sh->sid, sh->msg, 0, 0));
}

/* RevokeAll: nobody reads it any more, A included. */
static void revokes_all(MorvaSdk* a, MorvaSdk* b, MorvaSdk* c) {
  MorvaError* err = NULL;
  /* A fresh session is used so revoking everything leaves sh's session as it was. */
  MorvaEncryptionSession* s3 = create_for(a, "ABC");
  char* s3id = MorvaEncryptionSession_Id(s3);
  char* m3 = NULL;
  OK(MorvaEncryptionSession_EncryptMessage(s3, "hello", &m3, &err));
  CHECK(reads(b, s3id, m3, 0, 0));
  MorvaRevokeResult* res = NULL;
  if (OK(MorvaEncryptionSession_RevokeAll(s3, &res, &err))) MorvaRevokeResult_Free(res);
  CHECK(strcmp(retrieval_code(b, s3id, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  CHECK(strcmp(retrieval_code(c, s3id, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  /* After RevokeAll even the creator's uncached retrieval is refused. */
  CHECK(strcmp(retrieval_code(a, s3id, 0, 0), "NO_TOKEN_FOR_YOU") == 0);
  free(m3);
  free(s3id);
  MorvaEncryptionSession_Free(s3);
}

int main(void) {
  /* The same key protects the harness state and every user's database. */
  test_db_key(kDbKey, 7);
  make_temp_dir(gDir, sizeof gDir, "morva-sharing");
  gUrl = sharing_harness_start(gDir, kDbKey);
  /* Without a server URL no user can be opened, so the test stops with 1. */
  if (gUrl == NULL) return 1;
  MorvaSdk* a = open_user('A');
  MorvaSdk* b = open_user('B');
  MorvaSdk* c = open_user('C');
  MorvaSdk* d = open_user('D');
  MorvaError* err = NULL;
  Shared sh = {NULL, NULL, NULL};
  MorvaEncryptionSession* p = NULL;
  char* pid = NULL;

  /* The order matters. The proxy step needs sh from the first step. The revocations of B, others
     and all depend on the reads that come before them, and revokes_others expects D's proxy access
     made earlier. */
  adds_recipients_later(a, b, c, &sh);
  reads_through_proxy(a, d, &sh, &p, &pid);
  revokes_one_recipient(b, &sh);
  refuses_recipient_without_forward_right(a, b, c);
  grants_two_man_rule_accesses(c, d, &sh);
  revokes_others(a, c, d, &sh);
  revokes_all(a, b, c);

  /* These were handed to main by the steps: sh's three fields and the proxy P with its id. */
  free(sh.msg);
  free(pid);
  free(sh.sid);
  MorvaEncryptionSession_Free(p);
  MorvaEncryptionSession_Free(sh.s);
  MorvaSdk* all[] = {a, b, c, d};
  /* Every instance is closed before the harness stops and the directory with the databases is
     removed. */
  for (int i = 0; i < 4; ++i) OK(MorvaSdk_Close(all[i], &err));
  sharing_harness_stop();
  remove_tree(gDir);
  return finish();
}
