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

int main(void) {
  TestScene* scene = scene_begin("morva-groups-tmr");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;
  MorvaSdk* a = open_db("A");
  MorvaSdk* b = open_db("B");
  MorvaSdk* c = open_db("C");
  MorvaSdk* d = open_db("D");

  unsigned char oekD[64], oekC[64];
  for (int i = 0; i < 64; ++i) {
    oekD[i] = (unsigned char)(i + 1);
    oekC[i] = (unsigned char)(200 - i);
  }

  /* A group of A and B, administered by A, and a session sealed for it. */
  MorvaStringArray* members = ids("AB", NULL);
  MorvaStringArray* admins = ids("A", NULL);
  char* group = NULL;
  MUST(MorvaSdk_CreateGroup(a, "tmr", members, admins, NULL, NULL, &group, &e_));
  MorvaStringArray_Free(members);
  MorvaStringArray_Free(admins);
  if (group == NULL) return finish();
  char *sid = NULL, *message = seal_for_group(a, group, &sid);
  if (message == NULL) return finish();

  /* Creation: by an admin only, with a valid factor and a 64-byte key. */
  MorvaGroupTMRTemporaryKey* none = NULL;
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(b, group, "EM", "dave@example.com", 0, oekD, 64, &none, &e_),
              "GROUPS_NOT_ADMIN");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(a, group, "EM", "not an address", 0, oekD, 64, &none, &e_),
              "INVALID_AUTH_FACTOR_VALUE_EM");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(a, group, "EM", "dave@example.com", 0, oekD, 32, &none, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  EXPECT_CODE(MorvaSdk_CreateGroupTMRTemporaryKey(a, "../x", "EM", "dave@example.com", 0, oekD, 64, &none, &e_),
              "INVALID_UUID");
  CHECK(none == NULL);
  char* keyD = create_key(a, group, "EM", "dave@example.com", 0, oekD);
  char* keyC = create_key(a, group, "SMS", "+33612345678", 1, oekC);
  if (keyD == NULL || keyC == NULL) return finish();
  CHECK(listed_keys(a, group) == 2);

  /* D finds the key of its factor, and only that one. */
  char* jwtD = sharing_harness_factor_jwt("EM", "dave@example.com");
  MorvaGroupTMRTemporaryKeysArray* found = NULL;
  int pages = -1;
  MUST(MorvaSdk_SearchGroupTMRTemporaryKeys(d, jwtD, NULL, &pages, &found, &e_));
  if (found != NULL) {
    CHECK(pages == 1);
    CHECK(MorvaGroupTMRTemporaryKeysArray_Size(found) == 1);
    MorvaGroupTMRTemporaryKey* k = MorvaGroupTMRTemporaryKeysArray_Get(found, 0);
    CHECK(k != NULL && strcmp(k->Id, keyD) == 0 && k->IsAdmin == 0);
    CHECK(MorvaGroupTMRTemporaryKeysArray_Get(found, 1) == NULL);
    MorvaGroupTMRTemporaryKeysArray_Free(found);
  }
  MorvaSearchGroupTMRTemporaryKeysOpts other = {.GroupId = (char*)sharing_harness_user('C'), .Page = 1, .All = 1};
  found = NULL;
  MUST(MorvaSdk_SearchGroupTMRTemporaryKeys(d, jwtD, &other, &pages, &found, &e_));
  CHECK(found != NULL && MorvaGroupTMRTemporaryKeysArray_Size(found) == 0);
  MorvaGroupTMRTemporaryKeysArray_Free(found);

  /* Refused conversions change nothing: a token for another factor, an
   * expired one, one that would split the header, a wrong over-encryption
   * key; D still cannot open the session. */
  char* jwtOther = sharing_harness_factor_jwt("EM", "eve@example.com");
  char* jwtExpired = sharing_harness_factor_jwt_for("EM", "dave@example.com", -60);
  char split[4096];
  snprintf(split, sizeof split, "%s\r\nX-Other: 1", jwtD);
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, keyD, jwtOther, oekD, 64, 0, &e_), "TMR_KEY_NOT_FOUND");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, keyD, jwtExpired, oekD, 64, 0, &e_), "INVALID_TMR_JWT");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, keyD, jwtD, oekC, 64, 0, &e_),
              "SYMKEY_DECRYPT_MAC_MISMATCH");
  const size_t before = sharing_harness_requests("*", "/api/group/.*");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, keyD, split, oekD, 64, 0, &e_), "REQUEST_ERROR");
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, "../../api", jwtD, oekD, 64, 0, &e_), "INVALID_UUID");
  CHECK(sharing_harness_requests("*", "/api/group/.*") == before);
  CHECK(strcmp(open_code(d, sid, message), "NO_TOKEN_FOR_YOU") == 0);

  /* D converts (deleting the key) and opens the session sealed before. */
  MUST(MorvaSdk_ConvertGroupTMRTemporaryKey(d, group, keyD, jwtD, oekD, 64, 1, &e_));
  CHECK(strcmp(open_code(d, sid, message), "") == 0);
  CHECK(strcmp(open_code(b, sid, message), "") == 0);
  CHECK(listed_keys(a, group) == 1);
  MorvaStringArray* justB = ids("B", NULL);
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(d, group, justB, &e_), "GROUPS_NOT_ADMIN");

  /* A renewal re-seals the outstanding key: C converts it afterwards, opens
   * sessions of both generations and administers the group. */
  MUST(MorvaSdk_RenewGroupKey(a, group, NULL, NULL, &e_));
  char *sid2 = NULL, *message2 = seal_for_group(a, group, &sid2);
  if (message2 == NULL) return finish();
  char* jwtC = sharing_harness_factor_jwt("SMS", "+33612345678");
  MUST(MorvaSdk_ConvertGroupTMRTemporaryKey(c, group, keyC, jwtC, oekC, 64, 0, &e_));
  CHECK(strcmp(open_code(c, sid, message), "") == 0);
  CHECK(strcmp(open_code(c, sid2, message2), "") == 0);
  CHECK(strcmp(open_code(d, sid2, message2), "") == 0);
  MUST(MorvaSdk_RemoveGroupMembers(c, group, justB, &e_));
  CHECK(strcmp(open_code(b, sid2, message2), "NO_TOKEN_FOR_YOU") == 0);

  /* The key was kept: A deletes it, and a second renewal has none to reseal. */
  CHECK(listed_keys(a, group) == 1);
  MUST(MorvaSdk_DeleteGroupTMRTemporaryKey(a, group, keyC, &e_));
  CHECK(listed_keys(a, group) == 0);
  MUST(MorvaSdk_RenewGroupKey(c, group, NULL, NULL, &e_));
  EXPECT_CODE(MorvaSdk_ConvertGroupTMRTemporaryKey(c, group, keyC, jwtC, oekC, 64, 0, &e_), "TMR_KEY_NOT_FOUND");

  MorvaStringArray_Free(justB);
  free(jwtD);
  free(jwtC);
  free(jwtOther);
  free(jwtExpired);
  free(keyD);
  free(keyC);
  free(message);
  free(message2);
  free(sid);
  free(sid2);
  free(group);
  MorvaSdk* all[] = {a, b, c, d};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) MUST(MorvaSdk_Close(all[i], &e_));
  sharing_harness_stop();
  return finish();
}
