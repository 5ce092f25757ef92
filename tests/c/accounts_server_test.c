/*
 * Accounts from C99 against the fake API server (a child process): account
 * creation with generated and pre-generated keys, the account description,
 * the pair in use refused as a renewal's or a group's new keys, two renewals
 * seen by another user through its validated copy of the chain, a
 * sub-identity imported into a second instance that logs in, the
 * export/import round trip (whose import fetches and validates the renewed
 * chain), JWT push, heartbeat, and the error codes of the account exports.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "harness/c_test.h"
#include "morva.h"

static const char* api_url = NULL;

static MorvaSdk* open_instance(void) { return open_instance_at(api_url); }

static void close_instance(MorvaSdk* sdk) { MUST(MorvaSdk_Close(sdk, &e_)); }

static MorvaAccountInfo* create(MorvaSdk* sdk, const char* name, const char* enc, const char* sign) {
  MorvaAccountInfo* info = NULL;
  MUST(MorvaSdk_CreateAccount(sdk, name, "device", TEST_JWT, 0, enc, sign, &info, &e_));
  return info;
}

static int same_info(const MorvaAccountInfo* a, const MorvaAccountInfo* b) {
  return a != NULL && b != NULL && strcmp(a->UserId, b->UserId) == 0 && strcmp(a->DeviceId, b->DeviceId) == 0;
}

/* What the steps share: A (generated keys) and its account, B (pre-generated
 * keys, also used for A's prepared renewal), and the time the test began. */
typedef struct Accounts {
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaAccountInfo* info_a;
  char* enc_key;
  char* sign_key;
  time_t now;
} Accounts;

/* A with generated keys, whose device lasts the longest lifetime (about
 * five years) from now; 0 when A has no account. */
static int an_account_with_generated_keys_lasts_about_five_years(Accounts* t) {
  MorvaAccountInfo* info;
  t->info_a = create(t->a, "Alice", NULL, NULL);
  CHECK(t->info_a != NULL);
  if (t->info_a == NULL) return 0;
  CHECK(strlen(t->info_a->UserId) == 36 && strlen(t->info_a->DeviceId) == 36);
  CHECK(t->info_a->DeviceExpires > (long long)t->now + 1800LL * 86400 &&
        t->info_a->DeviceExpires < (long long)t->now + 1830LL * 86400);
  info = MorvaSdk_GetCurrentAccountInfo(t->a);
  CHECK(same_info(info, t->info_a) && info->DeviceExpires == t->info_a->DeviceExpires);
  MorvaAccountInfo_Free(info);
  return 1;
}

/* A second account on the same instance is refused; the heartbeat, a JWT
 * push (a malformed one refused) and a device update go through. */
static void an_instance_holds_one_account_and_keeps_it_alive(Accounts* t) {
  MorvaAccountInfo* info = NULL;
  EXPECT_CODE(MorvaSdk_CreateAccount(t->a, "Alice", "d", TEST_JWT, 0, NULL, NULL, &info, &e_), "REQUIRE_NO_ACCOUNT");
  MUST(MorvaSdk_Heartbeat(t->a, &e_));
  MUST(MorvaSdk_PushJWT(t->a, TEST_JWT, &e_));
  EXPECT_CODE(MorvaSdk_PushJWT(t->a, "not-a-jwt", &e_), "INVALID_JWT");
  MUST(MorvaSdk_UpdateCurrentDevice(t->a, &e_));
}

static void private_keys_are_generated_in_valid_sizes_only(Accounts* t) {
  char* none = NULL;
  MUST(MorvaUtils_GeneratePrivateKey(1024, &t->enc_key, &e_));
  MUST(MorvaUtils_GeneratePrivateKey(1024, &t->sign_key, &e_));
  EXPECT_CODE(MorvaUtils_GeneratePrivateKey(3000, &none, &e_), "ASYMKEY_GENERATE_INVALID_SIZE");
  CHECK(none == NULL);
}

/* A user with pre-generated keys: both keys and a valid JWT are needed; the
 * identity made can be exported. */
static void an_account_takes_pregenerated_keys(Accounts* t) {
  MorvaAccountInfo* info = NULL;
  unsigned char* bytes = NULL;
  int len = 0;
  t->b = open_instance();
  EXPECT_CODE(MorvaSdk_CreateAccount(t->b, "Bob", "d", TEST_JWT, 0, t->enc_key, NULL, &info, &e_),
              "C_INVALID_PREGENERATED_KEY");
  EXPECT_CODE(MorvaSdk_CreateAccount(t->b, "Bob", "d", "a.b", 0, t->enc_key, t->sign_key, &info, &e_), "INVALID_JWT");
  CHECK(MorvaSdk_GetCurrentAccountInfo(t->b) == NULL);
  info = create(t->b, "Bob", t->enc_key, t->sign_key);
  CHECK(info != NULL && strcmp(info->UserId, t->info_a->UserId) != 0);
  MorvaAccountInfo_Free(info);
  MUST(MorvaSdk_ExportIdentity(t->b, &bytes, &len, &e_));
  CHECK(bytes != NULL && len > 0);
  free(bytes);
}

/* B's pair, in use, is not new on B: a renewal to it would renew nothing
 * and report success, a group made with it would hand B's device keys to
 * the group's members. Both are refused ("NOT_UNIQUE", the details naming the
 * key), and B keeps its keys. */
static void the_pair_in_use_is_refused_as_new_keys(Accounts* t) {
  const char* in_use = "the pre-generated encryption key is this device's current encryption key";
  MorvaAccountInfo* before = MorvaSdk_GetCurrentAccountInfo(t->b);
  MorvaAccountInfo* after;
  MorvaStringArray* members = MorvaStringArray_New();
  MorvaError* err = NULL;
  char* group_id = NULL;
  int rc;
  CHECK(before != NULL);
  if (before == NULL) return;
  MorvaStringArray_Add(members, before->UserId);
  rc = MorvaSdk_RenewKeys(t->b, 0, t->enc_key, t->sign_key, NULL, 0, &err);
  EXPECT_ERROR(rc, err, "NOT_UNIQUE", in_use);
  err = NULL;
  rc = MorvaSdk_CreateGroup(t->b, "team", members, members, t->enc_key, t->sign_key, &group_id, &err);
  EXPECT_ERROR(rc, err, "NOT_UNIQUE", in_use);
  CHECK(group_id == NULL);
  after = MorvaSdk_GetCurrentAccountInfo(t->b);
  CHECK(same_info(before, after) && after->DeviceExpires == before->DeviceExpires);
  MorvaAccountInfo_Free(after);
  MorvaAccountInfo_Free(before);
  MorvaStringArray_Free(members);
}

/* Two renewals of A: new keys, then a prepared renewal; a prepared renewal
   made before the last renewal is refused. */
static void renewals_refuse_a_renewal_prepared_before_the_last_one(Accounts* t) {
  MorvaAccountInfo* info;
  unsigned char* bytes = NULL;
  int len = 0;
  unsigned char* stale = NULL;
  int stale_len = 0;
  MUST(MorvaSdk_PrepareRenew(t->a, NULL, NULL, &stale, &stale_len, &e_));
  MUST(MorvaSdk_RenewKeys(t->a, 1000LL * 86400 * 30, NULL, NULL, NULL, 0, &e_));
  info = MorvaSdk_GetCurrentAccountInfo(t->a);
  CHECK(info != NULL && info->DeviceExpires >= (long long)t->now + 29LL * 86400 &&
        info->DeviceExpires <= (long long)t->now + 31LL * 86400);
  MorvaAccountInfo_Free(info);
  EXPECT_CODE(MorvaSdk_RenewKeys(t->a, 0, NULL, NULL, stale, stale_len, &e_), "PRE_RENEWAL_WRONG_CURRENT_KEY");
  free(stale);
  MUST(MorvaSdk_PrepareRenew(t->a, t->enc_key, t->sign_key, &bytes, &len, &e_));
  MUST(MorvaSdk_RenewKeys(t->a, 0, NULL, NULL, bytes, len, &e_));
  free(bytes);
  EXPECT_CODE(MorvaSdk_RenewKeys(t->a, 0, NULL, NULL, (const unsigned char*)"", 0, &e_), "OTHER_ERROR");
}

/* B fetches A's chain with its two renewals and validates it. */
static void another_user_validates_the_renewed_chain(Accounts* t) {
  MorvaGetSigchainResponse* last = NULL;
  MUST(MorvaSdk_GetSigchainHash(t->b, t->info_a->UserId, -1, &last, &e_));
  CHECK(last != NULL && last->Position == 2);
  MorvaGetSigchainResponse_Free(last);
}

/* A sub-identity of A, imported into a new instance that logs in; A is
 * unchanged. */
static void a_sub_identity_logs_in_on_a_new_instance(Accounts* t) {
  MorvaAccountInfo* info;
  MorvaCreateSubIdentityResponse* sub = NULL;
  MorvaSdk* a2 = open_instance();
  MUST(MorvaSdk_CreateSubIdentity(t->a, "phone", 0, NULL, NULL, &sub, &e_));
  CHECK(sub != NULL);
  if (sub != NULL) {
    CHECK(strlen(sub->DeviceId) == 36 && strcmp(sub->DeviceId, t->info_a->DeviceId) != 0);
    MUST(MorvaSdk_ImportIdentity(a2, sub->BackupKey, sub->BackupKeyLen, &e_));
    info = MorvaSdk_GetCurrentAccountInfo(a2);
    CHECK(info != NULL && strcmp(info->UserId, t->info_a->UserId) == 0 && strcmp(info->DeviceId, sub->DeviceId) == 0);
    CHECK(info != NULL && info->DeviceExpires > (long long)t->now);
    MorvaAccountInfo_Free(info);
    MUST(MorvaSdk_Heartbeat(a2, &e_));
    EXPECT_CODE(MorvaSdk_ImportIdentity(a2, sub->BackupKey, sub->BackupKeyLen, &e_), "REQUIRE_NO_ACCOUNT");
  }
  MorvaCreateSubIdentityResponse_Free(sub);
  info = MorvaSdk_GetCurrentAccountInfo(t->a);
  CHECK(same_info(info, t->info_a));
  MorvaAccountInfo_Free(info);
  close_instance(a2);
}

/* Export / import round trip: the same identity, byte for byte. The import
   fetches A's chain (two renewals, one more device) and validates it. */
static void an_exported_identity_imports_byte_for_byte(Accounts* t) {
  MorvaAccountInfo* info;
  unsigned char* bytes = NULL;
  int len = 0;
  unsigned char* again = NULL;
  int again_len = 0;
  MorvaSdk* a3 = open_instance();
  MUST(MorvaSdk_ExportIdentity(t->a, &bytes, &len, &e_));
  MUST(MorvaSdk_ImportIdentity(a3, bytes, len, &e_));
  MUST(MorvaSdk_ExportIdentity(a3, &again, &again_len, &e_));
  CHECK(again != NULL && again_len == len && memcmp(bytes, again, (size_t)len) == 0);
  info = MorvaSdk_GetCurrentAccountInfo(a3);
  CHECK(same_info(info, t->info_a) && info->DeviceExpires > 0);
  MorvaAccountInfo_Free(info);
  MUST(MorvaSdk_Heartbeat(a3, &e_));
  free(bytes);
  free(again);
  close_instance(a3);
}

int main(void) {
  FakeApi api;
  Accounts t;
  memset(&t, 0, sizeof t);
  t.now = time(NULL);
  start_test_server(&api);
  api_url = api.url;
  t.a = open_instance();
  if (an_account_with_generated_keys_lasts_about_five_years(&t)) {
    an_instance_holds_one_account_and_keeps_it_alive(&t);
    private_keys_are_generated_in_valid_sizes_only(&t);
    an_account_takes_pregenerated_keys(&t);
    the_pair_in_use_is_refused_as_new_keys(&t);
    renewals_refuse_a_renewal_prepared_before_the_last_one(&t);
    another_user_validates_the_renewed_chain(&t);
    a_sub_identity_logs_in_on_a_new_instance(&t);
    an_exported_identity_imports_byte_for_byte(&t);
    close_instance(t.b);
  }
  MorvaAccountInfo_Free(t.info_a);
  close_instance(t.a);
  free(t.enc_key);
  free(t.sign_key);
  fake_api_stop(&api);
  return finish();
}
