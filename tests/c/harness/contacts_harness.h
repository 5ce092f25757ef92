/*
 * C test support (C++ inside): the stateful fake API server with seeded
 * users and a file database holding the identity of the instance under test.
 * Not part of the library; linked into the C tests that need it.
 */
#ifndef MORVA_CONTACTS_HARNESS_H
#define MORVA_CONTACTS_HARNESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts the stateful server with users A (the instance's own user), B (a
 * chain of three blocks: its first device and two more) and C (team
 * disabled), and writes A's identity into a file database in `dir` with the
 * 64-byte `key`. Returns the server's base URL (valid until stop).
 */
const char* contacts_harness_start(const char* dir, const unsigned char* key);
/* The id of user 'A', 'B' or 'C'; an unknown letter gives an unknown user. */
const char* contacts_harness_user(char which);
/* The hash of B's block at `position` (valid until the next call). */
const char* contacts_harness_hash(int position);
/* Requests received so far with this method on paths matching `pattern`. */
size_t contacts_harness_requests(const char* method, const char* pattern);
void contacts_harness_stop(void);

#ifdef __cplusplus
}
#endif

#endif
