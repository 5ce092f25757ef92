/*
 * C test support for the backup plugins (C++ inside): the fake key-storage
 * server in this process, its challenges, journal and fault hooks. Not part
 * of the library; linked into the C tests that need it.
 */
#ifndef MORVA_VESK_HARNESS_H
#define MORVA_VESK_HARNESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the server; returns its base URL (valid until stop), NULL on failure. */
const char* vesk_harness_start(void);
/* Opens a two-man-rule session for the factor (a challenge is sent to it
 * unless `trusted`); returns its id (free()). */
char* vesk_harness_open_session(const char* appId, const char* factorType, const char* factorValue, int trusted);
/* The last challenge sent to the factor value, "" when none (free()). */
char* vesk_harness_last_challenge(const char* factorValue);
/* The last factor token handed out, "" when none (free()). */
char* vesk_harness_last_factor_token(void);
/* Requests received so far on exactly this path. */
size_t vesk_harness_requests(const char* path);
/* A text member of the body of the last request on `path`, "" when none (free()). */
char* vesk_harness_last_member(const char* path, const char* member);
/* A header of the last request on `path`, "" when none (free()). */
char* vesk_harness_last_header(const char* path, const char* header);
/* Ends every two-man-rule session. */
void vesk_harness_expire_sessions(void);
/* Replaces every stored text. */
void vesk_harness_overwrite_texts(const char* dataB64);
/* The next request on `path` gets this answer. */
void vesk_harness_queue(const char* path, int status, const char* body);
void vesk_harness_stop(void);

#ifdef __cplusplus
}
#endif

#endif
