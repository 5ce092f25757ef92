/* The C interface from C99: the version text and the error record's release. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "morva.h"

int main(void) {
  char* a = MorvaSdk_Version();
  char* b = MorvaSdk_Version();
  if (a == NULL || b == NULL || strcmp(a, "0.10.0-beta.1") != 0 || strcmp(b, a) != 0 || a == b) {
    fprintf(stderr, "unexpected version text\n");
    return 1;
  }
  free(a);
  free(b);
  MorvaError_Free(NULL);
  printf("ok\n");
  return 0;
}
