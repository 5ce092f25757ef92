/*
 * Opens the instance of one seeded user of a C++ harness: a file database in
 * `<dir>/<letter>` with the 64-byte `key`, 1024-bit keys, a session cache that
 * never expires, logging off. Returns NULL (after printing the error) on
 * failure.
 */
#ifndef MORVA_C_OPEN_USER_H
#define MORVA_C_OPEN_USER_H

#include <stdio.h>
#include <string.h>

#include "morva.h"

static MorvaSdk* harness_open_user(const char* dir, char which, const char* url, unsigned char* key) {
  char path[256];
  char name[2];
  MorvaInitializeOptions o;
  MorvaSdk* sdk = NULL;
  MorvaError* err = NULL;
  snprintf(path, sizeof path, "%s/%c", dir, which);
  name[0] = which;
  name[1] = 0;
  memset(&o, 0, sizeof o);
  o.ApiURL = (char*)url;
  o.AppId = (char*)"00000000-0000-4000-8000-000000000001";
  o.KeySize = 1024;
  o.DatabasePath = path;
  o.DatabaseEncryptionKey = key;
  o.DatabaseEncryptionKeyLen = 64;
  o.EncryptionSessionCacheTTL = -1;
  o.LogLevel = 7;
  o.LogNoColor = 1;
  o.InstanceName = name;
  o.Platform = (char*)"c-test";
  if (MorvaSdk_Initialize(&o, &sdk, &err) != 0) {
    fprintf(stderr, "opening user %c failed: %s %s\n", which, err ? err->Code : "?", err ? err->Details : "");
    MorvaError_Free(err);
    return NULL;
  }
  return sdk;
}

#endif
