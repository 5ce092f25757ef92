/* Groups from C between four users on the stateful fake server: creation,
 * sessions sealed for a group and opened by its members only (also those
 * who join later, on every device), removal, admins, refused arguments, and
 * group changes racing session creation on many threads. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/sharing_harness.h"
#include "harness/groups_helpers.h"
#include "morva.h"


/* A second device of `owner`'s user, in its own instance `name`. */
static MorvaSdk* second_device(MorvaSdk* owner, const char* name) {
  MorvaCreateSubIdentityResponse* sub = NULL;
  MUST(MorvaSdk_CreateSubIdentity(owner, "second", 0, NULL, NULL, &sub, &e_));
  if (sub == NULL) exit(1);
  MorvaSdk* sdk = open_db(name);
  MUST(MorvaSdk_ImportIdentity(sdk, sub->BackupKey, sub->BackupKeyLen, &e_));
  MorvaCreateSubIdentityResponse_Free(sub);
  return sdk;
}

/* A group of `owner` (by letters: members, admins); NULL on failure. */
static char* create_group(MorvaSdk* owner, const char* members, const char* admins) {
  MorvaStringArray* m = ids(members, NULL);
  MorvaStringArray* a = ids(admins, NULL);
  char* id = NULL;
  MUST(MorvaSdk_CreateGroup(owner, "team", m, a, NULL, NULL, &id, &e_));
  MorvaStringArray_Free(m);
  MorvaStringArray_Free(a);
  return id;
}

#define OPENS(who) CHECK(strcmp(open_code((who), sid, message), "") == 0)

/* Arguments refused before any request: the server sees nothing. */
static void refused_arguments(MorvaSdk* a, const char* group) {
  const size_t before = sharing_harness_requests("*", "/api/group/.*");
  struct {
    const char* members;
    const char* admins;
    const char* code;
  } creations[] = {
      {"ABB", "A", "NOT_UNIQUE"},
      {"AB", "B", "GROUPS_CREATE_SELF_NOT_ADMIN"},
      {"AB", "AC", "GROUPS_CREATE_ADMIN_NOT_MEMBER"},
      {"A", "", "GROUPS_CREATE_SELF_NOT_ADMIN"},
  };
  for (size_t i = 0; i < sizeof creations / sizeof creations[0]; ++i) {
    MorvaStringArray* m = ids(creations[i].members, NULL);
    MorvaStringArray* ad = ids(creations[i].admins, NULL);
    char* id = NULL;
    EXPECT_CODE(MorvaSdk_CreateGroup(a, "x", m, ad, NULL, NULL, &id, &e_), creations[i].code);
    CHECK(id == NULL);
    MorvaStringArray_Free(m);
    MorvaStringArray_Free(ad);
  }
  /* NULL admins: an empty list, so the creator is not an admin. */
  MorvaStringArray* m = ids("A", NULL);
  char* id = NULL;
  EXPECT_CODE(MorvaSdk_CreateGroup(a, "x", m, NULL, NULL, NULL, &id, &e_), "GROUPS_CREATE_SELF_NOT_ADMIN");
  EXPECT_CODE(MorvaSdk_CreateGroup(a, "x", m, m, "", NULL, &id, &e_), "C_INVALID_PREGENERATED_KEY");
  MorvaStringArray_Free(m);

  MorvaStringArray* twice = ids("CC", NULL);
  MorvaStringArray* self = ids("", group);
  MorvaStringArray* adminNotAdded = ids("D", NULL);
  MorvaStringArray* bad = ids("", "not-a-uuid");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, group, twice, NULL, &e_), "NOT_UNIQUE");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, group, self, NULL, &e_), "GROUPS_GROUP_CANNOT_BE_MEMBER");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, group, twice, adminNotAdded, &e_), "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, group, bad, NULL, &e_), "INVALID_UUID_SLICE");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, "../../api/user", twice, NULL, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(a, "", twice, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_SetGroupAdmins(a, group, bad, NULL, &e_), "INVALID_UUID_SLICE");
  MorvaStringArray_Free(twice);
  MorvaStringArray_Free(self);
  MorvaStringArray_Free(adminNotAdded);
  MorvaStringArray_Free(bad);
  CHECK(sharing_harness_requests("*", "/api/group/.*") == before);
}

/* Renewal: sessions sealed before stay open for every member, those sealed
 * after open too, and a member added after the renewal opens both. */
static void renewal(MorvaSdk* a, MorvaSdk* b, MorvaSdk* c, MorvaSdk* d) {
  char* group = create_group(a, "ABC", "A");
  if (group == NULL) return;
  MorvaStringArray* forGroup = ids("", group);
  MorvaStringArray* justD = ids("D", NULL);
  char *before = NULL, *after = NULL, *beforeId = NULL, *afterId = NULL;
  before = seal_for(a, forGroup, &beforeId);
  int renew = -1;
  MUST(MorvaSdk_ShouldRenewGroup(a, group, &renew, &e_));
  CHECK(renew == 0);
  EXPECT_CODE(MorvaSdk_RenewGroupKey(b, group, NULL, NULL, &e_), "GROUPS_NOT_ADMIN");
  MUST(MorvaSdk_RenewGroupKey(a, group, NULL, NULL, &e_));
  after = seal_for(a, forGroup, &afterId);
  if (before == NULL || after == NULL) return;
  CHECK(strcmp(open_code(b, beforeId, before), "") == 0);
  CHECK(strcmp(open_code(c, beforeId, before), "") == 0);
  CHECK(strcmp(open_code(b, afterId, after), "") == 0);
  CHECK(strcmp(open_code(d, afterId, after), "NO_TOKEN_FOR_YOU") == 0);
  MUST(MorvaSdk_AddGroupMembers(a, group, justD, NULL, &e_));
  CHECK(strcmp(open_code(d, beforeId, before), "") == 0);
  CHECK(strcmp(open_code(d, afterId, after), "") == 0);
  MorvaStringArray_Free(forGroup);
  MorvaStringArray_Free(justD);
  free(before);
  free(after);
  free(beforeId);
  free(afterId);
  free(group);
}

/* ---- many threads: group changes and sessions naming a group and its
 * members, on one instance. A group change that locked the group and then
 * its members in a second step would deadlock here; the alarm ends a hung
 * run. */
typedef struct Race {
  MorvaSdk* sdk;
  const char* g1;
  const char* g2;
  int index;
} Race;

static void* race(void* arg) {
  const Race* r = (const Race*)arg;
  for (int round = 0; round < 4; ++round) {
    MorvaError* err = NULL;
    int rc = 0;
    switch ((r->index + round) % 4) {
      case 0: {
        MorvaStringArray* other = ids("", r->g2);
        rc = MorvaSdk_AddGroupMembers(r->sdk, r->g1, other, NULL, &err);
        MorvaStringArray_Free(other);
        break;
      }
      case 1: {
        MorvaStringArray* other = ids("", r->g1);
        rc = MorvaSdk_AddGroupMembers(r->sdk, r->g2, other, NULL, &err);
        MorvaStringArray_Free(other);
        break;
      }
      case 2: {
        MorvaStringArray* d = ids("D", NULL);
        rc = MorvaSdk_AddGroupMembers(r->sdk, r->g1, d, NULL, &err);
        if (rc == 0) rc = MorvaSdk_RemoveGroupMembers(r->sdk, r->g1, d, &err);
        MorvaStringArray_Free(d);
        break;
      }
      default: {
        MorvaStringArray* both = ids("D", r->g1);
        MorvaStringArray_Add(both, r->g2);
        char* sid = NULL;
        free(seal_for(r->sdk, both, &sid));
        free(sid);
        MorvaStringArray_Free(both);
        break;
      }
    }
    /* Refusals (a group as member, D already added) are expected here. */
    if (rc != 0) MorvaError_Free(err);
  }
  return NULL;
}

static void concurrent_changes(MorvaSdk* a) {
  char* g1 = create_group(a, "AB", "A");
  char* g2 = create_group(a, "AC", "A");
  if (g1 == NULL || g2 == NULL) return;
  enum { kThreads = 8 };
  pthread_t threads[kThreads];
  Race races[kThreads];
  alarm(300);
  for (int i = 0; i < kThreads; ++i) {
    races[i] = (Race){a, g1, g2, i};
    CHECK(pthread_create(&threads[i], NULL, race, &races[i]) == 0);
  }
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  alarm(0);
  free(g1);
  free(g2);
}

int main(void) {
  TestScene* scene = scene_begin("morva-groups");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;

  MorvaSdk* a = open_db("A");
  MorvaSdk* b = open_db("B");
  MorvaSdk* c = open_db("C");
  MorvaSdk* d = open_db("D");
  MorvaSdk* b2 = second_device(b, "B2");

  /* A creates G of A, B (two devices) and C; A and B administer it. */
  char* group = create_group(a, "ABC", "AB");
  if (group == NULL) return finish();
  refused_arguments(a, group);

  MorvaStringArray* forGroup = ids("", group);
  char* sid = NULL;
  char* message = seal_for(a, forGroup, &sid);
  if (message == NULL) return finish();
  OPENS(b);
  OPENS(b2);
  OPENS(c);
  const char* outsider = "NO_TOKEN_FOR_YOU";
  CHECK(strcmp(open_code(d, sid, message), outsider) == 0);

  /* B (an admin) adds D, who has two devices: both open the older session. */
  MorvaSdk* d2 = second_device(d, "D2");
  MorvaStringArray* justD = ids("D", NULL);
  MorvaStringArray* justC = ids("C", NULL);
  MUST(MorvaSdk_AddGroupMembers(b, group, justD, NULL, &e_));
  OPENS(d);
  OPENS(d2);
  EXPECT_CODE(MorvaSdk_AddGroupMembers(a, group, justD, NULL, &e_), "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP");

  /* D is no admin. */
  EXPECT_CODE(MorvaSdk_SetGroupAdmins(d, group, justD, NULL, &e_), "GROUPS_NOT_ADMIN");
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(d, group, justC, &e_), "GROUPS_NOT_ADMIN");

  /* A removes C (named twice: once is enough); C no longer gets the key. */
  MorvaStringArray* cTwice = ids("CC", NULL);
  MUST(MorvaSdk_RemoveGroupMembers(a, group, cTwice, &e_));
  CHECK(strcmp(open_code(c, sid, message), outsider) == 0);
  OPENS(b);
  OPENS(d);
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(a, group, justC, &e_), "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP");
  EXPECT_CODE(MorvaSdk_AddGroupMembers(c, group, justC, NULL, &e_), "GROUPS_NOT_MEMBER");

  /* A makes D an admin (and C, no longer a member, cannot be one); D then
   * administers the group, and a demoted D no longer does. */
  EXPECT_CODE(MorvaSdk_SetGroupAdmins(a, group, justC, NULL, &e_), "GROUPS_SET_ADMINS_ADDED_NOT_MEMBER");
  EXPECT_CODE(MorvaSdk_SetGroupAdmins(a, group, NULL, justC, &e_), "GROUPS_SET_ADMINS_REMOVED_NOT_MEMBER");
  MUST(MorvaSdk_SetGroupAdmins(a, group, justD, NULL, &e_));
  MUST(MorvaSdk_AddGroupMembers(d, group, justC, NULL, &e_));
  CHECK(strcmp(open_code(c, sid, message), "") == 0);
  MUST(MorvaSdk_SetGroupAdmins(a, group, justD, justD, &e_));
  EXPECT_CODE(MorvaSdk_RemoveGroupMembers(d, group, justC, &e_), "GROUPS_NOT_ADMIN");

  renewal(a, b, c, d);
  concurrent_changes(a);

  MorvaStringArray_Free(forGroup);
  MorvaStringArray_Free(justD);
  MorvaStringArray_Free(justC);
  MorvaStringArray_Free(cTwice);
  free(message);
  free(sid);
  free(group);
  MorvaSdk* all[] = {a, b, c, d, b2, d2};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) MUST(MorvaSdk_Close(all[i], &e_));
  sharing_harness_stop();
  return finish();
}
