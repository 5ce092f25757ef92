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

/* What the steps hand on to one another: A's two sessions, what was sealed
 * with them, and B's retrieved session. */
typedef struct {
  char* session_id;
  char* message;
  char* other_message;
  char* path;
  char* text;
  unsigned char* file;
  int file_len;
  MorvaEncryptionSession* created;
  MorvaEncryptionSession* other;
  MorvaEncryptionSession* got;
  MorvaClearFile* clear_file;
  char dir[256];
} Sessions;

/* A creates a session for A and B (B with read-only rights) and seals. 0
 * when there is no session to go on with. */
static int creates_and_seals(MorvaSdk* a, const char* id_a, const char* id_b, Sessions* st) {
  char clear_path[300];
  int from_cache = 0;
  FILE* f;
  MorvaRecipientsWithRightsArray* to = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(to, id_a);
  MorvaRecipientsWithRightsArray_Add(to, id_b, 1, 0, 0);
  MUST(MorvaSdk_CreateEncryptionSession(a, to, "quick", 1, &st->created, &e_));
  MorvaRecipientsWithRightsArray_Free(to);
  if (st->created == NULL) return 0;
  st->session_id = MorvaEncryptionSession_Id(st->created);
  CHECK(flow_of(st->created, &from_cache) == MORVA_RETRIEVAL_FLOW_CREATED && from_cache == 0);
  MUST(MorvaEncryptionSession_EncryptMessage(st->created, "hello Bob", &st->message, &e_));
  MUST(MorvaEncryptionSession_EncryptFile(st->created, (const unsigned char*)"bytes", 5, "b.txt", &st->file,
                                          &st->file_len, &e_));
  make_temp_dir(st->dir, sizeof st->dir, "morva-c-sessions-srv");
  snprintf(clear_path, sizeof clear_path, "%s/report.txt", st->dir);
  f = fopen(clear_path, "wb");
  if (f != NULL) {
    fputs("report", f);
    fclose(f);
  }
  MUST(MorvaEncryptionSession_EncryptFileFromPath(st->created, clear_path, &st->path, &e_));
  unlink(clear_path);
  return 1;
}

/* B: directly, then from each carrier; a cached retrieval in between. The
 * session from the file path is kept in `got`. */
static void retrieves_from_each_carrier(MorvaSdk* b, Sessions* st) {
  int from_cache = 0;
  FILE* f;
  MUST(MorvaSdk_RetrieveEncryptionSession(b, st->session_id, 0, 0, 0, &st->got, &e_));
  if (st->got != NULL) {
    CHECK(flow_of(st->got, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 0);
    check_opens(st->got, st->message, "hello Bob");
    MorvaEncryptionSession_Free(st->got);
    st->got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromMessage(b, st->message, 1, 0, 0, &st->got, &e_));
  if (st->got != NULL) {
    check_opens(st->got, st->message, "hello Bob");
    MorvaEncryptionSession_Free(st->got);
    st->got = NULL;
  }
  /* Now cached: served without a request, flagged as such. */
  MUST(MorvaSdk_RetrieveEncryptionSession(b, st->session_id, 1, 0, 0, &st->got, &e_));
  if (st->got != NULL) {
    CHECK(flow_of(st->got, &from_cache) == MORVA_RETRIEVAL_FLOW_DIRECT && from_cache == 1);
    MorvaEncryptionSession_Free(st->got);
    st->got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromBytes(b, st->file, st->file_len, 0, 0, 0, &st->got, &e_));
  if (st->got != NULL) {
    MUST(MorvaEncryptionSession_DecryptFile(st->got, st->file, st->file_len, &st->clear_file, &e_));
    CHECK(st->clear_file != NULL && st->clear_file->FileContentLen == 5 &&
          memcmp(st->clear_file->FileContent, "bytes", 5) == 0);
    CHECK(st->clear_file != NULL && strcmp(st->clear_file->Filename, "b.txt") == 0);
    MorvaClearFile_Free(st->clear_file);
    MorvaEncryptionSession_Free(st->got);
    st->got = NULL;
  }
  MUST(MorvaSdk_RetrieveEncryptionSessionFromFile(b, st->path, 0, 0, 0, &st->got, &e_));
  if (st->got != NULL) {
    MUST(MorvaEncryptionSession_DecryptFileFromPath(st->got, st->path, &st->text, &e_));
    if (st->text != NULL) {
      char buf[16] = "";
      f = fopen(st->text, "rb");
      if (f != NULL) {
        CHECK(fread(buf, 1, sizeof buf, f) == 6 && memcmp(buf, "report", 6) == 0);
        fclose(f);
      }
      unlink(st->text);
      free(st->text);
      st->text = NULL;
    }
  }
}

/* Another session of A for B: messages and files of one session do not
 * open with the other; tampered ones fail their MAC. Then retrieval
 * errors. */
static void keeps_sessions_apart(MorvaSdk* a, MorvaSdk* b, const char* id_b, Sessions* st) {
  MorvaRecipientsWithRightsArray* to = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(to, id_b);
  MUST(MorvaSdk_CreateEncryptionSession(a, to, NULL, 0, &st->other, &e_));
  MorvaRecipientsWithRightsArray_Free(to);
  if (st->other != NULL && st->got != NULL) {
    MUST(MorvaEncryptionSession_EncryptMessage(st->other, "other", &st->other_message, &e_));
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(st->got, st->other_message, &st->text, &e_),
                "DECRYPT_MESSAGE_INVALID_SESSION_ID");
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(st->other, st->file, st->file_len, &st->clear_file, &e_),
                "DECRYPT_UNEXPECTED_SESSION_ID");
    st->file[st->file_len - 1] ^= 1;
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(st->got, st->file, st->file_len, &st->clear_file, &e_),
                "SYMKEY_DECRYPT_MAC_MISMATCH");
    st->message[12] = st->message[12] == 'A' ? 'B' : 'A';
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(st->got, st->message, &st->text, &e_),
                "SYMKEY_DECRYPT_MAC_MISMATCH");
  }
  EXPECT_CODE(MorvaSdk_RetrieveEncryptionSession(b, "not-a-uuid", 1, 0, 0, &st->got, &e_),
              "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  EXPECT_CODE(MorvaSdk_RetrieveEncryptionSessionFromMessage(b, "{\"data\":\"\",\"sessionId\":\"../x\"}", 1, 0, 0,
                                                            &st->got, &e_),
              "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
}

/* Many at once, in order, a repeated id included (locked once). */
static void retrieves_many_at_once(MorvaSdk* b, Sessions* st) {
  int from_cache = 0;
  MorvaEncryptionSessionArray* many = NULL;
  MorvaStringArray* ids = MorvaStringArray_New();
  MorvaStringArray_Add(ids, st->session_id);
  if (st->other != NULL) {
    char* other_id = MorvaEncryptionSession_Id(st->other);
    MorvaStringArray_Add(ids, other_id);
    free(other_id);
  }
  MorvaStringArray_Add(ids, st->session_id);
  MUST(MorvaSdk_RetrieveMultipleEncryptionSessions(b, ids, 1, 0, 0, &many, &e_));
  if (many != NULL) {
    MorvaEncryptionSession* second;
    MorvaEncryptionSession* first = MorvaEncryptionSessionArray_Get(many, 0);
    MorvaEncryptionSession* third = MorvaEncryptionSessionArray_Get(many, 2);
    char* first_id = MorvaEncryptionSession_Id(first);
    CHECK(MorvaEncryptionSessionArray_Size(many) == 3);
    CHECK(first_id != NULL && strcmp(first_id, st->session_id) == 0);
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
}

/* Serialised on A, deserialised on B: it opens A's message. */
static void moves_serialised_session(MorvaSdk* b, Sessions* st) {
  MUST(MorvaEncryptionSession_Serialize(st->other, &st->text, &e_));
  if (st->text != NULL && st->other_message != NULL) {
    MorvaEncryptionSession* moved = NULL;
    MUST(MorvaSdk_DeserializeEncryptionSession(b, st->text, &moved, &e_));
    if (moved != NULL) check_opens(moved, st->other_message, "other");
    MorvaEncryptionSession_Free(moved);
  }
  free(st->text);
  st->text = NULL;
}

/* A session released, and its instance closed, while another thread seals
 * with it: the call in flight keeps both alive; later calls are refused.
 * B is closed here (set to NULL). */
static void releases_while_sealing(MorvaSdk** b, Sessions* st) {
  if (st->got != NULL) {
    SealWorker w;
    pthread_t t;
    memset(&w, 0, sizeof w);
    w.session = st->got;
    w.rounds = 200000;
    CHECK(pthread_create(&t, NULL, seal_until_refused, &w) == 0);
    {
      struct timespec pause = {0, 3000000};
      nanosleep(&pause, NULL);
    }
    MUST(MorvaSdk_Close(*b, &e_));
    *b = NULL;
    MorvaEncryptionSession_Free(st->got);
    st->got = NULL;
    pthread_join(t, NULL);
    CHECK(w.last_rc == -1);
  }
}

int main(void) {
  FakeApi api;
  char id_a[64] = "";
  char id_b[64] = "";
  MorvaSdk* a;
  MorvaSdk* b;
  Sessions st;

  memset(&st, 0, sizeof st);
  start_test_server(&api);
  api_url = api.url;
  a = open_user("Alice", id_a, sizeof id_a);
  b = open_user("Bob", id_b, sizeof id_b);

  if (creates_and_seals(a, id_a, id_b, &st)) {
    retrieves_from_each_carrier(b, &st);
    keeps_sessions_apart(a, b, id_b, &st);
    retrieves_many_at_once(b, &st);
    moves_serialised_session(b, &st);
    releases_while_sealing(&b, &st);
  }

  free(st.session_id);
  free(st.message);
  free(st.other_message);
  free(st.path);
  free(st.file);
  MorvaEncryptionSession_Free(st.created);
  MorvaEncryptionSession_Free(st.other);
  if (b != NULL) MUST(MorvaSdk_Close(b, &e_));
  if (a != NULL) MUST(MorvaSdk_Close(a, &e_));
  rmdir(st.dir);
  fake_api_stop(&api);
  return finish();
}
