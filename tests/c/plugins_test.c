/* The identity backup plugins from C against the fake key-storage server:
 * the whole road (save with a password, retrieve in a fresh plugin, import
 * into a fresh instance, open a session sealed before), wrong passwords, raw
 * keys, password changes, the two-man-rule challenge flow, header values
 * refused before sending, and a trace log that holds none of the secrets. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/sharing_harness.h"
#include "harness/vesk_harness.h"
#include "morva.h"

/* Every plugin here uses the shared test application id, except where a case passes a bad one on
   purpose. */
#define APP_ID TEST_APP_ID

/* Base URL returned by vesk_harness_start; password_plugin and tmr_plugin build every plugin on
   it. */
static const char* gVesk;
/* Key for the file databases of the whole-road test; main fills it with test_db_key. */
static unsigned char kDbKey[64];
/* Temporary directory for the seeded databases and the trace log; main removes it at the end. */
static char gDir[256];

/* The two plugins take two records of the same fields; both are named as
 * plain C structs here. */
static struct MorvaVeskPasswordPluginInitializeOptions options_for(const char* url, const char* appId,
                                                                   signed char level) {
  struct MorvaVeskPasswordPluginInitializeOptions o;
  /* Zeroing the record first leaves every field not set below at zero or NULL. */
  memset(&o, 0, sizeof o);
  o.VeskURL = (char*)url;
  o.AppId = (char*)appId;
  o.LogLevel = level;
  o.LogNoColor = 1;
  o.InstanceName = (char*)"c-test";
  o.Platform = (char*)"c-test";
  return o;
}

/* Builds a password plugin on gVesk at the given log level. appId is APP_ID, except for the header
   tests, which pass values containing CR or LF. */
static MorvaVeskPasswordPlugin* password_plugin(const char* appId, signed char level) {
  MorvaVeskPasswordPluginInitializeOptions o = options_for(gVesk, appId, level);
  MorvaVeskPasswordPlugin* p = NULL;
  MUST(MorvaVeskPasswordPlugin_Initialize(&o, &p, &e_));
  return p;
}

static struct MorvaVeskTMRPluginInitializeOptions tmr_options_for(const char* url, const char* appId,
                                                                  signed char level) {
  /* The two-man-rule record is filled field by field from the password one, so both plugins get
     the same defaults. */
  const struct MorvaVeskPasswordPluginInitializeOptions same = options_for(url, appId, level);
  struct MorvaVeskTMRPluginInitializeOptions o;
  memset(&o, 0, sizeof o);
  o.VeskURL = same.VeskURL;
  o.AppId = same.AppId;
  o.LogLevel = same.LogLevel;
  o.LogNoColor = same.LogNoColor;
  o.InstanceName = same.InstanceName;
  o.Platform = same.Platform;
  return o;
}

/* Always uses gVesk and APP_ID; only the log level varies, with 7 in the tests and -1 for the
   trace log. */
static MorvaVeskTMRPlugin* tmr_plugin(signed char level) {
  MorvaVeskTMRPluginInitializeOptions o = tmr_options_for(gVesk, APP_ID, level);
  MorvaVeskTMRPlugin* p = NULL;
  MUST(MorvaVeskTMRPlugin_Initialize(&o, &p, &e_));
  return p;
}

/* The error of a call expected to fail (NULL when it did not). */
static MorvaError* failure_of(int rc, MorvaError** err, int line) {
  /* A failure counts only when the call returned -1 and also wrote an error. Any other outcome is
     reported with the caller's line and added to failures, and NULL tells the caller to skip its
     checks on the error. */
  if (rc == -1 && *err != NULL) return *err;
  fprintf(stderr, "line %d: expected a failure, got rc=%d\n", line, rc);
  ++failures;
  return NULL;
}
/* err is reset before the call so that an error left over from an earlier call cannot pass as this
   one's; the caller frees the error it gets back. */
#define FAILURE(call) (err = NULL, failure_of((call), &err, __LINE__))

static int same_bytes(const unsigned char* a, int alen, const unsigned char* b, int blen) {
  /* The lengths must match before memcmp runs, so a shorter result never matches a prefix of the
     wanted bytes. */
  return alen == blen && memcmp(a, b, (size_t)alen) == 0;
}

/* Whether the last push sent `member` as exactly `want`. */
static int pushed(const char* member, const char* want) {
  /* The harness answers "" when there was no push or no such text member, so only an exact match
     passes. */
  char* sent = vesk_harness_last_member("/push/", member);
  const int same = strcmp(sent, want) == 0;
  free(sent);
  return same;
}

/* Retrieves with a password and compares with the expected identity. */
static int retrieves(MorvaVeskPasswordPlugin* p, const char* user, const char* password, const unsigned char* want,
                     int wantLen) {
  unsigned char* got = NULL;
  /* Starts at -1 so that a length the call never wrote cannot match a wanted length. */
  int gotLen = -1;
  MorvaError* err = NULL;
  if (MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, user, password, &got, &gotLen, &err) != 0) {
    /* The error is printed so that a failed retrieval can be told apart in the output from a wrong
       identity; both cases return 0. */
    fprintf(stderr, "retrieve failed: %s %s\n", err->Code, err->Details);
    MorvaError_Free(err);
    return 0;
  }
  int same = same_bytes(got, gotLen, want, wantLen);
  free(got);
  return same;
}

/* ------------------------------------------------------------------ the whole road */

static MorvaSdk* open_sdk(const char* api, char* dbPath) {
  MorvaInitializeOptions o = test_options(api);
  if (dbPath != NULL) use_file_database(&o, dbPath, kDbKey);
  return open_with(&o);
}

static void test_whole_road(void) {
  char dbA[300];
  /* The sharing server runs only for this test: it seeds users A to D under gDir with kDbKey and
     is stopped at the end of the test. */
  const char* api = sharing_harness_start(gDir, kDbKey);
  CHECK(api != NULL);
  if (api == NULL) return;
  /* The same path that start used for user A, so open_sdk opens A's seeded file database. */
  snprintf(dbA, sizeof dbA, "%s/A", gDir);
  const char* userA = sharing_harness_user('A');

  /* On the first machine: a session sealed for A, then the identity saved. */
  MorvaSdk* first = open_sdk(api, dbA);
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  /* A is the only recipient of the session created below. */
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, userA);
  MorvaEncryptionSession* session = NULL;
  char* sealed = NULL;
  MUST(MorvaSdk_CreateEncryptionSession(first, r, "", 0, &session, &e_));
  MorvaRecipientsWithRightsArray_Free(r);
  MUST(MorvaEncryptionSession_EncryptMessage(session, "sealed before the backup", &sealed, &e_));
  MorvaEncryptionSession_Free(session);
  unsigned char* identity = NULL;
  int identityLen = 0;
  /* The identity is exported while the first instance is open; the bytes are kept until the second
     instance has imported them. */
  MUST(MorvaSdk_ExportIdentity(first, &identity, &identityLen, &e_));
  /* The first instance is closed before the backup and before the second instance opens. */
  MUST(MorvaSdk_Close(first, &e_));

  MorvaVeskPasswordPlugin* saver = password_plugin(APP_ID, 7);
  char* veskId = NULL;
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(saver, userA, "correct horse", identity, identityLen, &veskId,
                                                        &e_));
  CHECK(veskId != NULL && veskId[0] != '\0');
  free(veskId);
  MorvaVeskPasswordPlugin_Free(saver);

  /* On a new machine: a fresh plugin and a fresh instance in memory. */
  MorvaVeskPasswordPlugin* fetcher = password_plugin(APP_ID, 7);
  unsigned char* back = NULL;
  int backLen = 0;
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(fetcher, userA, "correct horse", &back, &backLen, &e_));
  CHECK(same_bytes(back, backLen, identity, identityLen));
  /* A NULL path gives an in-memory database, so the second instance starts with nothing but what
     it imports. */
  MorvaSdk* second = open_sdk(api, NULL);
  MUST(MorvaSdk_ImportIdentity(second, back, backLen, &e_));
  MorvaEncryptionSession* opened = NULL;
  char* clear = NULL;
  /* This succeeds only if the imported identity gives access to the session sealed on the first
     instance. */
  MUST(MorvaSdk_RetrieveEncryptionSessionFromMessage(second, sealed, 0, 0, 0, &opened, &e_));
  /* The decryption is attempted only when a session came back. */
  if (opened != NULL) {
    MUST(MorvaEncryptionSession_DecryptMessage(opened, sealed, &clear, &e_));
    CHECK(clear != NULL && strcmp(clear, "sealed before the backup") == 0);
    MorvaEncryptionSession_Free(opened);
  }
  free(clear);
  free(back);
  free(sealed);
  free(identity);
  MUST(MorvaSdk_Close(second, &e_));
  MorvaVeskPasswordPlugin_Free(fetcher);
  /* Stops the sharing server; main runs this test last, after the key-storage tests. */
  sharing_harness_stop();
}

/* ------------------------------------------------------------------ password plugin */

static const unsigned char kIdentity[] = "an exported identity, as bytes \x00\x01\x02 with a zero inside";
/* sizeof counts the embedded zero byte and the final terminator, so the identity is handled as
   binary data and not as a C string. */
#define IDENTITY_LEN ((int)sizeof kIdentity)

static void test_password(void) {
  MorvaVeskPasswordPlugin* p = password_plugin(APP_ID, 7);
  MorvaError* err = NULL;
  MorvaError* e = NULL;
  char* id1 = NULL;
  char* id2 = NULL;

  /* Two saves under one password: the same secret, two different texts (new
   * salts), the same entry. */
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "user-1", "pw", kIdentity, IDENTITY_LEN, &id1, &e_));
  /* Read right after each save, because last_member only sees the latest push. */
  char* secret1 = vesk_harness_last_member("/push/", "secret");
  char* text1 = vesk_harness_last_member("/push/", "data_b64");
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "user-1", "pw", kIdentity, IDENTITY_LEN, &id2, &e_));
  char* secret2 = vesk_harness_last_member("/push/", "secret");
  char* text2 = vesk_harness_last_member("/push/", "data_b64");
  /* The secret sent is 128 characters long and identical for both saves: the password gives a
     stable secret, while each save's text differs. */
  CHECK(strlen(secret1) == 128 && strcmp(secret1, secret2) == 0);
  CHECK(strcmp(text1, text2) != 0);
  CHECK(id1 != NULL && id2 != NULL && strcmp(id1, id2) == 0);
  CHECK(retrieves(p, "user-1", "pw", kIdentity, IDENTITY_LEN));
  free(id1);
  free(id2);
  free(secret1);
  free(secret2);
  free(text1);
  free(text2);

  /* A wrong password, another user, an empty password. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-1", "pW", NULL, NULL, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-2", "pw", NULL, NULL, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  /* Counted after the two lookups above, so that only the refused calls below are tested for
     sending nothing. */
  size_t before = vesk_harness_requests("/search/") + vesk_harness_requests("/push/");
  /* Both a NULL password on retrieval and an empty one on save are refused as missing. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-1", NULL, NULL, NULL, &e_),
              "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD");
  EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "user-1", "", kIdentity, IDENTITY_LEN, NULL, &e_),
              "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD");

  /* Password changes: the NFKC-equal one is refused before any request
   * ("\xef\xac\x81" is the ligature fi, "A\xcc\x8a" is A and a combining
   * ring, the decomposed form of "\xc3\x85"). */
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "pw", "pw", NULL, &e_),
              "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD");
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "\xef\xac\x81ve", "five", NULL, &e_),
              "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD");
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "\xc3\x85s", "A\xcc\x8as", NULL, &e_),
              "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD");
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "", "x", NULL, &e_),
              "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD");
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "pw", NULL, NULL, &e_),
              "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD");
  /* None of the seven calls refused since before reached the server, whether by search or by push. */
  CHECK(vesk_harness_requests("/search/") + vesk_harness_requests("/push/") == before);

  char* newId = NULL;
  /* A real change returns the id of the entry it wrote. */
  MUST(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "pw", "new pw", &newId, &e_));
  CHECK(newId != NULL && newId[0] != '\0');
  free(newId);
  /* After the change, only the new password retrieves the identity. */
  CHECK(retrieves(p, "user-1", "new pw", kIdentity, IDENTITY_LEN));
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-1", "pw", NULL, NULL, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  /* The emptied entry cannot be changed from either. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "user-1", "pw", "third", NULL, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");

  /* Stored texts the server mangled: not base64, too short for a salt and a
   * ciphertext (never read past its end). */
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "user-3", "pw", kIdentity, IDENTITY_LEN, &id1, &e_));
  free(id1);
  /* Replaces every stored text on the server, so user-3's entry now holds this value and the
     retrieval must decode it. */
  vesk_harness_overwrite_texts("not base64!");
  /* Checked only when the call really failed; the Details name the position of the first invalid
     input. */
  if ((e = FAILURE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-3", "pw", NULL, NULL, &err)))) {
    CHECK(strcmp(e->Code, "VESKPASSWORD_INVALID_B64") == 0);
    CHECK(strstr(e->Details, "input byte 3") != NULL);
    MorvaError_Free(e);
  }
  static const char* const kShort[] = {"", "AAAA", /* 79 bytes */
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="};
  /* Each text is stored in turn. All of them decode as base64 but hold too few bytes, so the
     failure is the end-of-data error and not the base64 one. */
  for (size_t i = 0; i < sizeof kShort / sizeof kShort[0]; ++i) {
    vesk_harness_overwrite_texts(kShort[i]);
    if ((e = FAILURE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-3", "pw", NULL, NULL, &err)))) {
      CHECK(strcmp(e->Code, "OTHER_ERROR") == 0 && strcmp(e->Details, "unexpected EOF") == 0);
      MorvaError_Free(e);
    }
  }
  /* A server failure comes back as it is. */
  vesk_harness_queue("/search/", 500, "<html>down</html>");
  /* The queued answer replaces the next /search/ reply. The error keeps the HTTP status and the
     raw body unchanged, with code UNKNOWN for a body like this one. */
  if ((e = FAILURE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "user-3", "pw", NULL, NULL, &err)))) {
    CHECK(e->Status == 500 && strcmp(e->Code, "UNKNOWN") == 0 && strcmp(e->Raw, "<html>down</html>") == 0);
    MorvaError_Free(e);
  }
  MorvaVeskPasswordPlugin_Free(p);
}

static void test_raw_keys(void) {
  MorvaVeskPasswordPlugin* p = password_plugin(APP_ID, 7);
  MorvaError* err = NULL;
  MorvaError* e = NULL;
  /* 65 bytes, so that the size-65 case below stays inside the buffer. */
  unsigned char key[65];
  unsigned char other[64];
  /* Two fixed keys of different bytes: key saves the entry, and other must fail to decrypt it. */
  for (int i = 0; i < 65; ++i) key[i] = (unsigned char)(i * 7 + 1);
  for (int i = 0; i < 64; ++i) other[i] = (unsigned char)(255 - i);
  char* id = NULL;

  /* Keys of the wrong size and storage keys of the wrong form fail before any request. */
  size_t before = vesk_harness_requests("/push/") + vesk_harness_requests("/search/");
  /* Only 64 is accepted: zero, shorter sizes and one byte too many all fail at key decoding, for
     both save and retrieve. */
  static const int kBadSizes[] = {0, 32, 63, 65};
  for (size_t i = 0; i < sizeof kBadSizes / sizeof kBadSizes[0]; ++i) {
    EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "u", "storage", key, kBadSizes[i], kIdentity,
                                                                IDENTITY_LEN, NULL, &e_),
                "SYMKEY_DECODE_INVALID_LENGTH");
    EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "u", "storage", key, kBadSizes[i], NULL, NULL,
                                                                    &e_),
                "SYMKEY_DECODE_INVALID_LENGTH");
  }
  /* Empty, dashes only, spaces only, dashes with a space, and NULL are refused; "-a-" below shows
     that dashes around other characters are allowed. */
  static const char* const kBadStorageKeys[] = {"", "-", "   ", "--- ---", NULL};
  for (size_t i = 0; i < sizeof kBadStorageKeys / sizeof kBadStorageKeys[0]; ++i) {
    EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "u", kBadStorageKeys[i], key, 64, kIdentity,
                                                                IDENTITY_LEN, NULL, &e_),
                "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT");
  }
  /* Every refused call failed locally, before any push or search. */
  CHECK(vesk_harness_requests("/push/") + vesk_harness_requests("/search/") == before);

  /* Round trip; the storage key is the secret as it is; another key cannot decrypt. */
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "u", "-a-", key, 64, kIdentity, IDENTITY_LEN, &id, &e_));
  free(id);
  CHECK(pushed("secret", "-a-"));
  unsigned char* got = NULL;
  int gotLen = 0;
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "u", "-a-", key, 64, &got, &gotLen, &e_));
  CHECK(same_bytes(got, gotLen, kIdentity, IDENTITY_LEN));
  free(got);
  /* The entry is found with the same storage key, but the wrong key fails the ciphertext's
     authentication. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "u", "-a-", other, 64, NULL, NULL, &e_),
              "SYMKEY_DECRYPT_MAC_MISMATCH");
  /* A missing entry is the server's own error. */
  if ((e = FAILURE(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "u", "-b-", key, 64, NULL, NULL, &err)))) {
    /* A missing entry is not turned into a plugin code here: the server's 404 and its raw body
       come back as they are. */
    CHECK(e->Status == 404 && strcmp(e->Raw, "{\"model\":\"StrictUser\"}") == 0);
    MorvaError_Free(e);
  }
  /* An empty identity saved is "not found" when read back. */
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "u", "-c-", key, 64, kIdentity, 0, &id, &e_));
  free(id);
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "u", "-c-", key, 64, NULL, NULL, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  MorvaVeskPasswordPlugin_Free(p);
}

/* ------------------------------------------------------------------ two-man-rule plugin */

#define EMAIL "someone@example.com"

/* Filled with the same bytes in main and in test_tmr, so the later tests can use it whatever order
   they run in. */
static unsigned char kTmrKey[64];

static void test_tmr(void) {
  MorvaVeskTMRPlugin* p = tmr_plugin(7);
  MorvaError* err = NULL;
  MorvaError* e = NULL;
  MorvaVeskTMRPluginSaveIdentityResponse* saved = NULL;
  MorvaVeskTMRPluginRetrieveIdentityResponse* found = NULL;
  MorvaVeskTMRPluginGetFactorTokenResponse* token = NULL;
  for (int i = 0; i < 64; ++i) kTmrKey[i] = (unsigned char)(i + 3);

  /* A session whose challenge went to the e-mail factor. */
  char* session = vesk_harness_open_session(APP_ID, "EM", EMAIL, 0);
  char* code = vesk_harness_last_challenge(EMAIL);
  /* The challenge has 8 characters; the wrong code used below has 9. */
  CHECK(strlen(code) == 8);

  /* A key of the wrong size fails before any request. */
  size_t before = vesk_harness_requests("/tmr/front/challenge_validate/");
  /* Both calls use the session that is not yet authenticated; the bad size must fail before the
     challenge is validated. */
  EXPECT_CODE(MorvaVeskTMRPlugin_SaveIdentity(p, session, "EM", EMAIL, kTmrKey, 32, kIdentity, IDENTITY_LEN, code,
                                              NULL, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  EXPECT_CODE(MorvaVeskTMRPlugin_RetrieveIdentity(p, session, "EM", EMAIL, kTmrKey, 32, code, NULL, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  CHECK(vesk_harness_requests("/tmr/front/challenge_validate/") == before);

  /* A wrong code is the server's refusal; the right one authenticates. */
  if ((e = FAILURE(MorvaVeskTMRPlugin_SaveIdentity(p, session, "EM", EMAIL, kTmrKey, 64, kIdentity, IDENTITY_LEN,
                                                   "00000000x", &saved, &err)))) {
    CHECK(e->Status == 403 && strcmp(e->Code, "INVALID_CHALLENGE") == 0);
    MorvaError_Free(e);
  }
  /* The same session with the right code: the save validates the challenge and gets a new
     authenticated session id. */
  MUST(MorvaVeskTMRPlugin_SaveIdentity(p, session, "EM", EMAIL, kTmrKey, 64, kIdentity, IDENTITY_LEN, code, &saved,
                                       &e_));
  char* authenticated = NULL;
  if (saved != NULL) {
    CHECK(saved->VeskId != NULL && saved->VeskId[0] != '\0');
    CHECK(saved->AuthenticatedSessionId != NULL && strcmp(saved->AuthenticatedSessionId, session) != 0);
    /* Copied because saved is freed below while the authenticated id is used through the rest of
       the test. */
    authenticated = strdup(saved->AuthenticatedSessionId ? saved->AuthenticatedSessionId : "");
    /* The push went out in the authenticated session. */
    char* header = vesk_harness_last_header("/tmr/front/push/", "X-MORVA-SESSION");
    CHECK(strcmp(header, authenticated) == 0);
    free(header);
    MorvaVeskTMRPluginSaveIdentityResponse_Free(saved);
  }

  /* The authenticated session without a challenge: a save gets no session
   * id back; a retrieval still validates (the empty challenge) and gets it. */
  saved = NULL;
  MUST(MorvaVeskTMRPlugin_SaveIdentity(p, authenticated, "EM", EMAIL, kTmrKey, 64, kIdentity, IDENTITY_LEN, NULL,
                                       &saved, &e_));
  /* With no challenge answered on save, no session id comes back. */
  CHECK(saved != NULL && saved->AuthenticatedSessionId == NULL);
  MorvaVeskTMRPluginSaveIdentityResponse_Free(saved);
  /* Counted so that the next retrieval can be shown to send exactly one validation. */
  size_t validations = vesk_harness_requests("/tmr/front/challenge_validate/");
  MUST(MorvaVeskTMRPlugin_RetrieveIdentity(p, authenticated, "EM", EMAIL, kTmrKey, 64, "", &found, &e_));
  CHECK(vesk_harness_requests("/tmr/front/challenge_validate/") == validations + 1);
  if (found != NULL) {
    CHECK(same_bytes(found->Identity, found->IdentityLen, kIdentity, IDENTITY_LEN));
    CHECK(found->ShouldRenewKey == 0);
    /* With no new challenge, the session id passed in comes back unchanged. */
    CHECK(strcmp(found->AuthenticatedSessionId, authenticated) == 0);
    MorvaVeskTMRPluginRetrieveIdentityResponse_Free(found);
  }
  /* A factor token without a challenge comes with the given session id. */
  MUST(MorvaVeskTMRPlugin_GetFactorToken(p, authenticated, "EM", EMAIL, NULL, &token, &e_));
  if (token != NULL) {
    char* issued = vesk_harness_last_factor_token();
    /* The token returned must be the one the server issued last, along with the same session id. */
    CHECK(strcmp(token->Token, issued) == 0 && strcmp(token->AuthenticatedSessionId, authenticated) == 0);
    free(issued);
    MorvaVeskTMRPluginGetFactorTokenResponse_Free(token);
  }
  /* Another key cannot decrypt what was saved. */
  unsigned char otherKey[64];
  /* A copy with one bit flipped, so the two keys differ in a single byte. */
  memcpy(otherKey, kTmrKey, 64);
  otherKey[0] ^= 1; /* the HMAC half */
  if ((e = FAILURE(MorvaVeskTMRPlugin_RetrieveIdentity(p, authenticated, "EM", EMAIL, otherKey, 64, "", &found,
                                                       &err)))) {
    /* The plugin's own code reports the failure, and the key-level mismatch code appears inside
       Details. */
    CHECK(strcmp(e->Code, "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA") == 0);
    CHECK(strstr(e->Details, "SYMKEY_DECRYPT_MAC_MISMATCH") != NULL);
    MorvaError_Free(e);
  }

  /* Expired sessions are refused by the server. */
  vesk_harness_expire_sessions();
  /* After expiry, even the authenticated session is refused with 403. */
  if ((e = FAILURE(MorvaVeskTMRPlugin_RetrieveIdentity(p, authenticated, "EM", EMAIL, kTmrKey, 64, "", &found,
                                                       &err)))) {
    CHECK(e->Status == 403 && strcmp(e->Code, "SESSION_EXPIRED") == 0);
    MorvaError_Free(e);
  }

  /* A new session, retrieval with the right code. */
  char* fresh = vesk_harness_open_session(APP_ID, "EM", EMAIL, 0);
  char* freshCode = vesk_harness_last_challenge(EMAIL);
  /* The fresh session has its own challenge, read from the server right after it was opened. */
  MUST(MorvaVeskTMRPlugin_RetrieveIdentity(p, fresh, "EM", EMAIL, kTmrKey, 64, freshCode, &found, &e_));
  if (found != NULL) {
    CHECK(same_bytes(found->Identity, found->IdentityLen, kIdentity, IDENTITY_LEN));
    /* Answering the new challenge gives an authenticated id that differs from the fresh one. */
    CHECK(found->ShouldRenewKey == 0 && strcmp(found->AuthenticatedSessionId, fresh) != 0);
    MorvaVeskTMRPluginRetrieveIdentityResponse_Free(found);
  }
  /* A session the back end opened as trusted: no challenge was answered, so
   * the key should be renewed. */
  char* trusted = vesk_harness_open_session(APP_ID, "EM", EMAIL, 1);
  /* A trusted session retrieves with a NULL challenge. */
  MUST(MorvaVeskTMRPlugin_RetrieveIdentity(p, trusted, "EM", EMAIL, kTmrKey, 64, NULL, &found, &e_));
  if (found != NULL) {
    CHECK(found->ShouldRenewKey == 1);
    MorvaVeskTMRPluginRetrieveIdentityResponse_Free(found);
  }
  /* A stored text that is not base64. */
  vesk_harness_overwrite_texts("@@@@");
  /* The overwrite reaches this entry too, so decoding fails at the first character. */
  if ((e = FAILURE(MorvaVeskTMRPlugin_RetrieveIdentity(p, trusted, "EM", EMAIL, kTmrKey, 64, NULL, &found, &err)))) {
    CHECK(strcmp(e->Code, "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA") == 0);
    CHECK(strstr(e->Details, "input byte 0") != NULL);
    MorvaError_Free(e);
  }
  /* Another factor than the session's. */
  EXPECT_CODE(MorvaVeskTMRPlugin_GetFactorToken(p, trusted, "SMS", "+33600000000", NULL, &token, &e_),
              "AUTH_FACTOR_MISMATCH");

  /* _Free accepts NULL for all three response types. */
  MorvaVeskTMRPluginSaveIdentityResponse_Free(NULL);
  MorvaVeskTMRPluginRetrieveIdentityResponse_Free(NULL);
  MorvaVeskTMRPluginGetFactorTokenResponse_Free(NULL);
  /* Strings from the harness and from strdup are all released with free(). */
  free(session);
  free(code);
  free(authenticated);
  free(fresh);
  free(freshCode);
  free(trusted);
  MorvaVeskTMRPlugin_Free(p);
}

/* ------------------------------------------------------------------ a save without an identity */

/* A NULL identity or a negative length is no identity: every save refuses it
 * before any request (an empty backup would replace the one stored), while a
 * non-NULL buffer of length 0 is an empty identity. */
static void test_no_identity(void) {
  MorvaVeskPasswordPlugin* p = password_plugin(APP_ID, 7);
  MorvaVeskTMRPlugin* t = tmr_plugin(7);
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = (unsigned char)(i + 11);
  /* Every path that either plugin could reach on a save or a validation; they are summed before
     and after to show that nothing was sent. */
  static const char* const kPaths[] = {"/push/", "/search/", "/tmr/front/push/", "/tmr/front/challenge_validate/"};
  size_t before = 0;
  for (size_t i = 0; i < 4; ++i) before += vesk_harness_requests(kPaths[i]);

  const struct {
    const unsigned char* data;
    int len;
  } kCases[] = {{NULL, 0}, {NULL, 8}, {kIdentity, -1}, {kIdentity, -IDENTITY_LEN}};
  /* Each case goes through all three save functions, and all of them, the password plugin
     included, report the two-man-rule code. */
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "u", "pw", kCases[i].data, kCases[i].len, NULL, &e_),
                "VESKTMR_SAVE_IDENTITY_NO_IDENTITY");
    EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "u", "-a-", key, 64, kCases[i].data, kCases[i].len,
                                                                NULL, &e_),
                "VESKTMR_SAVE_IDENTITY_NO_IDENTITY");
    /* The session "s" and challenge "1" are never used, because the identity check refuses the
       call first. */
    EXPECT_CODE(MorvaVeskTMRPlugin_SaveIdentity(t, "s", "EM", EMAIL, kTmrKey, 64, kCases[i].data, kCases[i].len, "1",
                                                NULL, &e_),
                "VESKTMR_SAVE_IDENTITY_NO_IDENTITY");
  }
  /* The two-man-rule plugin keeps its order: a bad key is reported first. */
  EXPECT_CODE(MorvaVeskTMRPlugin_SaveIdentity(t, "s", "EM", EMAIL, kTmrKey, 32, NULL, 0, "1", NULL, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  /* The same four paths summed again; the total must equal before. */
  size_t after = 0;
  for (size_t i = 0; i < 4; ++i) after += vesk_harness_requests(kPaths[i]);
  CHECK(after == before);
  MorvaVeskTMRPlugin_Free(t);
  MorvaVeskPasswordPlugin_Free(p);
}

/* ------------------------------------------------------------------ a NULL user id */

/* The user id names the entry: a NULL one is refused by every password
 * operation before anything is derived or sent, while the empty id is an id
 * like any other (what it saves, it reads back). */
static void test_null_user_id(void) {
  MorvaVeskPasswordPlugin* p = password_plugin(APP_ID, 7);
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = (unsigned char)(i + 3);
  const size_t before = vesk_harness_requests("/push/") + vesk_harness_requests("/search/");
  char* id = NULL;
  unsigned char* got = NULL;
  int gotLen = 0;
  /* One error slot per call, so each call's error is checked on its own. */
  MorvaError* errs[5] = {NULL, NULL, NULL, NULL, NULL};
  /* The calls run while the array is initialized, in the listed order; only their return codes are
     kept, and the errors go to errs. */
  const struct {
    const char* name;
    int rc;
  } kCalls[] = {
      {"MorvaVeskPasswordPlugin_SaveIdentityFromPassword",
       MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, NULL, "pw", kIdentity, IDENTITY_LEN, &id, &errs[0])},
      {"MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys",
       MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, NULL, "-a-", key, 64, kIdentity, IDENTITY_LEN, &id,
                                                       &errs[1])},
      {"MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword",
       MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, NULL, "pw", &got, &gotLen, &errs[2])},
      {"MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys",
       MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, NULL, "-a-", key, 64, &got, &gotLen, &errs[3])},
      {"MorvaVeskPasswordPlugin_ChangeIdentityPassword",
       MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, NULL, "pw", "pw2", &id, &errs[4])},
  };
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
    char want[128];
    /* The wanted Details name the function, for example
       "MorvaVeskPasswordPlugin_ChangeIdentityPassword: userId is NULL". */
    snprintf(want, sizeof want, "%s: userId is NULL", kCalls[i].name);
    EXPECT_ERROR(kCalls[i].rc, errs[i], "OTHER_ERROR", want);
  }
  /* No refused call wrote to its output parameters. */
  CHECK(id == NULL && got == NULL);
  /* Refused before anything was derived or sent: no push or search took place. */
  CHECK(vesk_harness_requests("/push/") + vesk_harness_requests("/search/") == before);

  /* The empty user id is saved under "-e-" and sent as it is. */
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "", "-e-", key, 64, kIdentity, IDENTITY_LEN, &id, &e_));
  free(id);
  CHECK(pushed("user_id", ""));
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "", "-e-", key, 64, &got, &gotLen, &e_));
  CHECK(same_bytes(got, gotLen, kIdentity, IDENTITY_LEN));
  free(got);
  MorvaVeskPasswordPlugin_Free(p);
}

/* ------------------------------------------------------------------ handles and headers */

static void test_handles_and_headers(void) {
  /* All-NULL options make a plugin; the error parameter is left alone. */
  MorvaVeskPasswordPluginInitializeOptions empty;
  MorvaVeskTMRPluginInitializeOptions emptyTmr;
  memset(&empty, 0, sizeof empty);
  memset(&emptyTmr, 0, sizeof emptyTmr);
  /* A non-NULL value that no call should change; pointing it at empty only makes it recognizable. */
  MorvaError* untouched = (MorvaError*)&empty;
  MorvaVeskPasswordPlugin* p = NULL;
  MorvaVeskTMRPlugin* t = NULL;
  CHECK(MorvaVeskPasswordPlugin_Initialize(&empty, &p, &untouched) == 0 && p != NULL);
  CHECK(MorvaVeskTMRPlugin_Initialize(&emptyTmr, &t, &untouched) == 0 && t != NULL);
  CHECK(untouched == (MorvaError*)&empty);
  /* Initialize leaves the caller's options record unmodified. */
  CHECK(empty.VeskURL == NULL && empty.AppId == NULL && empty.Platform == NULL);
  CHECK(emptyTmr.VeskURL == NULL && emptyTmr.AppId == NULL && emptyTmr.Platform == NULL);
  MorvaVeskPasswordPlugin_Free(p);
  MorvaVeskTMRPlugin_Free(t);
  /* Released handles and NULL: no-ops for _Free, refused by the operations. */
  MorvaVeskPasswordPlugin_Free(p);
  MorvaVeskPasswordPlugin_Free(NULL);
  MorvaVeskTMRPlugin_Free(NULL);
  /* p still holds the released pointer; the operation refuses it with OTHER_ERROR. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "u", "pw", NULL, NULL, &e_), "OTHER_ERROR");
  EXPECT_CODE(MorvaVeskTMRPlugin_GetFactorToken(t, "s", "EM", EMAIL, NULL, NULL, &e_), "OTHER_ERROR");

  /* CR or LF in a header value: refused before anything is sent. */
  size_t before = vesk_harness_requests("/push/") + vesk_harness_requests("/tmr/front/challenge_validate/") +
                  vesk_harness_requests("/tmr/front/search/");
  /* CR and LF together, and each one alone, used as the application id, which goes into a request
     header. */
  static const char* const kBadValues[] = {"app\r\nX-Injected: 1", "app\n", "app\r"};
  for (size_t i = 0; i < sizeof kBadValues / sizeof kBadValues[0]; ++i) {
    MorvaVeskPasswordPlugin* bad = password_plugin(kBadValues[i], 7);
    unsigned char key[64] = {0};
    /* The plugin was created without complaint; the bad value is refused when the request is
       built. */
    EXPECT_CODE(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(bad, "u", "k", key, 64, kIdentity, IDENTITY_LEN, NULL,
                                                                &e_),
                "REQUEST_ERROR");
    MorvaVeskPasswordPlugin_Free(bad);
  }
  MorvaVeskTMRPlugin* tmr = tmr_plugin(7);
  /* The session id is a header value too, so the same refusal applies. */
  EXPECT_CODE(MorvaVeskTMRPlugin_RetrieveIdentity(tmr, "session\r\nX-Injected: 1", "EM", EMAIL, kTmrKey, 64, "1",
                                                  NULL, &e_),
              "REQUEST_ERROR");
  MorvaVeskTMRPlugin_Free(tmr);
  MorvaVeskPasswordPluginInitializeOptions o = options_for(gVesk, APP_ID, 7);
  /* Platform is checked the same way: Initialize accepts it, and the refusal comes on the first
     request. */
  o.Platform = (char*)"linux\n";
  MorvaVeskPasswordPlugin* badPlatform = NULL;
  MUST(MorvaVeskPasswordPlugin_Initialize(&o, &badPlatform, &e_));
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(badPlatform, "u", "k", kTmrKey, 64, NULL, NULL, &e_),
              "REQUEST_ERROR");
  MorvaVeskPasswordPlugin_Free(badPlatform);
  /* None of the refused requests reached the server. */
  CHECK(vesk_harness_requests("/push/") + vesk_harness_requests("/tmr/front/challenge_validate/") +
            vesk_harness_requests("/tmr/front/search/") ==
        before);
}

/* ------------------------------------------------------------------ the trace log */

/* Runs the plugins at trace level with standard output sent to `path`. */
static void run_logged(const char* path, char** secrets, int* n) {
  /* Flushes buffered output first, so that earlier test output does not land in the log file. */
  fflush(stdout);
  /* Keeps the real standard output so that it can be restored at the end. */
  int stdoutCopy = dup(1);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  /* On failure one failure is counted and nothing runs; the secrets captured so far stay with the
     caller. */
  if (stdoutCopy < 0 || fd < 0) {
    ++failures;
    return;
  }
  /* From here on, everything written to descriptor 1, the plugins' log included, goes to the file. */
  dup2(fd, 1);
  close(fd);

  /* Log level -1 for both plugins, since the test needs the trace output. */
  MorvaVeskPasswordPlugin* p = password_plugin(APP_ID, -1);
  MorvaVeskTMRPlugin* t = tmr_plugin(-1);
  char* id = NULL;
  unsigned char* got = NULL;
  int gotLen = 0;
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "log-user", "Tr0ub4dor&3", kIdentity, IDENTITY_LEN, &id,
                                                        &e_));
  free(id);
  /* The derived secret and the encrypted text of this save are captured so that the log can be
     searched for them. */
  secrets[(*n)++] = vesk_harness_last_member("/push/", "secret");
  secrets[(*n)++] = vesk_harness_last_member("/push/", "data_b64");
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "log-user", "Tr0ub4dor&3", &got, &gotLen, &e_));
  free(got);
  MUST(MorvaVeskPasswordPlugin_ChangeIdentityPassword(p, "log-user", "Tr0ub4dor&3", "n3w-Passw0rd", &id, &e_));
  free(id);
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(p, "log-user", "RawStorageKey42", kTmrKey, 64, kIdentity,
                                                       IDENTITY_LEN, &id, &e_));
  free(id);
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(p, "log-user", "RawStorageKey42", kTmrKey, 64, &got,
                                                           &gotLen, &e_));
  free(got);

  char* session = vesk_harness_open_session(APP_ID, "EM", "log@example.com", 0);
  char* code = vesk_harness_last_challenge("log@example.com");
  MorvaVeskTMRPluginSaveIdentityResponse* saved = NULL;
  MorvaVeskTMRPluginRetrieveIdentityResponse* found = NULL;
  MorvaVeskTMRPluginGetFactorTokenResponse* token = NULL;
  MUST(MorvaVeskTMRPlugin_SaveIdentity(t, session, "EM", "log@example.com", kTmrKey, 64, kIdentity, IDENTITY_LEN, code,
                                       &saved, &e_));
  /* Falls back to "" when no authenticated id came back; test_trace_log counts an empty captured
     value as a failure. */
  const char* authenticated = saved != NULL && saved->AuthenticatedSessionId ? saved->AuthenticatedSessionId : "";
  MUST(MorvaVeskTMRPlugin_RetrieveIdentity(t, authenticated, "EM", "log@example.com", kTmrKey, 64, NULL, &found, &e_));
  MUST(MorvaVeskTMRPlugin_GetFactorToken(t, authenticated, "EM", "log@example.com", NULL, &token, &e_));
  /* session and code now belong to secrets, and the caller frees them. */
  secrets[(*n)++] = session;
  secrets[(*n)++] = code;
  /* Copied because saved, which owns the string, is freed below. */
  secrets[(*n)++] = strdup(authenticated);
  secrets[(*n)++] = vesk_harness_last_factor_token();
  secrets[(*n)++] = vesk_harness_last_member("/tmr/front/push/", "data_b64");
  MorvaVeskTMRPluginSaveIdentityResponse_Free(saved);
  MorvaVeskTMRPluginRetrieveIdentityResponse_Free(found);
  MorvaVeskTMRPluginGetFactorTokenResponse_Free(token);
  MorvaVeskPasswordPlugin_Free(p);
  MorvaVeskTMRPlugin_Free(t);

  /* Flushes before restoring, so that nothing buffered for the file reaches the terminal. */
  fflush(stdout);
  dup2(stdoutCopy, 1);
  close(stdoutCopy);
}

/* Reads the whole file into a NUL-terminated buffer that the caller frees; NULL is returned only
   when the file cannot be opened. */
static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc((size_t)size + 1);
  size_t n = fread(text, 1, (size_t)size, f);
  /* Terminated at the count actually read. */
  text[n] = '\0';
  fclose(f);
  return text;
}

static void test_trace_log(void) {
  char path[300];
  snprintf(path, sizeof path, "%s/trace.log", gDir);
  char* secrets[16];
  int n = 0;
  /* The passwords and the raw storage key are known before the run; run_logged appends the values
     that only the server can reveal. */
  secrets[n++] = strdup("Tr0ub4dor&3");
  secrets[n++] = strdup("n3w-Passw0rd");
  secrets[n++] = strdup("RawStorageKey42");
  run_logged(path, secrets, &n);
  char* log = read_file(path);
  CHECK(log != NULL);
  if (log != NULL) {
    /* The log is a trace log: requests and their redacted bodies are there. */
    CHECK(strstr(log, "Request body") != NULL && strstr(log, "/tmr/front/get_factor_token/") != NULL);
    /* Secret members appear masked in the logged bodies. */
    CHECK(strstr(log, "\"secret\":\"***\"") != NULL);
    for (int i = 0; i < n; ++i) {
      /* An empty entry also counts as a failure, because strstr finds "" in any log. */
      if (secrets[i][0] == '\0' || strstr(log, secrets[i]) != NULL) {
        fprintf(stderr, "secret %d (%s) is in the trace log or was not captured\n", i, secrets[i]);
        ++failures;
      }
    }
  }
  for (int i = 0; i < n; ++i) free(secrets[i]);
  free(log);
  /* The log file is removed so that remove_tree in main finds only the seeded databases. */
  unlink(path);
}

int main(void) {
  test_db_key(kDbKey, 5);
  /* Filled before any test so that every test that reads kTmrKey sees the same bytes. */
  for (int i = 0; i < 64; ++i) kTmrKey[i] = (unsigned char)(i + 3);
  make_temp_dir(gDir, sizeof gDir, "morva-plugins");
  /* The key-storage server stays up for every test; without it main exits before any test runs. */
  gVesk = vesk_harness_start();
  if (gVesk == NULL) return 1;
  test_password();
  test_raw_keys();
  test_tmr();
  test_no_identity();
  test_null_user_id();
  test_handles_and_headers();
  test_trace_log();
  /* Runs last, and starts and stops the sharing server inside itself. */
  test_whole_road();
  vesk_harness_stop();
  /* Removes the seeded databases left by test_whole_road together with the temporary directory. */
  remove_tree(gDir);
  return finish();
}
