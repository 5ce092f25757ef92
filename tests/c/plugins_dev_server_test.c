/* A password backup through morva-dev-server run as a process, as an
 * application developer would: the key-storage server's URL is the line
 * after the API server's. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness/c_test.h"
#include "morva.h"

int main(void) {
  /* The child prints one line for the API server and then one with the key-storage URL; only the
     second line is used. */
  const char* argv[] = {MORVA_DEV_SERVER, "--port", "0", "--vesk-port", "0", NULL};
  TestChild server;
  char* apiLine = NULL;
  char* veskURL = NULL;
  if (test_child_spawn(&server, argv, 0) != 0) {
    perror("cannot start morva-dev-server");
    return 1;
  }
  /* Each line must arrive within TEST_SERVER_WAIT_MS, and both reads must return 1. */
  if (test_child_read_line(&server, &apiLine, TEST_SERVER_WAIT_MS) != 1 ||
      test_child_read_line(&server, &veskURL, TEST_SERVER_WAIT_MS) != 1) {
    fprintf(stderr, "morva-dev-server printed no URLs\n");
    free(apiLine);
    /* The child is killed without a grace period, because without its URLs it cannot be used. */
    test_child_stop(&server, SIGKILL, -1, NULL);
    return 1;
  }
  /* The key-storage URL must be a local HTTP address. */
  CHECK(strncmp(veskURL, "http://127.0.0.1:", 17) == 0);
  /* Guards against both lines naming the same server: the API line must not start with the
     key-storage URL. */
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
  /* With a wrong password no entry is found, so this reports a missing identity rather than a
     decryption error. */
  EXPECT_CODE(MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(p, "dev-user", "other", &back, &backLen, &e_),
              "VESKPASSWORD_CANNOT_FIND_IDENTITY");
  free(id);
  free(back);
  MorvaVeskPasswordPlugin_Free(p);

  free(apiLine);
  free(veskURL);
  /* The server is stopped with SIGTERM and must exit within the wait, which makes a clean shutdown
     part of the test. */
  CHECK(test_child_stop(&server, SIGTERM, TEST_SERVER_WAIT_MS, NULL) == 0);
  return finish();
}
