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

static void reencryption_defaults_and_lists_hold_their_values(void) {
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

/* What the steps share: A's sessions (each with a message "hello"), the new
 * device made for A and its instance, B, and the factor token and
 * over-encryption key of B's two-man-rule accesses. */
typedef struct Reencryption {
  MorvaSdk* a;
  MorvaSdk* fresh;
  MorvaSdk* b;
  MorvaEncryptionSession* sessions[N_SESSIONS];
  char* ids[N_SESSIONS];
  char* messages[N_SESSIONS];
  MorvaCreateSubIdentityResponse* sub;
  unsigned char overKey[64];
  char* jwt;
} Reencryption;

/* A seals N_SESSIONS sessions for itself; 0 when one could not be made. */
static int a_seals_sessions_for_itself(Reencryption* t) {
  for (int i = 0; i < N_SESSIONS; ++i) {
    MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
    MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, sharing_harness_user('A'));
    MUST(MorvaSdk_CreateEncryptionSession(t->a, r, "", 0, &t->sessions[i], &e_));
    MorvaRecipientsWithRightsArray_Free(r);
    if (t->sessions[i] == NULL) return 0;
    t->ids[i] = MorvaEncryptionSession_Id(t->sessions[i]);
    MUST(MorvaEncryptionSession_EncryptMessage(t->sessions[i], "hello", &t->messages[i], &e_));
  }
  return 1;
}

/* A new device, not provisioned yet, on an instance of its own: it reads
 * nothing; 0 when it could not be made. */
static int a_new_device_reads_nothing_before_its_keys(Reencryption* t) {
  sharing_harness_hold_provisioning(1);
  MUST(MorvaSdk_CreateSubIdentity(t->a, "phone", 0, NULL, NULL, &t->sub, &e_));
  if (t->sub == NULL) return 0;
  t->fresh = open_db("phone");
  MUST(MorvaSdk_ImportIdentity(t->fresh, t->sub->BackupKey, t->sub->BackupKeyLen, &e_));
  CHECK(reads_all(t->fresh, t->ids, t->messages, N_SESSIONS) == 0);
  return 1;
}

static void the_new_device_is_listed_as_missing_keys(Reencryption* t) {
  MorvaDeviceMissingKeysArray* missing = NULL;
  MUST(MorvaSdk_DevicesMissingKeys(t->a, 1, &missing, &e_));
  CHECK(MorvaDeviceMissingKeysArray_Size(missing) == 1);
  CHECK(MorvaDeviceMissingKeysArray_Get(missing, 0) != NULL &&
        strcmp(MorvaDeviceMissingKeysArray_Get(missing, 0)->DeviceId, t->sub->DeviceId) == 0);
  MorvaDeviceMissingKeysArray_Free(missing);
}

/* Refused before any request; the response record is left alone. */
static void bad_arguments_are_refused_before_any_request(Reencryption* t) {
  MorvaMassReencryptResponse counts = {-1, -1};
  MorvaMassReencryptOptions o;
  memset(&o, 0, sizeof o);
  {
    MorvaError* e = NULL;
    const int rc = MorvaSdk_MassReencrypt(t->a, t->sub->DeviceId, o, &counts, &e);
    EXPECT_ERROR(rc, e, "OTHER_ERROR", "mass re-encryption: the batch size must be at least 1, got 0");
  }
  o = MorvaMassReencryptOptions_Defaults();
  EXPECT_CODE(MorvaSdk_MassReencrypt(t->a, "not-a-device", o, &counts, &e_), "INVALID_DEVICE_ID");
  EXPECT_CODE(MorvaSdk_MassReencrypt(t->a, t->sub->DeviceId, o, NULL, &e_), "OTHER_ERROR");
  CHECK(counts.Reencrypted == -1 && counts.Failed == -1);
}

/* Still not provisioned after the waits: the server's error. */
static void a_device_never_provisioned_gives_the_servers_error(Reencryption* t) {
  MorvaMassReencryptResponse counts = {-1, -1};
  MorvaMassReencryptOptions o = MorvaMassReencryptOptions_Defaults();
  o.Retries = 0;
  o.RetrieveBatchSize = 7;
  o.WaitProvisioningRetries = 2;
  EXPECT_CODE(MorvaSdk_MassReencrypt(t->a, t->sub->DeviceId, o, &counts, &e_), "DEVICE_NOT_PROVISIONED_YET");
  CHECK(counts.Reencrypted == -1 && counts.Failed == -1);
}

/* Provisioned while the call waits; the first upload fails on the server,
 * the run restarts, and each key counts once. Batches of 7 keys in pages
 * of 4. */
static void reencryption_waits_for_provisioning_and_restarts_after_a_failed_upload(Reencryption* t) {
  MorvaMassReencryptResponse counts = {-1, -1};
  MorvaMassReencryptOptions o = MorvaMassReencryptOptions_Defaults();
  pthread_t releaser;
  o.Retries = 1;
  o.RetrieveBatchSize = 7;
  o.WaitProvisioningRetries = 1000;
  sharing_harness_set_missing_keys_page_size(4);
  sharing_harness_queue_error("POST", UPLOAD_PATH, 500, "INTERNAL", 1);
  if (pthread_create(&releaser, NULL, release_later, t->sub->DeviceId) != 0) {
    fprintf(stderr, "cannot start the thread that provisions the device\n");
    ++failures;
    return;
  }
  MUST(MorvaSdk_MassReencrypt(t->a, t->sub->DeviceId, o, &counts, &e_));
  pthread_join(releaser, NULL);
  CHECK(counts.Reencrypted == N_SESSIONS && counts.Failed == 0);
  /* The failed upload of 8 keys; after the restart those 8 enlarge the
   * first batch (16 keys), then 8 and 6. */
  CHECK(sharing_harness_requests("POST", UPLOAD_PATH) == 4);
}

/* The new device reads everything, also from a fresh instance, and misses
 * no key. */
static void the_new_device_reads_every_session_also_after_a_restart(Reencryption* t) {
  MorvaDeviceMissingKeysArray* missing = NULL;
  CHECK(reads_all(t->fresh, t->ids, t->messages, N_SESSIONS) == N_SESSIONS);
  MUST(MorvaSdk_Close(t->fresh, &e_));
  t->fresh = open_db("phone");
  CHECK(reads_all(t->fresh, t->ids, t->messages, N_SESSIONS) == N_SESSIONS);
  MUST(MorvaSdk_DevicesMissingKeys(t->fresh, 1, &missing, &e_));
  CHECK(MorvaDeviceMissingKeysArray_Size(missing) == 0);
  MorvaDeviceMissingKeysArray_Free(missing);
}

/* A gives B's e-mail address two-man-rule accesses to five sessions; B
 * cannot open them directly yet. */
static void tmr_accesses_alone_open_nothing_directly(Reencryption* t) {
  t->b = open_db("B");
  for (int i = 0; i < 5; ++i) {
    char* accessId = NULL;
    MUST(MorvaEncryptionSession_AddTmrAccess(t->sessions[i], "EM", "b@example.com", t->overKey, 64, 1, 0, 0, &accessId,
                                             &e_));
    free(accessId);
  }
  t->jwt = sharing_harness_factor_jwt("EM", "b@example.com");
  CHECK(reads_all(t->b, t->ids, t->messages, 5) == 0);
}

static void conversion_refuses_a_bad_filter_and_a_short_key(Reencryption* t) {
  MorvaConvertTmrAccessesResult* converted = NULL;
  MorvaTmrAccessesConvertFilters badFilters = {(char*)"../x", NULL, NULL};
  EXPECT_CODE(MorvaSdk_ConvertTmrAccesses(t->b, t->jwt, t->overKey, 64, &badFilters, 1, &converted, &e_),
              "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_ConvertTmrAccesses(t->b, t->jwt, t->overKey, 63, NULL, 1, &converted, &e_),
              "SYMKEY_DECODE_INVALID_LENGTH");
  CHECK(converted == NULL);
}

/* B converts the e-mail accesses into keys for itself, deleting them: the
 * sessions then open directly, not by the factor. */
static void converted_accesses_open_directly_and_are_deleted(Reencryption* t) {
  MorvaConvertTmrAccessesResult* converted = NULL;
  MUST(MorvaSdk_ConvertTmrAccesses(t->b, t->jwt, t->overKey, 64, NULL, 1, &converted, &e_));
  if (converted != NULL) {
    CHECK(strcmp(converted->Status, "ok") == 0);
    CHECK(MorvaStringArray_Size(converted->Converted) == 5);
    CHECK(converted->Succeeded == 5 && converted->Errored == 0);
    MorvaConvertTmrAccessesResult_Free(converted);
  }
  CHECK(reads_all(t->b, t->ids, t->messages, 5) == 5);
  MorvaEncryptionSession* s = NULL;
  EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionByTmr(t->b, t->jwt, t->ids[0], t->overKey, 64, NULL, 1, 0, &s, &e_),
              "TMR_ACCESS_NOT_FOUND");
}

static void a_second_conversion_finds_nothing(Reencryption* t) {
  MorvaConvertTmrAccessesResult* converted = NULL;
  MUST(MorvaSdk_ConvertTmrAccesses(t->b, t->jwt, t->overKey, 64, NULL, 1, &converted, &e_));
  if (converted != NULL) {
    CHECK(strcmp(converted->Status, "") == 0 && MorvaStringArray_Size(converted->Converted) == 0);
    MorvaConvertTmrAccessesResult_Free(converted);
  }
}

static void release(Reencryption* t) {
  for (int i = 0; i < N_SESSIONS; ++i) {
    free(t->ids[i]);
    free(t->messages[i]);
    MorvaEncryptionSession_Free(t->sessions[i]);
  }
  free(t->jwt);
  MorvaCreateSubIdentityResponse_Free(t->sub);
  MorvaSdk* all[] = {t->a, t->fresh, t->b};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
    if (all[i] != NULL) MUST(MorvaSdk_Close(all[i], &e_));
  }
}

int main(void) {
  Reencryption t;
  memset(&t, 0, sizeof t);
  test_db_key(t.overKey, 11);
  TestScene* scene = scene_begin("morva-reencrypt");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;
  reencryption_defaults_and_lists_hold_their_values();
  t.a = open_db("A");
  if (a_seals_sessions_for_itself(&t) && a_new_device_reads_nothing_before_its_keys(&t)) {
    the_new_device_is_listed_as_missing_keys(&t);
    bad_arguments_are_refused_before_any_request(&t);
    a_device_never_provisioned_gives_the_servers_error(&t);
    reencryption_waits_for_provisioning_and_restarts_after_a_failed_upload(&t);
    the_new_device_reads_every_session_also_after_a_restart(&t);
    tmr_accesses_alone_open_nothing_directly(&t);
    conversion_refuses_a_bad_filter_and_a_short_key(&t);
    converted_accesses_open_directly_and_are_deleted(&t);
    a_second_conversion_finds_nothing(&t);
  }
  release(&t);
  sharing_harness_stop();
  return finish();
}
