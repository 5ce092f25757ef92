/*
 * C tests that need the fake API server start it as a child process (the
 * program whose path CTest passes as the test's first argument) and stop it
 * at the end. POSIX only.
 */
#ifndef MORVA_TEST_FAKE_API_H
#define MORVA_TEST_FAKE_API_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

typedef struct FakeApi {
  pid_t pid;
  int to_child; /* the child's standard input: closing it stops the server */
  char url[128];
} FakeApi;

/* Starts the server program accepting `app_id`; returns 0 and fills `api`, or -1. */
static int fake_api_start(const char* program, const char* app_id, FakeApi* api) {
  int in_pipe[2];
  int out_pipe[2];
  FILE* out;
  size_t n;
  memset(api, 0, sizeof *api);
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return -1;
  api->pid = fork();
  if (api->pid < 0) return -1;
  if (api->pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    execl(program, program, app_id, (char*)NULL);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  api->to_child = in_pipe[1];
  out = fdopen(out_pipe[0], "r");
  if (out == NULL || fgets(api->url, sizeof api->url, out) == NULL) {
    if (out != NULL) fclose(out);
    return -1;
  }
  fclose(out);
  n = strlen(api->url);
  while (n > 0 && (api->url[n - 1] == '\n' || api->url[n - 1] == '\r')) api->url[--n] = '\0';
  return 0;
}

static void fake_api_stop(FakeApi* api) {
  int status = 0;
  if (api->pid <= 0) return;
  close(api->to_child);
  waitpid(api->pid, &status, 0);
  api->pid = 0;
}

#endif /* MORVA_TEST_FAKE_API_H */
