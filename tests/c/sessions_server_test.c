/*
 * Encryption sessions from C99 between instances on the fake API server (a
 * child process): A creates a session for A and B; B retrieves it directly,
 * from a message, from file bytes, from a file path and many at once; a
 * cached retrieval and a repeated multi-retrieval; retrieval errors; a
 * session released while another thread seals with it; serialisation from
 * one instance to another.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "morva.h"

static const char* api_url = NULL;

/* An instance on the server (sessions cached for a minute) with the new
 * account `name`, whose user id is copied into `user_id`. */
static MorvaSdk* open_user(const char* name, char* user_id, size_t user_id_size) {
  MorvaInitializeOptions o = test_options(api_url);
  MorvaSdk* sdk;
  o.EncryptionSessionCacheTTL = 60 * 1000;
  sdk = open_with(&o);
  create_account(sdk, name, user_id, user_id_size);
  return sdk;
}

static int flow_of(MorvaEncryptionSession* s, int* from_cache) {
  MorvaEncryptionSessionRetrievalDetails* d = MorvaEncryptionSession_RetrievalDetails(s);
  int flow = d != NULL ? (int)d->Flow : -1;
  *from_cache = d != NULL ? d->FromCache : -1;
  MorvaEncryptionSessionRetrievalDetails_Free(d);
  return flow;
}

/* Opens `message` with `s` and compares it with `want`. */
static void check_opens(MorvaEncryptionSession* s, const char* message, const char* want) {
  char* clear = NULL;
  MUST(MorvaEncryptionSession_DecryptMessage(s, message, &clear, &e_));
  CHECK(clear != NULL && strcmp(clear, want) == 0);
  free(clear);
}

int main(void) {
  FakeApi api;
  char id_a[64] = "";
  char id_b[64] = "";
  char* session_id = NULL;
  char* message = NULL;
  char* other_message = NULL;
  char* path = NULL;
  char* text = NULL;
  unsigned char* file = NULL;
  int file_len = 0;
  int from_cache = 0;
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaRecipientsWithRightsArray* to;
  MorvaEncryptionSession* created = NULL;
  MorvaEncryptionSession* other = NULL;
  MorvaEncryptionSession* got = NULL;
  MorvaClearFile* clear_file = NULL;
  MorvaStringArray* ids;
  MorvaEncryptionSessionArray* many = NULL;
  char dir[] = "/tmp/morva-c-sessions-srv-XXXXXX";
  char clear_path[128];
  FILE* f;

  start_test_server(&api);
  api_url = api.url;
  a = open_user("Alice", id_a, sizeof id_a);
  b = open_user("Bob", id_b, sizeof id_b);

  /* A creates a session for A and B (B with read-only rights) and seals. */
  to = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(to, id_a);
  MorvaRecipientsWithRightsArray_Add(to, id_b, 1, 0, 0);
  MUST(MorvaSdk_CreateEncryptionSession(a, to, "quick", 1, &created, &e_));
  MorvaRecipientsWithRightsArray_Free(to);
  if (created == NULL) goto out;
  session_id = MorvaEncryptionSession_Id(created);
  CHECK(flow_of(created, &from_cache) == MORVA_RETRIEVAL_FLOW_CREATED && from_cache == 0);
  MUST(MorvaEncryptionSession_EncryptMessage(created, "hello Bob", &message, &e_));
  MUST(MorvaEncryptionSession_EncryptFile(created, (const unsigned char*)"bytes", 5, "b.txt", &file, &file_len, &e_));
  CHECK(mkdtemp(dir) != NULL);
  snprintf(clear_path, sizeof clear_path, "%s/report.txt", dir);
  f = fopen(clear_path, "wb");
  if (f != NULL) {
    fputs("report", f);
    fclose(f);
  }
  MUST(MorvaEncryptionSession_EncryptFileFromPath(created, clear_path, &path, &e_));
  unlink(clear_path);

  /* B: directly, then from each carrier. */
  MUST(MorvaSdk_RetrieveEncryptionSession(b, session_id, 0, 0, 0, &got, &e_));
  if (got != NULL) {
    CHECK(flow_of(got, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 0);
    check_opens(got, message, "hello Bob");
    MorvaEncryptionSession_Free(got);
    got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromMessage(b, message, 1, 0, 0, &got, &e_));
  if (got != NULL) {
    check_opens(got, message, "hello Bob");
    MorvaEncryptionSession_Free(got);
    got = NULL;
  }
  /* Now cached: served without a request, flagged as such. */
  MUST(MorvaSdk_RetrieveEncryptionSession(b, session_id, 1, 0, 0, &got, &e_));
  if (got != NULL) {
    CHECK(flow_of(got, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 1);
    MorvaEncryptionSession_Free(got);
    got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromBytes(b, file, file_len, 0, 0, 0, &got, &e_));
  if (got != NULL) {
    MUST(MorvaEncryptionSession_DecryptFile(got, file, file_len, &clear_file, &e_));
    CHECK(clear_file != NULL && clear_file->FileContentLen == 5 && memcmp(clear_file->FileContent, "bytes", 5) == 0);
    CHECK(clear_file != NULL && strcmp(clear_file->Filename, "b.txt") == 0);
    MorvaClearFile_Free(clear_file);
    MorvaEncryptionSession_Free(got);
    got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromFile(b, path, 0, 0, 0, &got, &e_));
  if (got != NULL) {
    MUST(MorvaEncryptionSession_DecryptFileFromPath(got, path, &text, &e_));
    if (text != NULL) {
      char buf[16] = "";
      f = fopen(text, "rb");
      if (f != NULL) {
        CHECK(fread(buf, 1, sizeof buf, f) == 6 && memcmp(buf, "report", 6) == 0);
        fclose(f);
      }
      unlink(text);
      free(text);
      text = NULL;
    }
  }

  /* Another session of A for B: messages and files of one session do not
   * open with the other; tampered ones fail their MAC. */
  to = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(to, id_b);
  MUST(MorvaSdk_CreateEncryptionSession(a, to, NULL, 0, &other, &e_));
  MorvaRecipientsWithRightsArray_Free(to);
  if (other != NULL && got != NULL) {
    MUST(MorvaEncryptionSession_EncryptMessage(other, "other", &other_message, &e_));
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(got, other_message, &text, &e_),
                "DECRYPT_MESSAGE_INVALID_SESSION_ID");
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(other, file, file_len, &clear_file, &e_),
                "DECRYPT_UNEXPECTED_SESSION_ID");
    file[file_len - 1] ^= 1;
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(got, file, file_len, &clear_file, &e_),
                "SYMKEY_DECRYPT_MAC_MISMATCH");
    message[12] = message[12] == 'A' ? 'B' : 'A';
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(got, message, &text, &e_), "SYMKEY_DECRYPT_MAC_MISMATCH");
  }
  EXPECT_CODE(MorvaSdk_RetrieveEncryptionSession(b, "not-a-uuid", 1, 0, 0, &got, &e_),
              "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionFromMessage(b, "{\"data\":\"\",\"sessionId\":\"../x\"}", 1, 0, 0, &got,
                                                            &e_),
              "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");

  /* Many at once, in order, a repeated id included (locked once). */
  ids = MorvaStringArray_New();
  MorvaStringArray_Add(ids, session_id);
  if (other != NULL) {
    char* other_id = MorvaEncryptionSession_Id(other);
    MorvaStringArray_Add(ids, other_id);
    free(other_id);
  }
  MorvaStringArray_Add(ids, session_id);
  MUST(MorvaSdk_RetrieveMultipleEncryptionSessions(b, ids, 1, 0, 0, &many, &e_));
  if (many != NULL) {
    MorvaEncryptionSession* second;
    MorvaEncryptionSession* first = MorvaEncryptionSessionArray_Get(many, 0);
    MorvaEncryptionSession* third = MorvaEncryptionSessionArray_Get(many, 2);
    char* first_id = MorvaEncryptionSession_Id(first);
    CHECK(MorvaEncryptionSessionArray_Size(many) == 3);
    CHECK(first_id != NULL && strcmp(first_id, session_id) == 0);
    CHECK(flow_of(first, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 1);
    CHECK(first == third);
    second = MorvaEncryptionSessionArray_Get(many, 1);
    CHECK(flow_of(second, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 0);
    free(first_id);
    /* first and third are one handle: released once. */
    MorvaEncryptionSession_Free(first);
    MorvaEncryptionSession_Free(second);
    MorvaEncryptionSessionArray_Free(many);
  }
  MorvaStringArray_Free(ids);

  /* Serialised on A, deserialised on B: it opens A's message. */
  MUST(MorvaEncryptionSession_Serialize(other, &text, &e_));
  if (text != NULL && other_message != NULL) {
    MorvaEncryptionSession* moved = NULL;
    MUST(MorvaSdk_DeserializeEncryptionSession(b, text, &moved, &e_));
    if (moved != NULL) check_opens(moved, other_message, "other");
    MorvaEncryptionSession_Free(moved);
  }
  free(text);

  /* A session released, and its instance closed, while another thread seals
   * with it: the call in flight keeps both alive; later calls are refused. */
  if (got != NULL) {
    SealWorker w;
    pthread_t t;
    memset(&w, 0, sizeof w);
    w.session = got;
    w.rounds = 200000;
    CHECK(pthread_create(&t, NULL, seal_until_refused, &w) == 0);
    {
      struct timespec pause = {0, 3000000};
      nanosleep(&pause, NULL);
    }
    MUST(MorvaSdk_Close(b, &e_));
    b = NULL;
    MorvaEncryptionSession_Free(got);
    got = NULL;
    pthread_join(t, NULL);
    CHECK(w.last_rc == -1);
  }

out:
  free(session_id);
  free(message);
  free(other_message);
  free(path);
  free(file);
  MorvaEncryptionSession_Free(created);
  MorvaEncryptionSession_Free(other);
  if (b != NULL) MUST(MorvaSdk_Close(b, &e_));
  if (a != NULL) MUST(MorvaSdk_Close(a, &e_));
  rmdir(dir);
  fake_api_stop(&api);
  return finish();
}
