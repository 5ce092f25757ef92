/* The sharing records and lists from C, without a server: action statuses
 * owned by their list, the two-man-rule recipient list, the filters record
 * and the release functions. */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>

#include "harness/c_test.h"
#include "morva.h"

static char* dup_text(const char* s) {
  char* out = malloc(strlen(s) + 1);
  if (out != NULL) strcpy(out, s);
  return out;
}

static MorvaActionStatus* new_status(const char* id, int success, const char* code) {
  MorvaActionStatus* s = malloc(sizeof *s);
  s->Id = dup_text(id);
  s->Success = success;
  s->ErrorCode = code ? dup_text(code) : NULL;
  s->Result = NULL;
  return s;
}

int main(void) {
  /* Every release function accepts NULL. */
  MorvaActionStatus_Free(NULL);
  MorvaActionStatusArray_Free(NULL);
  MorvaRevokeResult_Free(NULL);
  MorvaTmrAccessesRetrievalFilters_Free(NULL);
  MorvaTmrRecipientsWithRightsArray_Free(NULL);

  /* A status list owns what is added; Get hands back the same pointer. */
  MorvaActionStatusArray* statuses = MorvaActionStatusArray_New();
  CHECK(MorvaActionStatusArray_Size(statuses) == 0);
  MorvaActionStatus* first = new_status("a", 1, NULL);
  MorvaActionStatusArray_Add(statuses, first);
  MorvaActionStatusArray_Add(statuses, new_status("b", 0, "id CODE"));
  CHECK(MorvaActionStatusArray_Size(statuses) == 2);
  CHECK(MorvaActionStatusArray_Get(statuses, 0) == first);
  CHECK(strcmp(MorvaActionStatusArray_Get(statuses, 1)->ErrorCode, "id CODE") == 0);
  CHECK(MorvaActionStatusArray_Get(statuses, 2) == NULL);
  CHECK(MorvaActionStatusArray_Get(statuses, -1) == NULL);
  MorvaActionStatusArray_Free(statuses);
  /* A record in no list is released on its own. */
  MorvaActionStatus_Free(new_status("c", 0, NULL));

  /* Two-man-rule recipients: rights as given (exactly 1 grants) or -1 for
   * the defaults; the key is copied in and out. */
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = (unsigned char)(i * 3);
  MorvaTmrRecipientsWithRightsArray* tmr = MorvaTmrRecipientsWithRightsArray_New();
  MorvaTmrRecipientsWithRightsArray_Add(tmr, "EM", "a@example.com", key, 64, 1, 0, 2);
  MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(tmr, "SMS", "+33612345678", key, 10);
  key[0] = 99; /* the list holds its own copy */
  CHECK(MorvaTmrRecipientsWithRightsArray_Size(tmr) == 2);
  char *type = NULL, *value = NULL;
  unsigned char* got = NULL;
  int len = 0, r = 7, f = 7, v = 7;
  MorvaTmrRecipientsWithRightsArray_Get(tmr, 0, &type, &value, &got, &len, &r, &f, &v);
  CHECK(type && strcmp(type, "EM") == 0 && value && strcmp(value, "a@example.com") == 0);
  CHECK(len == 64 && got != NULL && got[0] == 0 && got[63] == 189);
  CHECK(r == 1 && f == 0 && v == 0);
  free(type);
  free(value);
  free(got);
  MorvaTmrRecipientsWithRightsArray_Get(tmr, 1, &type, &value, &got, &len, &r, &f, &v);
  CHECK(strcmp(type, "SMS") == 0 && len == 10 && r == -1 && f == -1 && v == -1);
  free(type);
  free(value);
  free(got);
  MorvaTmrRecipientsWithRightsArray_Get(tmr, 5, &type, &value, &got, &len, &r, &f, &v);
  CHECK(type == NULL && value == NULL && got == NULL && len == 0 && r == -1);
  MorvaTmrRecipientsWithRightsArray_Free(tmr);

  /* The filters' release frees the texts, not the record. */
  MorvaTmrAccessesRetrievalFilters filters = {dup_text("creator"), dup_text("access")};
  MorvaTmrAccessesRetrievalFilters_Free(&filters);
  CHECK(filters.CreatedById == NULL && filters.TmrAccessId == NULL);

  /* Exports on a released session handle fail without touching it. */
  MorvaActionStatusArray* none = NULL;
  MorvaError* err = NULL;
  CHECK(MorvaEncryptionSession_AddRecipients(NULL, NULL, &none, &err) == -1 && none == NULL);
  MorvaError_Free(err);
  err = NULL;
  MorvaRevokeResult* res = NULL;
  CHECK(MorvaEncryptionSession_RevokeAll(NULL, &res, &err) == -1 && res == NULL);
  MorvaError_Free(err);
  err = NULL;
  MorvaEncryptionSession* s = NULL;
  CHECK(MorvaSdk_RetrieveEncryptionSessionByTmr(NULL, "a.b.c", "x", key, 64, NULL, 0, 0, &s, &err) == -1);
  CHECK(err != NULL && strcmp(err->Code, "SDK_CLOSED") == 0);
  MorvaError_Free(err);
  return finish();
}
