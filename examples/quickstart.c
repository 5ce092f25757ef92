/* Morva quickstart: the version text, opening and closing an instance, and how
 * the error record of a failed call is read and released. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "morva.h"

/* Prints and releases the error record of a failed call. */
static void report_error(const char* what, MorvaError* err) {
  if (err == NULL) return;
  fprintf(stderr, "%s failed: status=%d code=%s id=%s\n  description: %s\n  details: %s\n", what, err->Status,
          err->Code, err->Id, err->Description, err->Details);
  MorvaError_Free(err);
}

static MorvaInitializeOptions quickstart_options(void) {
  MorvaInitializeOptions options;
  memset(&options, 0, sizeof options);
  options.ApiURL = "http://127.0.0.1:8080"; /* no request is sent before the first operation */
  options.AppId = "00000000-0000-4000-8000-000000000001";
  options.KeySize = 0;                      /* 4096-bit keys */
  options.DatabasePath = NULL;              /* memory database; a directory and a 64-byte key for files */
  options.EncryptionSessionCacheTTL = 3600 * 1000LL;
  options.LogLevel = 1;                     /* info */
  options.LogNoColor = 1;
  options.InstanceName = "quickstart";
  options.Platform = "c-quickstart";
  return options;
}

int main(void) {
  MorvaInitializeOptions options;
  MorvaSdk* sdk = NULL;
  MorvaError* err = NULL;
  char* version = MorvaSdk_Version();
  if (version == NULL) return 1;
  printf("Morva version %s\n", version);
  free(version);

  /* A call that fails: the application id must be a lower-case UUID. The
   * error record is written only on failure (-1) and is ours to free. */
  options = quickstart_options();
  options.AppId = "My-App";
  if (MorvaSdk_Initialize(&options, &sdk, &err) != 0) {
    report_error("MorvaSdk_Initialize with an invalid app id", err);
    err = NULL;
  }

  /* The same with valid options opens an instance; closing releases it. */
  options = quickstart_options();
  if (MorvaSdk_Initialize(&options, &sdk, &err) != 0) {
    report_error("MorvaSdk_Initialize", err);
    return 1;
  }
  printf("instance opened\n");
  if (MorvaSdk_Close(sdk, &err) != 0) {
    report_error("MorvaSdk_Close", err);
    return 1;
  }
  printf("instance closed\n");
  return 0;
}
