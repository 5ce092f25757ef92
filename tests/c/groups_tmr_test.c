/* Group two-man-rule temporary keys from C on the stateful fake server: an
 * admin makes keys for authentication factors, the holders of the server's
 * factor tokens find and convert them and open sessions sealed for the group
 * before they joined; wrong or expired tokens, a wrong over-encryption key
 * and a non-admin creation are refused; a renewal keeps an outstanding key
 * convertible. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness/c_test.h"
#include "harness/sharing_harness.h"
#include "harness/groups_helpers.h"
#include "morva.h"


/* A message "hello" sealed by `owner` for the group; *sessionId gets the
 * session's id (free()). */
static char* seal_for_group(MorvaSdk* owner, const char* group, char** sessionId) {
  MorvaStringArray* forGroup = ids("", group);
  char* message = seal_for(owner, forGroup, sessionId);
  MorvaStringArray_Free(forGroup);
  return message;
}

/* A new temporary key of `group` made by `admin`; its id (free()) or NULL. */
static char* create_key(MorvaSdk* admin, const char* group, const char* type, const char* value, int isAdmin,
                        const unsigned char* oek) {
  MorvaGroupTMRTemporaryKey* k = NULL;
  MUST(MorvaSdk_CreateGroupTMRTemporaryKey(admin, group, type, value, isAdmin, oek, 64, &k, &e_));
  if (k == NULL) return NULL;
  CHECK(strcmp(k->GroupId, group) == 0);
  CHECK(strcmp(k->AuthFactorType, type) == 0);
  CHECK(strcmp(k->CreatedById, sharing_harness_user('A')) == 0);
  CHECK(k->IsAdmin == isAdmin);
  CHECK(k->Created > 0);
  char* id = strdup(k->Id);
  MorvaGroupTMRTemporaryKey_Free(k);
  return id;
}

/* The number of temporary keys `admin` lists for the group, -1 on error. */
static int listed_keys(MorvaSdk* admin, const char* group) {
  MorvaGroupTMRTemporaryKeysArray* list = NULL;
  int pages = -1;
  MUST(MorvaSdk_ListGroupTMRTemporaryKeys(admin, group, 0, 1, &pages, &list, &e_));
  if (list == NULL) return -1;
  const int n = MorvaGroupTMRTemporaryKeysArray_Size(list);
  MorvaGroupTMRTemporaryKeysArray_Free(list);
  return n;
}

/* What the steps share: the users (A administers the group of A and B; C
 * and D hold factors), the over-encryption keys of D's and C's temporary
 * keys, the group, a session sealed for it before and one after the
 * renewal, the keys' ids and the factor tokens of D and C. */
typedef struct GroupTmr {
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaSdk* c;
  MorvaSdk* d;
  unsigned char oekD[64];
  unsigned char oekC[64];
  char* group;
  char* sid;
  char* message;
  char* sid2;
  char* message2;
  char* keyD;
  char* keyC;
  char* jwtD;
  char* jwtC;
} GroupTmr;

/* A group of A and B, administered by A, and a session sealed for it; 0
 * when either could not be made. */
static int an_admin_makes_a_group_and_seals_a_session_for_it(GroupTmr* t) {
  MorvaStringArray* members = ids("AB", NULL);
  MorvaStringArray* admins = ids("A", NULL);
  MUST(MorvaSdk_CreateGroup(t->a, "tmr", members, admins, NULL, NULL, &t->group, &e_));
  MorvaStringArray_Free(members);
  MorvaStringArray_Free(admins);
  if (t->group == NULL) return 0;
  t->message = seal_for_group(t->a, t->group, &t->sid);
  return t->message != NULL;
}

/* Creation: by an admin only, with a valid factor, a group id and a 64-byte key. */
static void key_creation_refuses_non_admins_and_bad_arguments(GroupTmr* t) {
  MorvaGroupTMRTemporaryKey* none = NULL;
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(t->b, t->group, "EM", "dave@example.com", 0, t->oekD, 64, &none, &e_),
              "GROUPS_NOT_ADMIN");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(t->a, t->group, "EM", "not an address", 0, t->oekD, 64, &none, &e_),
              "INVALID_AUTH_FACTOR_VALUE_EM");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(t->a, t->group, "EM", "dave@example.com", 0, t->oekD, 32, &none, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(t->a, "../x", "EM", "dave@example.com", 0, t->oekD, 64, &none, &e_),
              "INVALID_UUID");
  CHECK(none == NULL);
}

/* A makes a key for D's e-mail address and an admin key for C's phone;
 * both are listed. 0 when either could not be made. */
static int an_admin_makes_keys_that_are_listed(GroupTmr* t) {
  t->keyD = create_key(t->a, t->group, "EM", "dave@example.com", 0, t->oekD);
  t->keyC = create_key(t->a, t->group, "SMS", "+33612345678", 1, t->oekC);
  if (t->keyD == NULL || t->keyC == NULL) return 0;
  CHECK(listed_keys(t->a, t->group) == 2);
  return 1;
}

/* D finds the key of its factor, and only that one; none in another group. */
static void a_factor_holder_finds_only_the_key_of_its_factor(GroupTmr* t) {
  MorvaGroupTMRTemporaryKeysArray* found = NULL;
  int pages = -1;
  t->jwtD = sharing_harness_factor_jwt("EM", "dave@example.com");
  MUST(MorvaSdk_SearchGroupTMRTemporaryKeys(t->d, t->jwtD, NULL, &pages, &found, &e_));
  if (found != NULL) {
    CHECK(pages == 1);
    CHECK(MorvaGroupTMRTemporaryKeysArray_Size(found) == 1);
    MorvaGroupTMRTemporaryKey* k = MorvaGroupTMRTemporaryKeysArray_Get(found, 0);
    CHECK(k != NULL && strcmp(k->Id, t->keyD) == 0 && k->IsAdmin == 0);
    CHECK(MorvaGroupTMRTemporaryKeysArray_Get(found, 1) == NULL);
    MorvaGroupTMRTemporaryKeysArray_Free(found);
  }
  MorvaSearchGroupTMRTemporaryKeysOpts other = {.GroupId = (char*)sharing_harness_user('C'), .Page = 1, .All = 1};
  found = NULL;
  MUST(MorvaSdk_SearchGroupTMRTemporaryKeys(t->d, t->jwtD, &other, &pages, &found, &e_));
  CHECK(found != NULL && MorvaGroupTMRTemporaryKeysArray_Size(found) == 0);
  MorvaGroupTMRTemporaryKeysArray_Free(found);
}

/* Refused conversions change nothing: a token for another factor, an
 * expired one, one that would split the header, a wrong over-encryption
 * key, a key id that is no id; D still cannot open the session. */
static void refused_conversions_change_nothing(GroupTmr* t) {
  char* jwtOther = sharing_harness_factor_jwt("EM", "eve@example.com");
  char* jwtExpired = sharing_harness_factor_jwt_for("EM", "dave@example.com", -60);
  char split[4096];
  snprintf(split, sizeof split, "%s\r\nX-Other: 1", t->jwtD);
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, t->keyD, jwtOther, t->oekD, 64, 0, &e_),
              "TMR_KEY_NOT_FOUND");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, t->keyD, jwtExpired, t->oekD, 64, 0, &e_),
              "INVALID_TMR_JWT");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, t->keyD, t->jwtD, t->oekC, 64, 0, &e_),
              "SYMKEY_DECRYPT_MAC_MISMATCH");
  const size_t before = sharing_harness_requests("*", "/api/group/.*");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, t->keyD, split, t->oekD, 64, 0, &e_),
              "REQUEST_ERROR");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, "../../api", t->jwtD, t->oekD, 64, 0, &e_),
              "INVALID_UUID");
  CHECK(sharing_harness_requests("*", "/api/group/.*") == before);
  CHECK(strcmp(open_code(t->d, t->sid, t->message), "NO_TOKEN_FOR_YOU") == 0);
  free(jwtOther);
  free(jwtExpired);
}

/* D converts (deleting the key) and opens the session sealed before; the
 * key did not make D an admin. */
static void a_converted_key_opens_sessions_sealed_before_joining(GroupTmr* t) {
  MorvaStringArray* justB = ids("B", NULL);
  MUST(MorvaSdk_ConvertGroupTMRTemporaryKey(t->d, t->group, t->keyD, t->jwtD, t->oekD, 64, 1, &e_));
  CHECK(strcmp(open_code(t->d, t->sid, t->message), "") == 0);
  CHECK(strcmp(open_code(t->b, t->sid, t->message), "") == 0);
  CHECK(listed_keys(t->a, t->group) == 1);
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(t->d, t->group, justB, &e_), "GROUPS_NOT_ADMIN");
  MorvaStringArray_Free(justB);
}

/* A renewal re-seals the outstanding key: C converts it afterwards, opens
 * sessions of both generations and administers the group. 0 when the
 * session after the renewal could not be sealed. */
static int a_renewal_keeps_an_outstanding_key_convertible(GroupTmr* t) {
  MUST(MorvaSdk_RenewGroupKey(t->a, t->group, NULL, NULL, &e_));
  t->message2 = seal_for_group(t->a, t->group, &t->sid2);
  if (t->message2 == NULL) return 0;
  MorvaStringArray* justB = ids("B", NULL);
  t->jwtC = sharing_harness_factor_jwt("SMS", "+33612345678");
  MUST(MorvaSdk_ConvertGroupTMRTemporaryKey(t->c, t->group, t->keyC, t->jwtC, t->oekC, 64, 0, &e_));
  CHECK(strcmp(open_code(t->c, t->sid, t->message), "") == 0);
  CHECK(strcmp(open_code(t->c, t->sid2, t->message2), "") == 0);
  CHECK(strcmp(open_code(t->d, t->sid2, t->message2), "") == 0);
  MUST(MorvaSdk_RemoveGroupMembers(t->c, t->group, justB, &e_));
  CHECK(strcmp(open_code(t->b, t->sid2, t->message2), "NO_TOKEN_FOR_YOU") == 0);
  MorvaStringArray_Free(justB);
  return 1;
}

/* The key was kept: A deletes it, and a second renewal has none to reseal. */
static void a_deleted_key_is_not_resealed_by_a_renewal(GroupTmr* t) {
  CHECK(listed_keys(t->a, t->group) == 1);
  MUST(MorvaSdk_DeleteGroupTMRTemporaryKey(t->a, t->group, t->keyC, &e_));
  CHECK(listed_keys(t->a, t->group) == 0);
  MUST(MorvaSdk_RenewGroupKey(t->c, t->group, NULL, NULL, &e_));
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(t->c, t->group, t->keyC, t->jwtC, t->oekC, 64, 0, &e_),
              "TMR_KEY_NOT_FOUND");
}

static void release(GroupTmr* t) {
  char* texts[] = {t->jwtD, t->jwtC, t->keyD, t->keyC, t->message, t->message2, t->sid, t->sid2, t->group};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) free(texts[i]);
  MorvaSdk* all[] = {t->a, t->b, t->c, t->d};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) MUST(MorvaSdk_Close(all[i], &e_));
}

int main(void) {
  GroupTmr t;
  memset(&t, 0, sizeof t);
  TestScene* scene = scene_begin("morva-groups-tmr");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;
  t.a = open_db("A");
  t.b = open_db("B");
  t.c = open_db("C");
  t.d = open_db("D");
  for (int i = 0; i < 64; ++i) {
    t.oekD[i] = (unsigned char)(i + 1);
    t.oekC[i] = (unsigned char)(200 - i);
  }
  if (an_admin_makes_a_group_and_seals_a_session_for_it(&t)) {
    key_creation_refuses_non_admins_and_bad_arguments(&t);
    if (an_admin_makes_keys_that_are_listed(&t)) {
      a_factor_holder_finds_only_the_key_of_its_factor(&t);
      refused_conversions_change_nothing(&t);
      a_converted_key_opens_sessions_sealed_before_joining(&t);
      if (a_renewal_keeps_an_outstanding_key_convertible(&t)) a_deleted_key_is_not_resealed_by_a_renewal(&t);
    }
  }
  release(&t);
  sharing_harness_stop();
  return finish();
}
