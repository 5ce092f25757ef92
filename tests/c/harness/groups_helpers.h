/*
 * What the group C tests share: ids of the seeded users, a session sealed for
 * a list of recipients, and opening it. Static inline helpers of the test
 * programs that include it (after c_test.h and sharing_harness.h).
 */
#ifndef MORVA_GROUPS_HELPERS_H
#define MORVA_GROUPS_HELPERS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "morva.h"

/* Ids of the users named by letters, then of the extra ids given. */
static inline MorvaStringArray* ids(const char* letters, const char* extra) {
  MorvaStringArray* a = MorvaStringArray_New();
  for (const char* m = letters; *m; ++m) MorvaStringArray_Add(a, sharing_harness_user(*m));
  if (extra != NULL) MorvaStringArray_Add(a, extra);
  return a;
}

/* A message "hello" sealed by `owner` for the ids given; *sessionId gets
 * the session's id (free()). */
static inline char* seal_for(MorvaSdk* owner, MorvaStringArray* recipients, char** sessionId) {
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  for (int i = 0; i < MorvaStringArray_Size(recipients); ++i) {
    char* id = MorvaStringArray_Get(recipients, i);
    MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, id);
    free(id);
  }
  MorvaEncryptionSession* s = NULL;
  char* message = NULL;
  MUST(MorvaSdk_CreateEncryptionSession(owner, r, "", 0, &s, &e_));
  MorvaRecipientsWithRightsArray_Free(r);
  if (s == NULL) return NULL;
  MUST(MorvaEncryptionSession_EncryptMessage(s, "hello", &message, &e_));
  *sessionId = MorvaEncryptionSession_Id(s);
  MorvaEncryptionSession_Free(s);
  return message;
}

/* "" when `who` opens `message` of session `id` through its groups (no
 * cache) to "hello", else the error code (static buffer). */
static inline const char* open_code(MorvaSdk* who, const char* id, const char* message) {
  static char code[128];
  MorvaEncryptionSession* s = NULL;
  MorvaError* err = NULL;
  strcpy(code, "");
  if (MorvaSdk_RetrieveEncryptionSession(who, id, 0, 0, 1, &s, &err) != 0) {
    snprintf(code, sizeof code, "%s", err->Code);
    MorvaError_Free(err);
    return code;
  }
  char* clear = NULL;
  if (MorvaEncryptionSession_DecryptMessage(s, message, &clear, &err) != 0) {
    snprintf(code, sizeof code, "decrypt %s", err->Code);
    MorvaError_Free(err);
  } else if (strcmp(clear, "hello") != 0) {
    strcpy(code, "wrong text");
  }
  free(clear);
  MorvaEncryptionSession_Free(s);
  return code;
}

#endif
