/* Opening and closing an instance from C99 through libmorva.so. */
#define _POSIX_C_SOURCE 200809L

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "morva.h"

/* Expects MorvaSdk_Initialize to fail with `code`; frees the record. */
static void expect_init_error(const MorvaInitializeOptions* o, const char* code) {
  MorvaSdk* sdk = (MorvaSdk*)0x1;
  MorvaError* err = NULL;
  CHECK(MorvaSdk_Initialize(o, &sdk, &err) == -1);
  CHECK(sdk == (MorvaSdk*)0x1); /* no result written on failure */
  CHECK(err != NULL);
  if (err != NULL) {
    if (strcmp(err->Code, code) != 0) fprintf(stderr, "got %s, want %s\n", err->Code, code);
    CHECK(strcmp(err->Code, code) == 0);
    CHECK(strncmp(err->Id, "ZEPHKIT_", 8) == 0);
    CHECK(err->Status == 0);
    CHECK(err->Description[0] != '\0');
    MorvaError_Free(err);
  }
}

int main(void) {
  unsigned char key[64];
  char dir[256];
  char lock_path[sizeof dir + 8];
  MorvaInitializeOptions o;
  MorvaSdk* sdk = NULL;
  MorvaSdk* again = NULL;
  MorvaError* err = NULL;
  MorvaError* sentinel = (MorvaError*)0x2;

  test_db_key(key, 7);
  make_temp_dir(dir, sizeof dir, "morva-c-instance");

  /* A file database: open, refused a second time while open, open again after close. */
  o = test_options(TEST_NO_SERVER);
  use_file_database(&o, dir, key);
  err = sentinel;
  CHECK(MorvaSdk_Initialize(&o, &sdk, &err) == 0);
  CHECK(sdk != NULL);
  CHECK(err == sentinel); /* untouched on success */
  expect_init_error(&o, "DATABASE_LOCKED");
  err = sentinel;
  CHECK(MorvaSdk_Close(sdk, &err) == 0);
  CHECK(err == sentinel);
  CHECK(MorvaSdk_Initialize(&o, &again, &err) == 0);
  CHECK(again != NULL);
  CHECK(MorvaSdk_Close(again, &err) == 0);
  /* Closing a released handle again does nothing and succeeds. */
  err = sentinel;
  CHECK(MorvaSdk_Close(again, &err) == 0);
  CHECK(err == sentinel);

  /* The three option errors: the key length is checked before the key. */
  o = test_options(TEST_NO_SERVER);
  o.DatabasePath = dir;
  o.DatabaseEncryptionKey = NULL;
  o.DatabaseEncryptionKeyLen = 32;
  expect_init_error(&o, "C_FILE_DB_INVALID_KEY_LENGTH");
  o.DatabaseEncryptionKeyLen = 0;
  expect_init_error(&o, "C_FILE_DB_INVALID_KEY_LENGTH");
  o.DatabaseEncryptionKeyLen = 64;
  expect_init_error(&o, "C_FILE_DB_REQUIRES_ENC_KEY");
  o = test_options(TEST_NO_SERVER);
  o.AppId = "not-a-uuid";
  expect_init_error(&o, "INVALID_APP_ID");

  /* An empty path opens a memory database and never reads the key fields. */
  o = test_options(TEST_NO_SERVER);
  o.DatabasePath = "";
  o.DatabaseEncryptionKey = NULL;
  o.DatabaseEncryptionKeyLen = 5;
  o.KeySize = 0;
  o.LogNoColor = 2;
  sdk = NULL;
  CHECK(MorvaSdk_Initialize(&o, &sdk, &err) == 0);
  CHECK(sdk != NULL);
  CHECK(MorvaSdk_Close(sdk, &err) == 0);

  /* Cache lifetimes past the range of nanoseconds saturate: the instance
     opens (its clean-up timer armed from the saturated value) and closes. */
  {
    static const long long ttls[] = {LLONG_MAX, LLONG_MIN, 9223372036855LL, -9223372036855LL};
    size_t i;
    for (i = 0; i < sizeof ttls / sizeof ttls[0]; ++i) {
      o = test_options(TEST_NO_SERVER);
      o.EncryptionSessionCacheTTL = ttls[i];
      sdk = NULL;
      CHECK(OK(MorvaSdk_Initialize(&o, &sdk, &err)));
      if (sdk != NULL) CHECK(OK(MorvaSdk_Close(sdk, &err)));
    }
  }

  snprintf(lock_path, sizeof lock_path, "%s/lock", dir);
  remove(lock_path);
  rmdir(dir);

  return finish();
}
