/*
 * Morva quickstart: the main road of the library, end to end.
 *
 *  1. starts the development server (morva-dev-server, in memory, on a free
 *     loopback port);
 *  2. opens two instances, one per user, and creates an account in each;
 *  3. Alice creates an encryption session for herself and Bob, seals a
 *     message and a file with it;
 *  4. Bob retrieves the session from the message alone and opens both;
 *  5. Alice backs her identity up with a password on the key-storage server
 *     and gets it back on a new machine, where the message opens again.
 *
 * Usage: example_quickstart [path of morva-dev-server]
 * Exit status 0 when every step worked, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "morva.h"

#ifndef MORVA_DEV_SERVER
#define MORVA_DEV_SERVER "morva-dev-server"
#endif

/* A sign-up JWT: the development server accepts any well-formed one. */
static const char* kSignupJWT = "eyJhbGciOiJIUzI1NiJ9.eyJhcHAiOiJxdWlja3N0YXJ0In0.c2lnbmF0dXJl";

/* Prints and releases the error record of a failed call; returns 0. */
static int failed(const char* what, MorvaError* err) {
  fprintf(stderr, "FAILED: %s: %s (%s) %s\n", what, err ? err->Code : "?", err ? err->Description : "",
          err ? err->Details : "");
  MorvaError_Free(err);
  return 0;
}

/* ------------------------------------------------------ development server */

typedef struct DevServer {
  pid_t pid;
  char url[256];
  char app_id[64];
  char vesk_url[256]; /* the key-storage server, on the second line */
} DevServer;

/* Starts the server; its first output line is "<base URL> <app id>", its
 * second the key-storage server's URL. */
static int dev_server_start(const char* program, DevServer* s) {
  int out[2];
  char line[512];
  FILE* f;
  memset(s, 0, sizeof *s);
  if (pipe(out) != 0) return 0;
  s->pid = fork();
  if (s->pid < 0) return 0;
  if (s->pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(program, program, "--port", "0", (char*)NULL);
    fprintf(stderr, "cannot run %s\n", program);
    _exit(127);
  }
  close(out[1]);
  f = fdopen(out[0], "r");
  if (f == NULL || fgets(line, sizeof line, f) == NULL || sscanf(line, "%255s %63s", s->url, s->app_id) != 2 ||
      fgets(line, sizeof line, f) == NULL || sscanf(line, "%255s", s->vesk_url) != 1) {
    if (f != NULL) fclose(f);
    return 0;
  }
  fclose(f);
  return 1;
}

static void dev_server_stop(DevServer* s) {
  int status = 0;
  if (s->pid <= 0) return;
  kill(s->pid, SIGTERM);
  waitpid(s->pid, &status, 0);
  s->pid = 0;
}

/* ------------------------------------------------------------------- users */

/* Opens an instance on the server and creates its user; returns the instance
 * and writes the user id. */
static MorvaSdk* open_user(const DevServer* server, const char* name, char* user_id, size_t size) {
  MorvaInitializeOptions options;
  MorvaSdk* sdk = NULL;
  MorvaAccountInfo* info = NULL;
  MorvaError* err = NULL;
  memset(&options, 0, sizeof options);
  options.ApiURL = (char*)server->url;
  options.AppId = (char*)server->app_id;
  options.KeySize = 2048;                   /* 0 (4096 bits) in production */
  options.DatabasePath = NULL;              /* memory database; a directory and a 64-byte key for files */
  options.EncryptionSessionCacheTTL = 3600 * 1000LL;
  options.LogLevel = 7;                     /* quiet */
  options.InstanceName = (char*)name;
  options.Platform = "c-quickstart";
  if (MorvaSdk_Initialize(&options, &sdk, &err) != 0) {
    failed("MorvaSdk_Initialize", err);
    return NULL;
  }
  if (MorvaSdk_CreateAccount(sdk, name, "laptop", kSignupJWT, 0, NULL, NULL, &info, &err) != 0) {
    failed("MorvaSdk_CreateAccount", err);
    MorvaSdk_Close(sdk, &err);
    return NULL;
  }
  snprintf(user_id, size, "%s", info->UserId);
  printf("   %s: user %s, device %s\n", name, info->UserId, info->DeviceId);
  MorvaAccountInfo_Free(info);
  return sdk;
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  fputs(text, f);
  return fclose(f) == 0;
}

static int read_file(const char* path, char* out, size_t size) {
  size_t n;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  n = fread(out, 1, size - 1, f);
  out[n] = '\0';
  fclose(f);
  return 1;
}

/* ------------------------------------------------------------------ backup */

/* Alice saves her exported identity under a password; a new machine gets it
 * back with a fresh plugin, imports it into a fresh instance and opens the
 * message sealed before. */
static int backup_and_restore(const DevServer* server, MorvaSdk* alice, const char* alice_id, const char* sealed,
                              const char* secret) {
  MorvaVeskPasswordPluginInitializeOptions options;
  MorvaVeskPasswordPlugin* plugin = NULL;
  MorvaInitializeOptions sdk_options;
  MorvaSdk* laptop = NULL;
  MorvaEncryptionSession* session = NULL;
  MorvaError* err = NULL;
  unsigned char* identity = NULL;
  unsigned char* restored = NULL;
  int identity_len = 0, restored_len = 0, ok = 0;
  char* vesk_id = NULL;
  char* opened = NULL;
  const char* password = "correct horse battery staple";

  memset(&options, 0, sizeof options);
  options.VeskURL = (char*)server->vesk_url;
  options.AppId = (char*)server->app_id;
  options.LogLevel = 7;
  options.Platform = "c-quickstart";
  if (MorvaSdk_ExportIdentity(alice, &identity, &identity_len, &err) != 0) return failed("MorvaSdk_ExportIdentity", err);
  MorvaVeskPasswordPlugin_Initialize(&options, &plugin, &err); /* cannot fail */
  if (MorvaVeskPasswordPlugin_SaveIdentityFromPassword(plugin, alice_id, password, identity, identity_len, &vesk_id,
                                                       &err) != 0) {
    failed("MorvaVeskPasswordPlugin_SaveIdentityFromPassword", err);
    goto done;
  }
  printf("   saved: entry %s (%d bytes of identity)\n", vesk_id, identity_len);
  MorvaVeskPasswordPlugin_Free(plugin);

  /* The new machine. */
  MorvaVeskPasswordPlugin_Initialize(&options, &plugin, &err);
  if (MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(plugin, alice_id, password, &restored, &restored_len,
                                                           &err) != 0) {
    failed("MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword", err);
    goto done;
  }
  memset(&sdk_options, 0, sizeof sdk_options);
  sdk_options.ApiURL = (char*)server->url;
  sdk_options.AppId = (char*)server->app_id;
  sdk_options.LogLevel = 7;
  sdk_options.InstanceName = "Alice's new laptop";
  sdk_options.Platform = "c-quickstart";
  if (MorvaSdk_Initialize(&sdk_options, &laptop, &err) != 0) {
    failed("MorvaSdk_Initialize", err);
    goto done;
  }
  if (MorvaSdk_ImportIdentity(laptop, restored, restored_len, &err) != 0) {
    failed("MorvaSdk_ImportIdentity", err);
    goto done;
  }
  if (MorvaSdk_RetrieveEncryptionSessionFromMessage(laptop, sealed, 0, 0, 0, &session, &err) != 0) {
    failed("MorvaSdk_RetrieveEncryptionSessionFromMessage", err);
    goto done;
  }
  if (MorvaEncryptionSession_DecryptMessage(session, sealed, &opened, &err) != 0) {
    failed("MorvaEncryptionSession_DecryptMessage", err);
    goto done;
  }
  printf("   restored on a new machine, message: \"%s\"\n", opened);
  ok = strcmp(opened, secret) == 0;
  if (!ok) fprintf(stderr, "FAILED: the message opened after the restore differs\n");

done:
  free(opened);
  free(vesk_id);
  free(identity);
  free(restored);
  MorvaEncryptionSession_Free(session);
  if (laptop != NULL && MorvaSdk_Close(laptop, &err) != 0) ok = failed("MorvaSdk_Close", err);
  MorvaVeskPasswordPlugin_Free(plugin);
  return ok;
}

/* ----------------------------------------------------------------- the road */

static int run(const DevServer* server, const char* dir) {
  char alice_id[64] = "", bob_id[64] = "";
  char clear_path[512] = "", moved_path[512] = "", content[256];
  MorvaSdk* alice = NULL;
  MorvaSdk* bob = NULL;
  MorvaRecipientsWithRightsArray* recipients = NULL;
  MorvaEncryptionSession* session = NULL;
  MorvaEncryptionSession* bobs = NULL;
  MorvaEncryptionSessionRetrievalDetails* details = NULL;
  MorvaError* err = NULL;
  char* session_id = NULL;
  char* sealed = NULL;
  char* sealed_path = NULL;
  char* opened = NULL;
  char* opened_path = NULL;
  int ok = 0;
  const char* secret = "Meet at noon. -- Alice";

  printf("2. two users, each in an instance of their own\n");
  alice = open_user(server, "Alice", alice_id, sizeof alice_id);
  bob = alice ? open_user(server, "Bob", bob_id, sizeof bob_id) : NULL;
  if (bob == NULL) goto done;

  printf("3. Alice creates a session for Alice and Bob, seals a message and a file\n");
  recipients = MorvaRecipientsWithRightsArray_New();
  MorvaRecipientsWithRightsArray_AddWithDefaultRights(recipients, alice_id);
  MorvaRecipientsWithRightsArray_Add(recipients, bob_id, 1, 0, 0); /* Bob may read, not forward nor revoke */
  if (MorvaSdk_CreateEncryptionSession(alice, recipients, "quickstart", 1, &session, &err) != 0) {
    failed("MorvaSdk_CreateEncryptionSession", err);
    goto done;
  }
  session_id = MorvaEncryptionSession_Id(session);
  printf("   session %s\n", session_id);
  if (MorvaEncryptionSession_EncryptMessage(session, secret, &sealed, &err) != 0) {
    failed("MorvaEncryptionSession_EncryptMessage", err);
    goto done;
  }
  printf("   sealed message: %.60s... (%zu bytes)\n", sealed, strlen(sealed));
  snprintf(clear_path, sizeof clear_path, "%s/plan.txt", dir);
  if (!write_file(clear_path, "The plan: fly to Lisbon on Friday.\n")) {
    fprintf(stderr, "FAILED: cannot write %s\n", clear_path);
    goto done;
  }
  if (MorvaEncryptionSession_EncryptFileFromPath(session, clear_path, &sealed_path, &err) != 0) {
    failed("MorvaEncryptionSession_EncryptFileFromPath", err);
    goto done;
  }
  printf("   sealed file: %s\n", sealed_path);
  /* The sealed file travels to Bob: moved into a folder of his. */
  snprintf(moved_path, sizeof moved_path, "%s/bob", dir);
  if (mkdir(moved_path, 0700) != 0) {
    fprintf(stderr, "FAILED: cannot make %s\n", moved_path);
    goto done;
  }
  snprintf(moved_path, sizeof moved_path, "%s/bob/plan.txt.morva", dir);
  if (rename(sealed_path, moved_path) != 0) {
    fprintf(stderr, "FAILED: cannot move %s\n", sealed_path);
    goto done;
  }

  printf("4. Bob retrieves the session from the message alone and opens both\n");
  if (MorvaSdk_RetrieveEncryptionSessionFromMessage(bob, sealed, 1, 0, 0, &bobs, &err) != 0) {
    failed("MorvaSdk_RetrieveEncryptionSessionFromMessage", err);
    goto done;
  }
  details = MorvaEncryptionSession_RetrievalDetails(bobs);
  printf("   retrieved: flow %d (%s), from cache %d\n", details ? (int)details->Flow : -1,
         details && details->Flow == MORVA_RETRIEVAL_FLOW_DIRECT ? "wrapped for Bob's device" : "?",
         details ? details->FromCache : -1);
  if (MorvaEncryptionSession_DecryptMessage(bobs, sealed, &opened, &err) != 0) {
    failed("MorvaEncryptionSession_DecryptMessage", err);
    goto done;
  }
  printf("   message: \"%s\"\n", opened);
  if (strcmp(opened, secret) != 0) {
    fprintf(stderr, "FAILED: the opened message differs\n");
    goto done;
  }
  if (MorvaEncryptionSession_DecryptFileFromPath(bobs, moved_path, &opened_path, &err) != 0) {
    failed("MorvaEncryptionSession_DecryptFileFromPath", err);
    goto done;
  }
  if (!read_file(opened_path, content, sizeof content) ||
      strcmp(content, "The plan: fly to Lisbon on Friday.\n") != 0) {
    fprintf(stderr, "FAILED: the opened file differs\n");
    goto done;
  }
  printf("   file: %s: %s", opened_path, content);

  printf("5. Alice backs her identity up with a password and restores it on a new machine\n");
  ok = backup_and_restore(server, alice, alice_id, sealed, secret);

done:
  if (opened_path != NULL) remove(opened_path);
  remove(moved_path);
  remove(clear_path);
  snprintf(moved_path, sizeof moved_path, "%s/bob", dir);
  rmdir(moved_path);
  free(opened_path);
  free(opened);
  free(sealed_path);
  free(sealed);
  free(session_id);
  MorvaEncryptionSessionRetrievalDetails_Free(details);
  MorvaEncryptionSession_Free(bobs);
  MorvaEncryptionSession_Free(session);
  MorvaRecipientsWithRightsArray_Free(recipients);
  if (bob != NULL && MorvaSdk_Close(bob, &err) != 0) ok = failed("MorvaSdk_Close", err);
  if (alice != NULL && MorvaSdk_Close(alice, &err) != 0) ok = failed("MorvaSdk_Close", err);
  return ok;
}

int main(int argc, char** argv) {
  DevServer server;
  char dir[] = "/tmp/morva-quickstart-XXXXXX";
  char* version = MorvaSdk_Version();
  int ok;
  printf("Morva %s quickstart\n", version != NULL ? version : "?");
  free(version);

  printf("1. development server\n");
  if (!dev_server_start(argc > 1 ? argv[1] : MORVA_DEV_SERVER, &server)) {
    fprintf(stderr, "FAILED: cannot start the development server\n");
    dev_server_stop(&server);
    return 1;
  }
  printf("   %s (app id %s)\n", server.url, server.app_id);
  if (mkdtemp(dir) == NULL) {
    fprintf(stderr, "FAILED: cannot make a temporary folder\n");
    dev_server_stop(&server);
    return 1;
  }
  ok = run(&server, dir);
  rmdir(dir);
  dev_server_stop(&server);
  printf(ok ? "quickstart: all steps passed\n" : "quickstart: FAILED\n");
  return ok ? 0 : 1;
}
