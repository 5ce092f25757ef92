/* Opening and closing an instance from C99 through libmorva.so. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "morva.h"

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static MorvaInitializeOptions base_options(void) {
  MorvaInitializeOptions o;
  memset(&o, 0, sizeof o);
  o.ApiURL = "http://127.0.0.1:1";
  o.AppId = "00000000-0000-4000-8000-000000000001";
  o.KeySize = 1024;
  o.LogLevel = 7; /* disabled */
  o.Platform = "c-test";
  return o;
}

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
  char dir[] = "/tmp/morva-c-instance-XXXXXX";
  char lock_path[sizeof dir + 8];
  MorvaInitializeOptions o;
  MorvaSdk* sdk = NULL;
  MorvaSdk* again = NULL;
  MorvaError* err = NULL;
  MorvaError* sentinel = (MorvaError*)0x2;
  int i;

  for (i = 0; i < 64; ++i) key[i] = (unsigned char)(i * 7 + 1);
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }

  /* A file database: open, refused a second time while open, open again after close. */
  o = base_options();
  o.DatabasePath = dir;
  o.DatabaseEncryptionKey = key;
  o.DatabaseEncryptionKeyLen = 64;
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

  /* The three option errors: the key length is checked before the key. */
  o = base_options();
  o.DatabasePath = dir;
  o.DatabaseEncryptionKey = NULL;
  o.DatabaseEncryptionKeyLen = 32;
  expect_init_error(&o, "C_FILE_DB_INVALID_KEY_LENGTH");
  o.DatabaseEncryptionKeyLen = 0;
  expect_init_error(&o, "C_FILE_DB_INVALID_KEY_LENGTH");
  o.DatabaseEncryptionKeyLen = 64;
  expect_init_error(&o, "C_FILE_DB_REQUIRES_ENC_KEY");
  o = base_options();
  o.AppId = "not-a-uuid";
  expect_init_error(&o, "INVALID_APP_ID");

  /* An empty path opens a memory database and never reads the key fields. */
  o = base_options();
  o.DatabasePath = "";
  o.DatabaseEncryptionKey = NULL;
  o.DatabaseEncryptionKeyLen = 5;
  o.KeySize = 0;
  o.LogNoColor = 2;
  sdk = NULL;
  CHECK(MorvaSdk_Initialize(&o, &sdk, &err) == 0);
  CHECK(sdk != NULL);
  CHECK(MorvaSdk_Close(sdk, &err) == 0);

  snprintf(lock_path, sizeof lock_path, "%s/lock", dir);
  remove(lock_path);
  rmdir(dir);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}
