/* Encryption sessions from C without a server: sessions come from their
 * serialised text; sealing, opening, records, lists, session-id utilities,
 * and a session released while another thread encrypts with it. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "morva.h"

/* Sessions "5a7f0c1e-..." and "6b8a1d2f-..." with the key bytes 0..63, flow 0. */
static const char* kSerialA =
    "3gAAAAJpZAAlAAAANWE3ZjBjMWUtM2IyZC00YzhlLTlmMTAtMWEyYjNjNGQ1ZTZmAAVrZXkAQAAAAAAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY"
    "GRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/A3JldHJpZXZhbERldGFpbHMAUAAAABBmbG93AAAAAAACZ3JvdXBJZAABAAAA"
    "AAJwcm94eVNlc3Npb25JZAABAAAAAAJzeW1FbmNLZXlJZAABAAAAAAhmcm9tQ2FjaGUAAAAA";
/* Deserialised into the second instance as a session whose id differs from kIdA, so it must refuse
   A's messages and files with the session-id error codes checked below. */
static const char* kSerialB =
    "3gAAAAJpZAAlAAAANmI4YTFkMmYtNGMzZS00ZDlmLThhMjEtMmIzYzRkNWU2ZjcwAAVrZXkAQAAAAAAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY"
    "GRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/A3JldHJpZXZhbERldGFpbHMAUAAAABBmbG93AAAAAAACZ3JvdXBJZAABAAAA"
    "AAJwcm94eVNlc3Npb25JZAABAAAAAAJzeW1FbmNLZXlJZAABAAAAAAhmcm9tQ2FjaGUAAAAA";
/* The same document with the id "../not-a-uuid". */
static const char* kSerialBadId =
    "xwAAAAJpZAAOAAAALi4vbm90LWEtdXVpZAAFa2V5AEAAAAAAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"
    "MDEyMzQ1Njc4OTo7PD0+PwNyZXRyaWV2YWxEZXRhaWxzAFAAAAAQZmxvdwAAAAAAAmdyb3VwSWQAAQAAAAACcHJveHlTZXNzaW9uSWQAAQAAAAAC"
    "c3ltRW5jS2V5SWQAAQAAAAAIZnJvbUNhY2hlAAAAAA==";
/* Every Id and ParseSessionId check compares against this, so it has to match the id carried
   inside kSerialA. */
static const char* kIdA = "5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f";

/* Each result is read only inside the branch where its call succeeded, so one failing call does
   not lead to a NULL being dereferenced further on. */
static void test_messages_and_files(MorvaSdk* sdk, MorvaSdk* other) {
  MorvaEncryptionSession* a = NULL;
  MorvaEncryptionSession* b = NULL;
  MorvaError* err = NULL;
  char* sealed = NULL;
  char* clear = NULL;
  char* text = NULL;
  char* id = NULL;
  unsigned char* file = NULL;
  int file_len = 0;
  MorvaClearFile* cf = NULL;
  MorvaEncryptionSessionRetrievalDetails* d;
  /* sizeof counts both the embedded and the final NUL (9 + 1 + 10 + 1 = 21 bytes), so the round
     trip shows file content is carried by length and not cut at the first NUL. */
  const unsigned char content[] = "file body\0with a NUL";

  if (!OK(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialA, &a, &err))) return;
  if (!OK(MorvaSdk_DeserializeEncryptionSession(other, kSerialB, &b, &err))) return;
  /* a already holds a session and must still serialise to kSerialA below, so a refused
     deserialisation has to leave the output untouched. */
  EXPECT_CODE(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialBadId, &a, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_DeserializeEncryptionSession(sdk, "not base64!", &a, &e_), "OTHER_ERROR");

  /* The serialised form is byte-exact. */
  if (OK(MorvaEncryptionSession_Serialize(a, &text, &err))) {
    CHECK(strcmp(text, kSerialA) == 0);
    free(text);
  }
  id = MorvaEncryptionSession_Id(a);
  CHECK(id != NULL && strcmp(id, kIdA) == 0);
  free(id);
  d = MorvaEncryptionSession_RetrievalDetails(a);
  CHECK(d != NULL && d->Flow == MORVA_RETRIEVAL_FLOW_CREATED && d->GroupId == NULL && d->ProxySessionId == NULL &&
        d->FromCache == 0);
  MorvaEncryptionSessionRetrievalDetails_Free(d);

  /* Messages. */
  if (OK(MorvaEncryptionSession_EncryptMessage(a, "hello Bob", &sealed, &err))) {
    if (OK(MorvaEncryptionSession_DecryptMessage(a, sealed, &clear, &err))) {
      CHECK(strcmp(clear, "hello Bob") == 0);
      free(clear);
    }
    if (OK(MorvaUtils_ParseSessionIdFromMessage(sealed, &id, &err))) {
      CHECK(strcmp(id, kIdA) == 0);
      free(id);
    }
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(b, sealed, &clear, &e_), "DECRYPT_MESSAGE_INVALID_SESSION_ID");
    /* sealed begins with the 9 characters {"data":" so index 10 is a base64 character of the data;
       swapping A and B changes the decoded bytes without breaking the base64. */
    sealed[10] = sealed[10] == 'A' ? 'B' : 'A'; /* inside the base64 data */
    EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(a, sealed, &clear, &e_), "SYMKEY_DECRYPT_MAC_MISMATCH");
    free(sealed);
  }
  EXPECT_CODE(MorvaEncryptionSession_DecryptMessage(a, "not json", &clear, &e_), "DECRYPT_MESSAGE_CANNOT_UNMARSHAL");

  /* Files in memory, the empty content included. */
  if (OK(MorvaEncryptionSession_EncryptFile(a, content, (int)sizeof content, "a.bin", &file, &file_len, &err))) {
    if (OK(MorvaEncryptionSession_DecryptFile(a, file, file_len, &cf, &err))) {
      CHECK(strcmp(cf->Filename, "a.bin") == 0);
      CHECK(strcmp(cf->SessionId, kIdA) == 0);
      CHECK(cf->FileContentLen == (int)sizeof content && memcmp(cf->FileContent, content, sizeof content) == 0);
      MorvaClearFile_Free(cf);
    }
    if (OK(MorvaUtils_ParseSessionIdFromBytes(file, file_len, &id, &err))) {
      CHECK(strcmp(id, kIdA) == 0);
      free(id);
    }
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(b, file, file_len, &cf, &e_), "DECRYPT_UNEXPECTED_SESSION_ID");
    /* Flips one bit 40 bytes before the end of the container; the expected code shows the MAC
       check rejects the change before any content is handed back. */
    file[file_len - 40] ^= 1;
    EXPECT_CODE(MorvaEncryptionSession_DecryptFile(a, file, file_len, &cf, &e_), "SYMKEY_DECRYPT_MAC_MISMATCH");
    free(file);
  }
  if (OK(MorvaEncryptionSession_EncryptFile(a, NULL, 0, "empty", &file, &file_len, &err))) {
    CHECK(file_len > 59);
    if (OK(MorvaEncryptionSession_DecryptFile(a, file, file_len, &cf, &err))) {
      /* Empty content still comes back as a non-NULL pointer, so callers may read FileContent
         without a NULL test when the length is 0. */
      CHECK(cf->FileContentLen == 0 && cf->FileContent != NULL);
      MorvaClearFile_Free(cf);
    }
    free(file);
  }

  /* Files on disk. */
  {
    char dir[256];
    char path[300];
    char* enc = NULL;
    char* dec = NULL;
    FILE* f;
    char buf[64];
    size_t n;
    make_temp_dir(dir, sizeof dir, "morva-c-sessions");
    snprintf(path, sizeof path, "%s/hello.txt", dir);
    f = fopen(path, "wb");
    fputs("hello file", f);
    fclose(f);
    if (OK(MorvaEncryptionSession_EncryptFileFromPath(a, path, &enc, &err))) {
      /* The encrypted copy is written next to the source, named after it with ".morva" appended. */
      CHECK(strstr(enc, "hello.txt.morva") != NULL);
      if (OK(MorvaUtils_ParseSessionIdFromFile(enc, &id, &err))) {
        CHECK(strcmp(id, kIdA) == 0);
        free(id);
      }
      EXPECT_CODE(MorvaEncryptionSession_DecryptFileFromPath(b, enc, &dec, &e_), "DECRYPT_UNEXPECTED_SESSION_ID");
      /* The clear source is removed before decrypting, so the bytes read back can only come from
         the decrypted output and not from the original file. */
      unlink(path);
      if (OK(MorvaEncryptionSession_DecryptFileFromPath(a, enc, &dec, &err))) {
        f = fopen(dec, "rb");
        /* When the output cannot be opened, n stays 0 and the CHECK fails rather than fread being
           handed a NULL stream. */
        n = f ? fread(buf, 1, sizeof buf, f) : 0;
        if (f) fclose(f);
        CHECK(n == 10 && memcmp(buf, "hello file", 10) == 0);
        unlink(dec);
        free(dec);
      }
      unlink(enc);
      free(enc);
    }
    rmdir(dir);
  }

  MorvaEncryptionSession_Free(a);
  MorvaEncryptionSession_Free(a); /* a released handle is a no-op */
  MorvaEncryptionSession_Free(NULL);
  /* After release the handle is refused with OTHER_ERROR, and Id gives NULL instead of an id. */
  EXPECT_CODE(MorvaEncryptionSession_EncryptMessage(a, "x", &sealed, &e_), "OTHER_ERROR");
  CHECK(MorvaEncryptionSession_Id(a) == NULL);
  MorvaEncryptionSession_Free(b);
}

/* Messages at sizes where the text is sealed and opened in slices, and every
 * way an envelope can fail: the codes and details, and no result written. */
static void test_message_sizes_and_errors(MorvaSdk* sdk) {
  /* 0 to 17 straddle the 16-byte block edge, 65535 to 65537 straddle 64 KiB, and 1048576 spans
     many slices. */
  static const size_t sizes[] = {0, 1, 15, 16, 17, 100, 65535, 65536, 65537, 1048576};
  MorvaEncryptionSession* a = NULL;
  MorvaError* err = NULL;
  char* sealed = NULL;
  char* clear = NULL;
  char sentinel = 0;
  char* big;
  size_t i, k;
  if (!OK(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialA, &a, &err))) return;

  /* One byte more than the largest size, for the terminating NUL. */
  big = malloc(1048577);
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    /* Values stay in '!' + 0..89, all printable with no NUL, so strcmp compares the whole text;
       the k / 13 term keeps the pattern from repeating on a short cycle. */
    for (k = 0; k < sizes[i]; ++k) big[k] = (char)('!' + (k * 7 + k / 13) % 90);
    big[sizes[i]] = '\0';
    if (!OK(MorvaEncryptionSession_EncryptMessage(a, big, &sealed, &err))) continue;
    /* {"data":"<base64 of IV, whole blocks, MAC>","sessionId":"<id>"} */
    CHECK(strlen(sealed) == 9 + (16 + (sizes[i] / 16 + 1) * 16 + 32 + 2) / 3 * 4 + 15 + 36 + 2);
    if (OK(MorvaEncryptionSession_DecryptMessage(a, sealed, &clear, &err))) {
      CHECK(strcmp(clear, big) == 0);
      free(clear);
    }
    free(sealed);
  }
  free(big);

  /* NULL is the empty text: it seals, and does not open. */
  if (OK(MorvaEncryptionSession_EncryptMessage(a, NULL, &sealed, &err))) {
    if (OK(MorvaEncryptionSession_DecryptMessage(a, sealed, &clear, &err))) {
      CHECK(clear[0] == '\0');
      free(clear);
    }
    free(sealed);
  }

  if (OK(MorvaEncryptionSession_EncryptMessage(a, "a message long enough for a few blocks of cipher", &sealed, &err))) {
    struct {
      const char* name;
      char* envelope;
      const char* code;
      const char* details;
    } cases[8];
    size_t n = 0;
    char* text;
    /* Skips the 9 characters {"data":" so data points at the first base64 character. */
    const char* data = sealed + 9;
#define ENVELOPE_CASE(nm, env, cd, dt) \
  (cases[n].name = (nm), cases[n].envelope = (env), cases[n].code = (cd), cases[n].details = (dt), ++n)

    text = strdup(sealed);
    /* Offset 9 + 10 puts '*' at byte 10 of the base64 data, which the expected detail names. */
    text[9 + 10] = '*';
    ENVELOPE_CASE("bad base64", text, "OTHER_ERROR", "illegal base64 data at input byte 10");
    text = strdup(sealed);
    text[9 + 20] = text[9 + 20] == 'A' ? 'B' : 'A';
    ENVELOPE_CASE("wrong MAC", text, "SYMKEY_DECRYPT_MAC_MISMATCH", NULL);
    text = strdup(sealed);
    /* Cutting the text in half leaves unterminated JSON, so parsing fails before any base64 or key
       work. */
    text[strlen(text) / 2] = '\0';
    ENVELOPE_CASE("truncated envelope", text, "DECRYPT_MESSAGE_CANNOT_UNMARSHAL", "");
    text = malloc(strlen(sealed) + 1);
    /* 40 base64 characters decode to 30 bytes, fewer than the 16 + 32 of IV and MAC. The rebuilt
       envelope (9 + 40 + 15 + 36 + 2 = 102) is shorter than the original, so the buffer fits. */
    snprintf(text, strlen(sealed) + 1, "{\"data\":\"%.40s\",\"sessionId\":\"%s\"}", data, kIdA);
    ENVELOPE_CASE("data shorter than IV and MAC", text, "OTHER_ERROR", "unexpected EOF");
    text = malloc(strlen(sealed) + 1);
    /* Drops the last group of four base64 characters, so the data still decodes but loses its
       final bytes and the MAC no longer matches. */
    snprintf(text, strlen(sealed) + 1, "{\"data\":\"%.*s\",\"sessionId\":\"%s\"}", (int)(strchr(data, '"') - data - 4),
             data, kIdA);
    ENVELOPE_CASE("data cut by a group", text, "SYMKEY_DECRYPT_MAC_MISMATCH", NULL);
    text = strdup(sealed);
    /* The last two characters are the closing quote and brace, so strlen - 3 is the last character
       of the session id and yields a different id. */
    text[strlen(text) - 3] = text[strlen(text) - 3] == 'a' ? 'b' : 'a';
    ENVELOPE_CASE("another session id", text, "DECRYPT_MESSAGE_INVALID_SESSION_ID", "");
    ENVELOPE_CASE("NULL", NULL, "DECRYPT_MESSAGE_CANNOT_UNMARSHAL", "");
#undef ENVELOPE_CASE
    for (i = 0; i < n; ++i) {
      MorvaError* e = NULL;
      int rc;
      /* Every case points clear at a local sentinel, and the CHECK after the call shows that a
         failing decryption writes nothing to the result. */
      clear = &sentinel;
      rc = MorvaEncryptionSession_DecryptMessage(a, cases[i].envelope, &clear, &e);
      /* The case name is printed only when the code differs, because EXPECT_ERROR's own report
         does not say which case failed. */
      if (rc == -1 && e != NULL && strcmp(e->Code, cases[i].code) != 0) fprintf(stderr, "case %s:\n", cases[i].name);
      EXPECT_ERROR(rc, e, cases[i].code, cases[i].details);
      CHECK(clear == &sentinel);
      free(cases[i].envelope);
    }
    free(sealed);
  }
  MorvaEncryptionSession_Free(a);
}

static void test_lists(MorvaSdk* sdk) {
  MorvaStringArray* s = MorvaStringArray_New();
  MorvaRecipientsWithRightsArray* r = MorvaRecipientsWithRightsArray_New();
  MorvaEncryptionSessionArray* l = MorvaEncryptionSessionArray_New();
  MorvaEncryptionSession* a = NULL;
  MorvaEncryptionSession* got;
  MorvaError* err = NULL;
  char* x;
  char* y;
  char* id;
  int rd, fw, rv;

  CHECK(MorvaStringArray_Size(s) == 0);
  MorvaStringArray_Add(s, "one");
  MorvaStringArray_Add(s, NULL);
  MorvaStringArray_Add(s, "three");
  CHECK(MorvaStringArray_Size(s) == 3);
  x = MorvaStringArray_Get(s, 0);
  y = MorvaStringArray_Get(s, 0);
  /* Each Get returns a separate copy that the caller frees, so two calls give two distinct
     pointers with equal text. */
  CHECK(x != NULL && y != NULL && x != y && strcmp(x, "one") == 0 && strcmp(y, "one") == 0);
  free(x);
  free(y);
  /* A NULL that was added reads back as an empty string, not as NULL. */
  x = MorvaStringArray_Get(s, 1);
  CHECK(x != NULL && x[0] == '\0');
  free(x);
  CHECK(MorvaStringArray_Get(s, 3) == NULL && MorvaStringArray_Get(s, -1) == NULL);
  MorvaStringArray_Free(s);
  MorvaStringArray_Free(NULL);

  MorvaRecipientsWithRightsArray_Add(r, "u1", 1, 0, 2);
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(r, "u2");
  CHECK(MorvaRecipientsWithRightsArray_Size(r) == 2);
  MorvaRecipientsWithRightsArray_Get(r, 0, &id, &rd, &fw, &rv);
  CHECK(strcmp(id, "u1") == 0 && rd == 1 && fw == 0 && rv == 0);
  free(id);
  MorvaRecipientsWithRightsArray_Get(r, 1, &id, &rd, &fw, &rv);
  /* Default rights read back as -1 for each of the three rights. */
  CHECK(strcmp(id, "u2") == 0 && rd == -1 && fw == -1 && rv == -1);
  free(id);
  /* An index past the end sets id to NULL and returns no record. */
  MorvaRecipientsWithRightsArray_Get(r, 5, &id, &rd, &fw, &rv);
  CHECK(id == NULL);
  MorvaRecipientsWithRightsArray_Free(r);
  MorvaRecipientsWithRightsArray_Free(NULL);

  if (!OK(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialA, &a, &err))) return;
  MorvaEncryptionSessionArray_Add(l, a);
  CHECK(MorvaEncryptionSessionArray_Size(l) == 1);
  got = MorvaEncryptionSessionArray_Get(l, 0);
  /* While the handle is alive, Get hands back the very handle that was added. */
  CHECK(got == a && MorvaEncryptionSessionArray_Get(l, 0) == a);
  CHECK(MorvaEncryptionSessionArray_Get(l, 1) == NULL);
  MorvaEncryptionSession_Free(a);
  /* The list still holds it and hands it out again, under a new handle: the
   * released one never names anything again. */
  got = MorvaEncryptionSessionArray_Get(l, 0);
  CHECK(got != NULL && got != a);
  MorvaEncryptionSessionArray_Free(l);
  MorvaEncryptionSessionArray_Free(NULL);
  /* Still usable through its own handle. */
  id = MorvaEncryptionSession_Id(got);
  CHECK(id != NULL && strcmp(id, kIdA) == 0);
  free(id);
  MorvaEncryptionSession_Free(got);
}

/* Releasing the session and closing its instance while another thread seals
 * with it: the running call keeps what it uses alive; later calls are refused. */
static void test_release_while_in_use(void) {
  MorvaSdk* sdk = open_local_instance();
  MorvaError* err = NULL;
  SealWorker w;
  pthread_t t;
  memset(&w, 0, sizeof w);
  /* Far more rounds than can finish in the short pause, so the worker is normally still sealing
     when the instance is closed. */
  w.rounds = 100000;
  if (!OK(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialA, &w.session, &err))) return;
  CHECK(pthread_create(&t, NULL, seal_until_refused, &w) == 0);
  {
    /* A 2 ms pause lets the worker thread start sealing before the close and the release. */
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, NULL);
  }
  CHECK(MorvaSdk_Close(sdk, &err) == 0);
  MorvaEncryptionSession_Free(w.session);
  pthread_join(t, NULL);
  /* Either the worker was refused after the release or it finished every round first; a crash or
     any other outcome fails the test. */
  CHECK(w.last_rc == -1 || w.done == w.rounds);
}

int main(void) {
  MorvaSdk* sdk = open_local_instance();
  /* The second instance holds the session from kSerialB, so cross-session refusals are checked
     between two instances. */
  MorvaSdk* other = open_local_instance();
  MorvaError* err = NULL;
  test_messages_and_files(sdk, other);
  test_message_sizes_and_errors(sdk);
  test_lists(sdk);
  test_release_while_in_use();
  /* test_release_while_in_use opens and closes its own instance, so only these two remain to be
     closed here. */
  CHECK(MorvaSdk_Close(sdk, &err) == 0);
  CHECK(MorvaSdk_Close(other, &err) == 0);
  return finish();
}
