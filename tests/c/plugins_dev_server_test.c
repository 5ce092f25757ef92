/* A password backup through morva-dev-server run as a process, as an
 * application developer would: the key-storage server's URL is the line
 * after the API server's. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "morva.h"

static void chomp(char* line) {
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
}

int main(void) {
  int out[2];
  char apiLine[256];
  char veskURL[256];
  if (pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(MORVA_DEV_SERVER, MORVA_DEV_SERVER, "--port", "0", "--vesk-port", "0", (char*)NULL);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  if (f == NULL || fgets(apiLine, sizeof apiLine, f) == NULL || fgets(veskURL, sizeof veskURL, f) == NULL) {
    fprintf(stderr, "morva-dev-server printed no URLs\n");
    kill(pid, SIGTERM);
    return 1;
  }
  chomp(veskURL);
  CHECK(strncmp(veskURL, "http://127.0.0.1:", 17) == 0);
  CHECK(strncmp(apiLine, veskURL, strlen(veskURL)) != 0);

  MorvaVeskPasswordPluginInitializeOptions o;
  memset(&o, 0, sizeof o);
  o.VeskURL = veskURL;
  o.AppId = (char*)TEST_APP_ID;
  o.LogLevel = 7;
  o.Platform = (char*)"c-test";
  MorvaVeskPasswordPlugin* p = NULL;
  MUST(MorvaVeskPasswordPlugin_Initialize(&o, &p, &e_));
  static const unsigned char identity[] = "identity bytes";
  char* id = NULL;
  unsigned char* back = NULL;
  int backLen = 0;
  MUST(MorvaVeskPasswordPlugin_SaveIdentityFromPassword(p, "dev-user", "dev password", identity, sizeof identity, &id,
                                                        &e_));
  MUST(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "dev-user", "dev password", &back, &backLen, &e_));
  CHECK(backLen == (int)sizeof identity && back != NULL && memcmp(back, identity, sizeof identity) == 0);
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "dev-user", "other", &back, &backLen, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  free(id);
  free(back);
  MorvaVeskPasswordPlugin_Free(p);

  int status = 0;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  fclose(f);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return finish();
}
