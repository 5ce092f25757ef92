/* A program built against an installed Morva, as an application would build
 * it: through pkg-config or through CMake's find_package. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <morva.h>

int main(void) {
  char* version = MorvaSdk_Version();
  int ok = version != NULL && strcmp(version, "0.10.0-beta.1") == 0;
  printf("morva %s\n", version != NULL ? version : "(none)");
  free(version);
  MorvaError_Free(NULL);
  return ok ? 0 : 1;
}
