/* MorvaSdk_GetSigchainHash and MorvaSdk_CheckSigchainHash from C99, through
 * libmorva.so, against a fake server holding users A (this instance), B
 * (three chain blocks) and C (team disabled). */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/contacts_harness.h"
#include "morva.h"

static void get_hash_edges(MorvaSdk* sdk) {
  const char* b = contacts_harness_user('B');
  MorvaGetSigchainResponse* got = NULL;
  MorvaError* err = NULL;
  MorvaError* untouched = (MorvaError*)0x2;
  int rc;

  /* Position 0, the last (2), and negative for the last. */
  CHECK(MorvaSdk_GetSigchainHash(sdk, b, 0, &got, &untouched) == 0);
  CHECK(untouched == (MorvaError*)0x2);
  CHECK(got != NULL && got->Position == 0 && strcmp(got->Hash, contacts_harness_hash(0)) == 0);
  MorvaGetSigchainResponse_Free(got);
  got = NULL;
  CHECK(MorvaSdk_GetSigchainHash(sdk, b, 2, &got, &err) == 0);
  CHECK(got != NULL && got->Position == 2 && strcmp(got->Hash, contacts_harness_hash(2)) == 0);
  MorvaGetSigchainResponse_Free(got);
  got = NULL;
  CHECK(MorvaSdk_GetSigchainHash(sdk, b, -1, &got, &err) == 0);
  CHECK(got != NULL && got->Position == 2 && strcmp(got->Hash, contacts_harness_hash(2)) == 0);
  MorvaGetSigchainResponse_Free(got);

  /* Past the end: no result written. */
  got = (MorvaGetSigchainResponse*)0x3;
  rc = MorvaSdk_GetSigchainHash(sdk, b, 3, &got, &err);
  CHECK(got == (MorvaGetSigchainResponse*)0x3);
  EXPECT_ERROR(rc, err, "CONTACTS_SIGCHAIN_OUT_OF_RANGE", "Requested: \"3\", sigchain length: \"3\"");

  /* Unknown user: the server's 404 naming the user model; removed user;
   * not a UUID; NULL. */
  err = NULL;
  rc = MorvaSdk_GetSigchainHash(sdk, contacts_harness_user('?'), 0, &got, &err);
  CHECK(rc == -1);
  CHECK(err != NULL && err->Status == 404 && strcmp(err->Raw, "{\"model\":\"TovanUser\"}") == 0);
  MorvaError_Free(err);
  err = NULL;
  rc = MorvaSdk_GetSigchainHash(sdk, contacts_harness_user('C'), 0, &got, &err);
  EXPECT_ERROR(rc, err, "CONTACTS_CONTACT_REMOVED", NULL);
  err = NULL;
  rc = MorvaSdk_GetSigchainHash(sdk, "B", 0, &got, &err);
  EXPECT_ERROR(rc, err, "INVALID_UUID", NULL);
  err = NULL;
  rc = MorvaSdk_GetSigchainHash(sdk, NULL, 0, &got, &err);
  EXPECT_ERROR(rc, err, "INVALID_UUID", NULL);
}

static void check_hash_edges(MorvaSdk* sdk) {
  const char* b = contacts_harness_user('B');
  MorvaCheckSigchainResponse* r = NULL;
  MorvaError* err = NULL;
  int rc;

  CHECK(MorvaSdk_CheckSigchainHash(sdk, b, contacts_harness_hash(1), -1, &r, &err) == 0);
  CHECK(r != NULL && r->Found == 1 && r->Position == 1 && r->LastPosition == 2);
  free(r);
  r = NULL;
  CHECK(MorvaSdk_CheckSigchainHash(sdk, b, contacts_harness_hash(0), 0, &r, &err) == 0);
  CHECK(r != NULL && r->Found == 1 && r->Position == 0 && r->LastPosition == 2);
  free(r);
  r = NULL;
  CHECK(MorvaSdk_CheckSigchainHash(sdk, b, contacts_harness_hash(2), 2, &r, &err) == 0);
  CHECK(r != NULL && r->Found == 1 && r->Position == 2);
  free(r);
  r = NULL;
  /* Present, but at another position than the one asked. */
  CHECK(MorvaSdk_CheckSigchainHash(sdk, b, contacts_harness_hash(1), 2, &r, &err) == 0);
  CHECK(r != NULL && r->Found == 0 && r->Position == 0 && r->LastPosition == 2);
  free(r);
  r = NULL;
  /* Absent anywhere; NULL hash reads as the empty text. */
  CHECK(MorvaSdk_CheckSigchainHash(sdk, b, NULL, -1, &r, &err) == 0);
  CHECK(r != NULL && r->Found == 0 && r->Position == 0 && r->LastPosition == 2);
  free(r);

  r = (MorvaCheckSigchainResponse*)0x3;
  rc = MorvaSdk_CheckSigchainHash(sdk, b, contacts_harness_hash(0), 3, &r, &err);
  CHECK(r == (MorvaCheckSigchainResponse*)0x3);
  EXPECT_ERROR(rc, err, "CONTACTS_SIGCHAIN_OUT_OF_RANGE", "Requested: \"3\", sigchain length: \"3\"");
  err = NULL;
  rc = MorvaSdk_CheckSigchainHash(sdk, contacts_harness_user('?'), "", -1, &r, &err);
  CHECK(rc == -1);
  CHECK(err != NULL && err->Status == 404);
  MorvaError_Free(err);
}

int main(void) {
  unsigned char key[64];
  char dir[256];
  MorvaInitializeOptions o;
  MorvaSdk* sdk = NULL;
  MorvaError* err = NULL;
  size_t searches_before;
  int rc;

  test_db_key(key, 5);
  make_temp_dir(dir, sizeof dir, "morva-c-contacts");
  o = test_options(contacts_harness_start(dir, key));
  use_file_database(&o, dir, key);
  sdk = open_with(&o);

  get_hash_edges(sdk);
  check_hash_edges(sdk);

  /* B is stored now: a further query costs one chain page and no search. */
  searches_before = contacts_harness_requests("POST", "/api/user/search/");
  {
    MorvaCheckSigchainResponse* r = NULL;
    CHECK(MorvaSdk_CheckSigchainHash(sdk, contacts_harness_user('B'), contacts_harness_hash(2), -1, &r, &err) == 0);
    free(r);
  }
  CHECK(contacts_harness_requests("POST", "/api/user/search/") == searches_before);

  /* Releases accept NULL. */
  MorvaGetSigchainResponse_Free(NULL);

  CHECK(MorvaSdk_Close(sdk, &err) == 0);
  /* A closed instance's handle is not in the registry: refused, not used. */
  err = NULL;
  {
    MorvaGetSigchainResponse* got = NULL;
    rc = MorvaSdk_GetSigchainHash(sdk, contacts_harness_user('B'), 0, &got, &err);
    EXPECT_ERROR(rc, err, "SDK_CLOSED", NULL);
  }
  contacts_harness_stop();

  remove_tree(dir);
  return finish();
}
