/*
 * Accounts from C99 against the fake API server (a child process): account
 * creation with generated and pre-generated keys, the account description,
 * two renewals seen by another user through its validated copy of the chain,
 * a sub-identity imported into a second instance that logs in,
 * the export/import round trip (whose import fetches and validates the
 * renewed chain), JWT push, heartbeat, and the error codes of the account
 * exports.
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

int main(void) {
  FakeApi api;
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaAccountInfo* info_a;
  MorvaAccountInfo* info;
  char* enc_key = NULL;
  char* sign_key = NULL;
  unsigned char* bytes = NULL;
  int len = 0;
  time_t now = time(NULL);

  start_test_server(&api);
  api_url = api.url;

  /* A with generated keys. */
  a = open_instance();
  info_a = create(a, "Alice", NULL, NULL);
  CHECK(info_a != NULL);
  if (info_a == NULL) goto out;
  CHECK(strlen(info_a->UserId) == 36 && strlen(info_a->DeviceId) == 36);
  /* The longest lifetime (about five years) from now. */
  CHECK(info_a->DeviceExpires > (long long)now + 1800LL * 86400 && info_a->DeviceExpires < (long long)now + 1830LL * 86400);
  info = MorvaSdk_GetCurrentAccountInfo(a);
  CHECK(same_info(info, info_a) && info->DeviceExpires == info_a->DeviceExpires);
  MorvaAccountInfo_Free(info);
  /* A second account on the same instance, and the argument errors. */
  EXPECT_CODE(MorvaSdk_CreateAccount(a, "Alice", "d", TEST_JWT, 0, NULL, NULL, &info, &e_), "REQUIRE_NO_ACCOUNT");
  MUST(MorvaSdk_Heartbeat(a, &e_));
  MUST(MorvaSdk_PushJWT(a, TEST_JWT, &e_));
  EXPECT_CODE(MorvaSdk_PushJWT(a, "not-a-jwt", &e_), "INVALID_JWT");
  MUST(MorvaSdk_UpdateCurrentDevice(a, &e_));

  /* A user with pre-generated 1024-bit keys, and their errors. */
  MUST(MorvaUtils_GeneratePrivateKey(1024, &enc_key, &e_));
  MUST(MorvaUtils_GeneratePrivateKey(1024, &sign_key, &e_));
  {
    char* none = NULL;
    EXPECT_CODE(MorvaUtils_GeneratePrivateKey(3000, &none, &e_), "ASYMKEY_GENERATE_INVALID_SIZE");
    CHECK(none == NULL);
  }
  b = open_instance();
  EXPECT_CODE(MorvaSdk_CreateAccount(b, "Bob", "d", TEST_JWT, 0, enc_key, NULL, &info, &e_), "C_INVALID_PREGENERATED_KEY");
  EXPECT_CODE(MorvaSdk_CreateAccount(b, "Bob", "d", "a.b", 0, enc_key, sign_key, &info, &e_), "INVALID_JWT");
  CHECK(MorvaSdk_GetCurrentAccountInfo(b) == NULL);
  info = create(b, "Bob", enc_key, sign_key);
  CHECK(info != NULL && strcmp(info->UserId, info_a->UserId) != 0);
  MorvaAccountInfo_Free(info);
  /* B's identity can be exported. */
  MUST(MorvaSdk_ExportIdentity(b, &bytes, &len, &e_));
  CHECK(bytes != NULL && len > 0);
  free(bytes);

  /* Two renewals of A: new keys, then a prepared renewal; a prepared renewal
     made before the last renewal is refused. */
  {
    unsigned char* stale = NULL;
    int stale_len = 0;
    MUST(MorvaSdk_PrepareRenew(a, NULL, NULL, &stale, &stale_len, &e_));
    MUST(MorvaSdk_RenewKeys(a, 1000LL * 86400 * 30, NULL, NULL, NULL, 0, &e_));
    info = MorvaSdk_GetCurrentAccountInfo(a);
    CHECK(info != NULL && info->DeviceExpires >= (long long)now + 29LL * 86400 &&
          info->DeviceExpires <= (long long)now + 31LL * 86400);
    MorvaAccountInfo_Free(info);
    EXPECT_CODE(MorvaSdk_RenewKeys(a, 0, NULL, NULL, stale, stale_len, &e_), "PRE_RENEWAL_WRONG_CURRENT_KEY");
    free(stale);
    MUST(MorvaSdk_PrepareRenew(a, enc_key, sign_key, &bytes, &len, &e_));
    MUST(MorvaSdk_RenewKeys(a, 0, NULL, NULL, bytes, len, &e_));
    free(bytes);
    EXPECT_CODE(MorvaSdk_RenewKeys(a, 0, NULL, NULL, (const unsigned char*)"", 0, &e_), "OTHER_ERROR");
  }
  /* B fetches A's chain with its two renewals and validates it. */
  {
    MorvaGetSigchainResponse* last = NULL;
    MUST(MorvaSdk_GetSigchainHash(b, info_a->UserId, -1, &last, &e_));
    CHECK(last != NULL && last->Position == 2);
    MorvaGetSigchainResponse_Free(last);
  }
  /* A sub-identity of A, imported into a new instance that logs in. */
  {
    MorvaCreateSubIdentityResponse* sub = NULL;
    MorvaSdk* a2 = open_instance();
    MUST(MorvaSdk_CreateSubIdentity(a, "phone", 0, NULL, NULL, &sub, &e_));
    CHECK(sub != NULL);
    if (sub != NULL) {
      CHECK(strlen(sub->DeviceId) == 36 && strcmp(sub->DeviceId, info_a->DeviceId) != 0);
      MUST(MorvaSdk_ImportIdentity(a2, sub->BackupKey, sub->BackupKeyLen, &e_));
      info = MorvaSdk_GetCurrentAccountInfo(a2);
      CHECK(info != NULL && strcmp(info->UserId, info_a->UserId) == 0 && strcmp(info->DeviceId, sub->DeviceId) == 0);
      CHECK(info != NULL && info->DeviceExpires > (long long)now);
      MorvaAccountInfo_Free(info);
      MUST(MorvaSdk_Heartbeat(a2, &e_));
      EXPECT_CODE(MorvaSdk_ImportIdentity(a2, sub->BackupKey, sub->BackupKeyLen, &e_), "REQUIRE_NO_ACCOUNT");
    }
    MorvaCreateSubIdentityResponse_Free(sub);
    /* A is unchanged. */
    info = MorvaSdk_GetCurrentAccountInfo(a);
    CHECK(same_info(info, info_a));
    MorvaAccountInfo_Free(info);
    close_instance(a2);
  }

  /* Export / import round trip: the same identity, byte for byte. The import
     fetches A's chain (two renewals, one more device) and validates it. */
  {
    unsigned char* again = NULL;
    int again_len = 0;
    MorvaSdk* a3 = open_instance();
    MUST(MorvaSdk_ExportIdentity(a, &bytes, &len, &e_));
    MUST(MorvaSdk_ImportIdentity(a3, bytes, len, &e_));
    MUST(MorvaSdk_ExportIdentity(a3, &again, &again_len, &e_));
    CHECK(again != NULL && again_len == len && memcmp(bytes, again, (size_t)len) == 0);
    info = MorvaSdk_GetCurrentAccountInfo(a3);
    CHECK(same_info(info, info_a) && info->DeviceExpires > 0);
    MorvaAccountInfo_Free(info);
    MUST(MorvaSdk_Heartbeat(a3, &e_));
    free(bytes);
    free(again);
    close_instance(a3);
  }

  close_instance(b);
out:
  MorvaAccountInfo_Free(info_a);
  close_instance(a);
  free(enc_key);
  free(sign_key);
  fake_api_stop(&api);
  return finish();
}
