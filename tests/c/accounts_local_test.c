/*
 * Account exports from C99 that need no server: private-key generation, the
 * pre-generated key pair rule, and the errors raised before any request.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness/c_test.h"
#include "morva.h"

int main(void) {
  MorvaSdk* sdk = open_local_instance();
  MorvaAccountInfo* info = (MorvaAccountInfo*)0x1;
  MorvaError* err = NULL;
  char* key = NULL;
  char* other = NULL;
  unsigned char* bytes = (unsigned char*)0x1;
  int len = -5;

  /* Key generation: sizes 1024/2048/4096 only (0 means 4096). */
  EXPECT_CODE(MorvaUtils_GeneratePrivateKey(3000, &key, &e_), "ASYMKEY_GENERATE_INVALID_SIZE");
  EXPECT_CODE(MorvaUtils_GeneratePrivateKey(-1, &key, &e_), "ASYMKEY_GENERATE_INVALID_SIZE");
  CHECK(key == NULL);
  CHECK(MorvaUtils_GeneratePrivateKey(1024, &key, &err) == 0);
  CHECK(MorvaUtils_GeneratePrivateKey(1024, &other, &err) == 0);
  CHECK(key != NULL && other != NULL && strcmp(key, other) != 0);

  /* PKCS#1 conversion: neither a text that is not base64 nor base64 that is
     not a PKCS#1 key (a PKCS#8 text is not) gives a result. */
  {
    char* converted = (char*)0x1;
    EXPECT_CODE(MorvaUtils_PKCS1DERtoPKCS8("%%", &converted, &e_), "OTHER_ERROR");
    EXPECT_CODE(MorvaUtils_PKCS1DERtoPKCS8(key, &converted, &e_), "OTHER_ERROR");
    EXPECT_CODE(MorvaUtils_PKCS1DERtoPKCS8(NULL, &converted, &e_), "OTHER_ERROR");
    CHECK(converted == (char*)0x1);
  }

  /* One pre-generated key of two: refused before anything else is read. */
  EXPECT_CODE(MorvaSdk_CreateAccount(sdk, "A", "laptop", "not a jwt", 0, key, NULL, &info, &e_),
              "C_INVALID_PREGENERATED_KEY");
  EXPECT_CODE(MorvaSdk_CreateAccount(sdk, "A", "laptop", "not a jwt", 0, NULL, key, &info, &e_),
              "C_INVALID_PREGENERATED_KEY");
  EXPECT_CODE(MorvaSdk_PrepareRenew(sdk, key, NULL, &bytes, &len, &e_), "C_INVALID_PREGENERATED_KEY");
  EXPECT_CODE(MorvaSdk_RenewKeys(sdk, 0, NULL, key, NULL, 0, &e_), "C_INVALID_PREGENERATED_KEY");
  /* An empty text next to a key is decoded, and fails like any bad text. */
  {
    MorvaError* e_ = NULL;
    CHECK(MorvaSdk_CreateAccount(sdk, "A", "laptop", "x.y.z", 0, key, "", &info, &e_) == -1);
    CHECK(e_ != NULL && strcmp(e_->Code, "C_INVALID_PREGENERATED_KEY") != 0);
    MorvaError_Free(e_);
  }
  /* Both given: the JWT is checked next (nothing is sent for a malformed one);
     both NULL or both empty: generated keys, same check. */
  EXPECT_CODE(MorvaSdk_CreateAccount(sdk, "A", "laptop", "not a jwt", 0, key, other, &info, &e_), "INVALID_JWT");
  EXPECT_CODE(MorvaSdk_CreateAccount(sdk, "A", "laptop", "a.b", 0, NULL, NULL, &info, &e_), "INVALID_JWT");
  EXPECT_CODE(MorvaSdk_CreateAccount(sdk, "A", "laptop", NULL, 0, "", "", &info, &e_), "INVALID_JWT");
  CHECK(info == (MorvaAccountInfo*)0x1); /* no result written on failure */

  /* Without an account. */
  CHECK(MorvaSdk_GetCurrentAccountInfo(sdk) == NULL);
  EXPECT_CODE(MorvaSdk_ExportIdentity(sdk, &bytes, &len, &e_), "REQUIRE_ACCOUNT");
  EXPECT_CODE(MorvaSdk_PrepareRenew(sdk, NULL, NULL, &bytes, &len, &e_), "REQUIRE_ACCOUNT");
  EXPECT_CODE(MorvaSdk_RenewKeys(sdk, 0, NULL, NULL, NULL, 0, &e_), "REQUIRE_ACCOUNT");
  EXPECT_CODE(MorvaSdk_UpdateCurrentDevice(sdk, &e_), "REQUIRE_ACCOUNT");
  EXPECT_CODE(MorvaSdk_PushJWT(sdk, "a.b.c", &e_), "REQUIRE_ACCOUNT");
  EXPECT_CODE(MorvaSdk_Heartbeat(sdk, &e_), "REQUIRE_ACCOUNT");
  CHECK(bytes == (unsigned char*)0x1 && len == -5);
  /* An identity that is not a document changes nothing. */
  {
    MorvaError* e_ = NULL;
    const unsigned char junk[3] = {1, 2, 3};
    CHECK(MorvaSdk_ImportIdentity(sdk, junk, 3, &e_) == -1);
    MorvaError_Free(e_);
    CHECK(MorvaSdk_GetCurrentAccountInfo(sdk) == NULL);
  }

  MorvaAccountInfo_Free(NULL);
  MorvaCreateSubIdentityResponse_Free(NULL);
  free(key);
  free(other);
  CHECK(MorvaSdk_Close(sdk, &err) == 0);
  /* A closed handle is refused, never used. */
  CHECK(MorvaSdk_GetCurrentAccountInfo(sdk) == NULL);
  {
    MorvaError* e_ = NULL;
    CHECK(MorvaSdk_Heartbeat(sdk, &e_) == -1);
    MorvaError_Free(e_);
  }

  return finish();
}
