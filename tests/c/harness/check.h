/* Checks shared by the account C tests. */
#ifndef MORVA_TEST_CHECK_H
#define MORVA_TEST_CHECK_H

#include <stdio.h>
#include <string.h>

#include "morva.h"

static int failures = 0;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* A call that must succeed; `call` names the error out-pointer `&e_`. */
#define MUST(call)                                                                            \
  do {                                                                                        \
    MorvaError* e_ = NULL;                                                                    \
    if ((call) != 0) {                                                                        \
      fprintf(stderr, "%s:%d: %s failed: %s %s\n", __FILE__, __LINE__, #call,                 \
              e_ != NULL ? e_->Code : "?", e_ != NULL ? e_->Details : "");                    \
      MorvaError_Free(e_);                                                                    \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

/* A call that must fail with `code`; `call` names the error out-pointer `&e_`. */
#define EXPECT_CODE(call, code)                                                               \
  do {                                                                                        \
    MorvaError* e_ = NULL;                                                                    \
    if ((call) != -1 || e_ == NULL) {                                                         \
      fprintf(stderr, "%s:%d: %s did not fail, want %s\n", __FILE__, __LINE__, #call, code);  \
      ++failures;                                                                             \
    } else {                                                                                  \
      if (strcmp(e_->Code, code) != 0) {                                                      \
        fprintf(stderr, "%s:%d: %s: got %s (%s), want %s\n", __FILE__, __LINE__, #call,       \
                e_->Code, e_->Details, code);                                                 \
        ++failures;                                                                           \
      }                                                                                       \
      MorvaError_Free(e_);                                                                    \
    }                                                                                         \
  } while (0)

/* The end of main: prints the outcome and gives the exit status. */
static inline int finish(void) {
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}

#endif /* MORVA_TEST_CHECK_H */
