/*
 * C test support for the sharing tests (C++ inside): the stateful fake API
 * server with four seeded users, A to D, each with one device whose identity
 * is written into its own file database. Not part of the library; linked
 * into the C tests that need it.
 */
#ifndef MORVA_SHARING_HARNESS_H
#define MORVA_SHARING_HARNESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts the server, seeds users A, B, C and D and writes each one's identity
 * into a file database in `<dir>/<letter>` with the 64-byte `key`. Returns
 * the server's base URL (valid until stop), NULL on failure.
 */
const char* sharing_harness_start(const char* dir, const unsigned char* key);
/* The user id of 'A' to 'D' (valid until stop). */
const char* sharing_harness_user(char which);
/* A new two-man-rule token for the factor, signed by the server (free()). */
char* sharing_harness_factor_jwt(const char* factorType, const char* factorValue);
/* The same, valid for `lifetimeSeconds` (negative: already expired). */
char* sharing_harness_factor_jwt_for(const char* factorType, const char* factorValue, long long lifetimeSeconds);
/* Requests received so far with this method ("*": any) on paths matching
 * the RE2 `pattern`. */
size_t sharing_harness_requests(const char* method, const char* pattern);
void sharing_harness_stop(void);

#ifdef __cplusplus
}
#endif

#endif
