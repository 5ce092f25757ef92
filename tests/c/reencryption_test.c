/* Re-encryption for a new device and conversion of two-man-rule accesses,
 * from C on the stateful fake server: A seals 30 sessions, adds a device,
 * waits for its provisioning, survives a server error and re-encrypts in
 * batches; the new device then reads every session from a fresh instance.
 * B converts e-mail accesses into keys of its own and drops them. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/sharing_harness.h"
#include "morva.h"

#define N_SESSIONS 30
#define UPLOAD_PATH "/api/device/[^/]+/add_encrypted_message_keys/"


/* 1 when `who` retrieves session `id` and opens `message` to "hello". */
static int reads(MorvaSdk* who, const char* id, const char* message) {
  MorvaEncryptionSession* s = NULL;
  MorvaError* err = NULL;
  char* clear = NULL;
  int good;
  if (MorvaSdk_RetrieveEncryptionSession(who, id, 0, 0, 0, &s, &err) != 0) {
    MorvaError_Free(err);
    return 0;
  }
  good = MorvaEncryptionSession_DecryptMessage(s, message, &clear, &err) == 0 && strcmp(clear, "hello") == 0;
  if (!good) MorvaError_Free(err);
  free(clear);
  MorvaEncryptionSession_Free(s);
  return good;
}

static int reads_all(MorvaSdk* who, char** ids, char** messages, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += reads(who, ids[i], messages[i]);
  return count;
}

static void* release_later(void* deviceId) {
  struct timespec pause = {0, 60 * 1000 * 1000};
  nanosleep(&pause, NULL);
  sharing_harness_set_provisioned((const char*)deviceId, 1);
  return NULL;
}

static void check_defaults_and_lists(void) {
  MorvaMassReencryptOptions d = MorvaMassReencryptOptions_Defaults();
  MorvaDeviceMissingKeysArray* list = MorvaDeviceMissingKeysArray_New();
  MorvaDeviceMissingKeys* rec = malloc(sizeof *rec);
  CHECK(d.Retries == 3 && d.RetrieveBatchSize == 1000 && d.WaitBetweenRetries == 3 && d.WaitProvisioning == 1);
  CHECK(d.WaitProvisioningTime == 5 && d.WaitProvisioningTimeMax == 10 && d.WaitProvisioningTimeStep == 1);
  CHECK(d.WaitProvisioningRetries == 100 && d.ForceLocalAccountUpdate == 0);

  rec->DeviceId = malloc(4);
  memcpy(rec->DeviceId, "dev", 4);
  CHECK(MorvaDeviceMissingKeysArray_Size(list) == 0);
  MorvaDeviceMissingKeysArray_Add(list, rec);
  CHECK(MorvaDeviceMissingKeysArray_Size(list) == 1);
  CHECK(MorvaDeviceMissingKeysArray_Get(list, 0) == rec);
  CHECK(MorvaDeviceMissingKeysArray_Get(list, 1) == NULL && MorvaDeviceMissingKeysArray_Get(list, -1) == NULL);
  MorvaDeviceMissingKeysArray_Free(list);
  MorvaDeviceMissingKeysArray_Free(NULL);
  MorvaDeviceMissingKeys_Free(NULL);
  MorvaTmrAccessesConvertFilters_Free(NULL);
  MorvaConvertTmrAccessesResult_Free(NULL);
}

int main(void) {
  MorvaSdk *a, *fresh, *b;
  MorvaEncryptionSession* sessions[N_SESSIONS];
  char* ids[N_SESSIONS];
  char* messages[N_SESSIONS];
  MorvaCreateSubIdentityResponse* sub = NULL;
  MorvaDeviceMissingKeysArray* missing = NULL;
  MorvaMassReencryptOptions o;
  MorvaMassReencryptResponse counts = {-1, -1};
  pthread_t releaser;
  unsigned char overKey[64];
  char* jwt;
  MorvaConvertTmrAccessesResult* converted = NULL;
  MorvaTmrAccessesConvertFilters badFilters = {(char*)"../x", NULL, NULL};

  test_db_key(overKey, 11);
  TestScene* scene = scene_begin("morva-reencrypt");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;
  check_defaults_and_lists();
  a = open_db("A");

  for (int i = 0; i < N_SESSIONS; ++i) {
    MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
    MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, sharing_harness_user('A'));
    sessions[i] = NULL;
    messages[i] = NULL;
    MUST(MorvaSdk_CreateEncryptionSession(a, r, "", 0, &sessions[i], &e_));
    MorvaRecipientsWithRightsArray_Free(r);
    if (sessions[i] == NULL) return finish();
    ids[i] = MorvaEncryptionSession_Id(sessions[i]);
    MUST(MorvaEncryptionSession_EncryptMessage(sessions[i], "hello", &messages[i], &e_));
  }

  /* A new device, not provisioned yet, on an instance of its own. */
  sharing_harness_hold_provisioning(1);
  MUST(MorvaSdk_CreateSubIdentity(a, "phone", 0, NULL, NULL, &sub, &e_));
  if (sub == NULL) return finish();
  fresh = open_db("phone");
  MUST(MorvaSdk_ImportIdentity(fresh, sub->BackupKey, sub->BackupKeyLen, &e_));
  CHECK(reads_all(fresh, ids, messages, N_SESSIONS) == 0);

  MUST(MorvaSdk_DevicesMissingKeys(a, 1, &missing, &e_));
  CHECK(MorvaDeviceMissingKeysArray_Size(missing) == 1);
  CHECK(MorvaDeviceMissingKeysArray_Get(missing, 0) != NULL &&
        strcmp(MorvaDeviceMissingKeysArray_Get(missing, 0)->DeviceId, sub->DeviceId) == 0);
  MorvaDeviceMissingKeysArray_Free(missing);

  /* Refused before any request; the response record is left alone. */
  memset(&o, 0, sizeof o);
  {
    MorvaError* e = NULL;
    const int rc = MorvaSdk_MassReencrypt(a, sub->DeviceId, o, &counts, &e);
    EXPECT_ERROR(rc, e, "OTHER_ERROR", "mass re-encryption: the batch size must be at least 1, got 0");
  }
  o = MorvaMassReencryptOptions_Defaults();
  EXPECT_CODE(MorvaSdk_MassReencrypt(a, "not-a-device", o, &counts, &e_), "INVALID_DEVICE_ID");
  EXPECT_CODE(MorvaSdk_MassReencrypt(a, sub->DeviceId, o, NULL, &e_), "OTHER_ERROR");
  CHECK(counts.Reencrypted == -1 && counts.Failed == -1);

  /* Still not provisioned after the waits: the server's error. */
  o.Retries = 0;
  o.RetrieveBatchSize = 7;
  o.WaitProvisioningRetries = 2;
  EXPECT_CODE(MorvaSdk_MassReencrypt(a, sub->DeviceId, o, &counts, &e_), "DEVICE_NOT_PROVISIONED_YET");
  CHECK(counts.Reencrypted == -1 && counts.Failed == -1);

  /* Provisioned while the call waits; the first upload fails on the
   * server, the run restarts, and each key counts once. Batches of 7 keys
   * in pages of 4. */
  sharing_harness_set_missing_keys_page_size(4);
  sharing_harness_queue_error("POST", UPLOAD_PATH, 500, "INTERNAL", 1);
  o.Retries = 1;
  o.WaitProvisioningRetries = 1000;
  if (pthread_create(&releaser, NULL, release_later, sub->DeviceId) != 0) return 1;
  MUST(MorvaSdk_MassReencrypt(a, sub->DeviceId, o, &counts, &e_));
  pthread_join(releaser, NULL);
  CHECK(counts.Reencrypted == N_SESSIONS && counts.Failed == 0);
  /* The failed upload of 8 keys; after the restart those 8 enlarge the
   * first batch (16 keys), then 8 and 6. */
  CHECK(sharing_harness_requests("POST", UPLOAD_PATH) == 4);

  /* The new device reads everything, also from a fresh instance. */
  CHECK(reads_all(fresh, ids, messages, N_SESSIONS) == N_SESSIONS);
  MUST(MorvaSdk_Close(fresh, &e_));
  fresh = open_db("phone");
  CHECK(reads_all(fresh, ids, messages, N_SESSIONS) == N_SESSIONS);
  MUST(MorvaSdk_DevicesMissingKeys(fresh, 1, &missing, &e_));
  CHECK(MorvaDeviceMissingKeysArray_Size(missing) == 0);
  MorvaDeviceMissingKeysArray_Free(missing);

  /* B converts the e-mail accesses of five sessions into keys for itself,
   * deleting them: the sessions then open directly, not by the factor. */
  b = open_db("B");
  for (int i = 0; i < 5; ++i) {
    char* accessId = NULL;
    MUST(MorvaEncryptionSession_AddTmrAccess(sessions[i], "EM", "b@example.com", overKey, 64, 1, 0, 0, &accessId,
                                             &e_));
    free(accessId);
  }
  jwt = sharing_harness_factor_jwt("EM", "b@example.com");
  CHECK(reads_all(b, ids, messages, 5) == 0);
  EXPECT_CODE(MorvaSdk_ConvertTmrAccesses(b, jwt, overKey, 64, &badFilters, 1, &converted, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_ConvertTmrAccesses(b, jwt, overKey, 63, NULL, 1, &converted, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  CHECK(converted == NULL);
  MUST(MorvaSdk_ConvertTmrAccesses(b, jwt, overKey, 64, NULL, 1, &converted, &e_));
  if (converted != NULL) {
    CHECK(strcmp(converted->Status, "ok") == 0);
    CHECK(MorvaStringArray_Size(converted->Converted) == 5);
    CHECK(converted->Succeeded == 5 && converted->Errored == 0);
    MorvaConvertTmrAccessesResult_Free(converted);
  }
  CHECK(reads_all(b, ids, messages, 5) == 5);
  {
    MorvaEncryptionSession* s = NULL;
    EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionByTmr(b, jwt, ids[0], overKey, 64, NULL, 1, 0, &s, &e_),
                "TMR_ACCESS_NOT_FOUND");
  }
  converted = NULL;
  MUST(MorvaSdk_ConvertTmrAccesses(b, jwt, overKey, 64, NULL, 1, &converted, &e_));
  if (converted != NULL) {
    CHECK(strcmp(converted->Status, "") == 0 && MorvaStringArray_Size(converted->Converted) == 0);
    MorvaConvertTmrAccessesResult_Free(converted);
  }
  free(jwt);

  for (int i = 0; i < N_SESSIONS; ++i) {
    free(ids[i]);
    free(messages[i]);
    MorvaEncryptionSession_Free(sessions[i]);
  }
  MorvaCreateSubIdentityResponse_Free(sub);
  MUST(MorvaSdk_Close(a, &e_));
  MUST(MorvaSdk_Close(fresh, &e_));
  MUST(MorvaSdk_Close(b, &e_));
  sharing_harness_stop();
  return finish();
}
