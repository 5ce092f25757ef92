/* Morva quickstart: the version text, and how an error record is read. */
#include <stdio.h>
#include <stdlib.h>

#include "morva.h"

/* Prints and releases an error record returned by a failed call. */
static void report_error(const char* what, MorvaError* err) {
  if (err == NULL) return;
  fprintf(stderr, "%s failed: status=%d code=%s id=%s\n  description: %s\n  details: %s\n", what, err->Status,
          err->Code, err->Id, err->Description, err->Details);
  MorvaError_Free(err);
}

int main(void) {
  char* version = MorvaSdk_Version();
  if (version == NULL) return 1;
  printf("Morva version %s\n", version);
  free(version);

  report_error("nothing", NULL); /* a NULL record is accepted everywhere */
  return 0;
}
