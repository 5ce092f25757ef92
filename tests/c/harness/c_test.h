/*
 * What every C test shares: the checks (CHECK, MUST, EXPECT_CODE, OK,
 * finish), the options and opening of an instance, a temporary folder, and
 * reaching the fake API server run as a child process (POSIX only). A test
 * defines _POSIX_C_SOURCE 200809L before its includes.
 */
#ifndef MORVA_C_TEST_H
#define MORVA_C_TEST_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "morva.h"
#include "support/child_process.h"

/* ---------------------------------------------------------------- checks */

static int failures = 0;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* Reports a failed call and frees its error; 1 when `rc` is success. */
static inline int test_report(int rc, MorvaError* err, const char* call, const char* file, int line) {
  if (rc == 0) return 1;
  fprintf(stderr, "%s:%d: %s failed: %s %s %s\n", file, line, call, err != NULL ? err->Code : "?",
          err != NULL ? err->Details : "", err != NULL ? err->Raw : "");
  MorvaError_Free(err);
  ++failures;
  return 0;
}

/* A call that must succeed, its error out-pointer written `&e_`. */
#define MUST(call)                                                \
  do {                                                            \
    MorvaError* e_ = NULL;                                        \
    int rc_ = (call);                                             \
    test_report(rc_, e_, #call, __FILE__, __LINE__);              \
  } while (0)

/* The same as an expression (1 on success), for a call whose error
 * out-pointer is written `&err` (a MorvaError* of the caller). The error is
 * read by ok_after once the call has returned (a function's arguments are all
 * evaluated before its body runs), and reset for the next call. */
static inline int ok_after(int rc, MorvaError** err, const char* call, const char* file, int line) {
  const int good = test_report(rc, *err, call, file, line);
  *err = NULL;
  return good;
}
#define OK(call) ok_after((call), &err, #call, __FILE__, __LINE__)

/* Checks that `rc` is -1 with an error of `code` (and `details` when not
 * NULL); frees the record. */
static inline void check_error(int rc, MorvaError* err, const char* code, const char* details, const char* call,
                               const char* file, int line) {
  if (rc != -1 || err == NULL) {
    fprintf(stderr, "%s:%d: %s did not fail (rc %d), want %s\n", file, line, call, rc, code);
    ++failures;
  } else if (strcmp(err->Code, code) != 0 || (details != NULL && strcmp(err->Details, details) != 0)) {
    fprintf(stderr, "%s:%d: %s: got %s (%s), want %s (%s)\n", file, line, call, err->Code, err->Details, code,
            details != NULL ? details : "");
    ++failures;
  }
  MorvaError_Free(err);
}

/* A call that must fail with `code`, its error out-pointer written `&e_`. */
#define EXPECT_CODE(call, code)                                  \
  do {                                                           \
    MorvaError* e_ = NULL;                                       \
    int rc_ = (call);                                            \
    check_error(rc_, e_, code, NULL, #call, __FILE__, __LINE__); \
  } while (0)
/* The same for a return code and error already obtained. */
#define EXPECT_ERROR(rc, err, code, details) check_error(rc, err, code, details, "the call", __FILE__, __LINE__)

/* The end of main: prints the outcome and gives the exit status. */
static inline int finish(void) {
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}

/* ------------------------------------------------------------- instances */

#define TEST_APP_ID "00000000-0000-4000-8000-000000000001"
/* A signup token the fake server accepts. */
#define TEST_JWT "eyJhbGciOiJIUzI1NiJ9.eyJ0ZWFtIjoiYWNtZSJ9.c2lnbmF0dXJl"
/* An address nothing listens on: a call that reaches for the server fails. */
#define TEST_NO_SERVER "http://127.0.0.1:1"

/* The options of a test instance on `url`: memory database, 1024-bit keys,
 * logs off. */
static inline MorvaInitializeOptions test_options(const char* url) {
  MorvaInitializeOptions o;
  memset(&o, 0, sizeof o);
  o.ApiURL = (char*)url;
  o.AppId = (char*)TEST_APP_ID;
  o.KeySize = 1024;
  o.LogLevel = 7; /* disabled */
  o.Platform = (char*)"c-test";
  return o;
}

/* Opens an instance; a test that cannot open one ends here. */
static inline MorvaSdk* open_with(const MorvaInitializeOptions* o) {
  MorvaSdk* sdk = NULL;
  MorvaError* err = NULL;
  if (MorvaSdk_Initialize(o, &sdk, &err) != 0) {
    fprintf(stderr, "initialize failed: %s %s\n", err != NULL ? err->Code : "?", err != NULL ? err->Details : "");
    MorvaError_Free(err);
    exit(1);
  }
  return sdk;
}

/* An instance of the default options on `url`. */
static inline MorvaSdk* open_instance_at(const char* url) {
  const MorvaInitializeOptions o = test_options(url);
  return open_with(&o);
}

/* An instance that reaches no server. */
static inline MorvaSdk* open_local_instance(void) { return open_instance_at(TEST_NO_SERVER); }

/* Creates the account `name` on `sdk` (device "laptop", generated keys) and
 * copies its user id into `user_id` when not NULL; 1 on success. */
static inline int create_account(MorvaSdk* sdk, const char* name, char* user_id, size_t user_id_size) {
  MorvaAccountInfo* info = NULL;
  MorvaError* err = NULL;
  if (!OK(MorvaSdk_CreateAccount(sdk, name, "laptop", TEST_JWT, 0, NULL, NULL, &info, &err))) return 0;
  if (user_id != NULL) snprintf(user_id, user_id_size, "%s", info->UserId);
  MorvaAccountInfo_Free(info);
  return 1;
}

/* A 64-byte database key with a fixed pattern. */
static inline void test_db_key(unsigned char key[64], int seed) {
  int i;
  for (i = 0; i < 64; ++i) key[i] = (unsigned char)(i * seed + 1);
}

/* Removes the folder `dir` and what it holds; a failure counts as a check. */
static inline void remove_tree(const char* dir) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) ++failures;
}

/* The folders make_temp_dir made, removed when the program ends, whether it
 * passes, fails or stops early (exit and a return from main both run it). */
#define TEST_MAX_TEMP_DIRS 8
static inline char (*test_temp_dirs(int* count))[256] {
  static char dirs[TEST_MAX_TEMP_DIRS][256];
  static int n = 0;
  if (count != NULL) *count = n++;
  return dirs;
}

static inline void remove_temp_dirs(void) {
  char(*dirs)[256] = test_temp_dirs(NULL);
  int i;
  for (i = 0; i < TEST_MAX_TEMP_DIRS; ++i) {
    if (dirs[i][0] == '\0') continue;
    char cmd[300];
    snprintf(cmd, sizeof cmd, "rm -rf '%.255s'", dirs[i]);
    if (system(cmd) != 0) fprintf(stderr, "cannot remove %s\n", dirs[i]);
    dirs[i][0] = '\0';
  }
}

/* Makes a fresh folder "<TMPDIR or /tmp>/<prefix>-XXXXXX" into `dir` (of
 * `size` bytes), removed when the program ends; a test that cannot make it
 * ends here. */
static inline void make_temp_dir(char* dir, size_t size, const char* prefix) {
  int slot = 0;
  char(*dirs)[256] = test_temp_dirs(&slot);
  const char* base = getenv("TMPDIR");
  if (base == NULL || base[0] == '\0') base = "/tmp";
  if ((size_t)snprintf(dir, size, "%s/%s-XXXXXX", base, prefix) >= size || slot >= TEST_MAX_TEMP_DIRS ||
      strlen(dir) >= sizeof dirs[0] || mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
  if (slot == 0) atexit(remove_temp_dirs);
  snprintf(dirs[slot], sizeof dirs[slot], "%s", dir);
}

/* A file database in `dir` with `key` (64 bytes) for the options `o`. */
static inline void use_file_database(MorvaInitializeOptions* o, char* dir, unsigned char* key) {
  o->DatabasePath = dir;
  o->DatabaseEncryptionKey = key;
  o->DatabaseEncryptionKeyLen = 64;
}

/* An instance on `url` keeping its stores in the file database `dir`/`name`
 * (encrypted with the 64-byte `key`), logging under that name. */
static inline MorvaSdk* open_file_instance(const char* url, const char* dir, const char* name, unsigned char* key) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  MorvaInitializeOptions o = test_options(url);
  use_file_database(&o, path, key);
  o.LogNoColor = 1;
  o.InstanceName = (char*)name;
  return open_with(&o);
}

/* The scene of a test that opens several named file-database instances on
 * one server: the server's URL, the folder holding the databases and their
 * key. */
typedef struct TestScene {
  const char* url;
  char dir[256];
  unsigned char key[64];
} TestScene;

static inline TestScene* test_scene(void) {
  static TestScene scene;
  return &scene;
}

/* Makes the scene's folder (removed when the program ends) from `prefix`
 * ("morva-groups") and its database key; the URL is set by the caller. */
static inline TestScene* scene_begin(const char* prefix) {
  TestScene* s = test_scene();
  make_temp_dir(s->dir, sizeof s->dir, prefix);
  test_db_key(s->key, 7);
  return s;
}

/* The scene's instance `name` (its own file database in the scene's folder). */
static inline MorvaSdk* open_db(const char* name) {
  TestScene* s = test_scene();
  return open_file_instance(s->url, s->dir, name, s->key);
}

/* A thread body (pthread_create) sealing messages with `session` until a
 * call is refused (last_rc -1) or `rounds` calls are done; `done` counts the
 * calls that succeeded. */
typedef struct SealWorker {
  MorvaEncryptionSession* session;
  int rounds;
  int done;
  int last_rc;
} SealWorker;

static inline void* seal_until_refused(void* arg) {
  SealWorker* w = (SealWorker*)arg;
  for (w->done = 0; w->done < w->rounds; ++w->done) {
    char* out = NULL;
    MorvaError* err = NULL;
    w->last_rc = MorvaEncryptionSession_EncryptMessage(w->session, "racing", &out, &err);
    if (w->last_rc != 0) {
      MorvaError_Free(err);
      break;
    }
    free(out);
  }
  return NULL;
}

/* ------------------------------------------------------------ the server */

/* The fake API server as a child process (support/child_process.h): its
 * standard input open while it runs (closing it stops the server), its base
 * URL read from its first line; killed if the test ends without stopping it. */
typedef struct FakeApi {
  TestChild child;
  char url[128];
} FakeApi;

/* How long a server may take to print its URL, or to end once asked to. */
#define TEST_SERVER_WAIT_MS 60000

/* Starts `program` accepting `app_id`; returns 0 and fills `api`, or -1
 * (nothing is left running then). */
static inline int fake_api_start(const char* program, const char* app_id, FakeApi* api) {
  const char* argv[3];
  char* line = NULL;
  argv[0] = program;
  argv[1] = app_id;
  argv[2] = NULL;
  memset(api, 0, sizeof *api);
  if (test_child_spawn(&api->child, argv, 0) != 0) return -1;
  if (test_child_read_line(&api->child, &line, TEST_SERVER_WAIT_MS) != 1 || strlen(line) >= sizeof api->url) {
    free(line);
    test_child_stop(&api->child, SIGKILL, -1, NULL);
    return -1;
  }
  memcpy(api->url, line, strlen(line) + 1);
  free(line);
  return 0;
}

static inline void fake_api_stop(FakeApi* api) { test_child_stop(&api->child, 0, TEST_SERVER_WAIT_MS, NULL); }

#ifdef MORVA_TEST_API_SERVER
/* Starts the test's server (built with it, accepting TEST_APP_ID); a test
 * that cannot start it ends here. */
static inline void start_test_server(FakeApi* api) {
  if (fake_api_start(MORVA_TEST_API_SERVER, TEST_APP_ID, api) != 0) {
    fprintf(stderr, "cannot start the fake API server\n");
    exit(1);
  }
}
#endif

#endif /* MORVA_C_TEST_H */
