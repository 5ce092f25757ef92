/*
 * Morva: end-to-end encryption client library, C interface.
 *
 * Conventions shared by every function:
 * - A fallible function returns 0 on success and -1 on failure. Its last
 *   parameter is `MorvaError** err`: on failure it receives a new error record
 *   that the caller owns and releases with MorvaError_Free; on success it is
 *   left untouched and no result is written before success.
 * - Text arguments are NUL-terminated UTF-8; NULL reads as the empty text. The
 *   library copies what it is given and keeps no pointer to it.
 * - Every text, buffer or record returned is allocated with malloc and owned by
 *   the caller: free() for texts and buffers, the record's _Free for records.
 * - Handles are opaque: each object type has its own struct type, so passing a
 *   handle of the wrong kind does not compile.
 */
#ifndef MORVA_H
#define MORVA_H

#ifdef __cplusplus
extern "C" {
#endif

/* The C error record. Every string is non-NULL (possibly empty). */
typedef struct MorvaError {
  int Status;        /* HTTP status of a server error, else 0 */
  char* Code;        /* error code */
  char* Id;          /* error id ("ZEPHKIT_" + code for the library's own errors) */
  char* Description; /* description */
  char* Details;     /* details */
  char* Raw;         /* raw server answer of a server error */
  char* Stack;       /* error text and call trace, one frame per line */
} MorvaError;

/* Releases an error record and its strings. NULL does nothing. */
void MorvaError_Free(MorvaError* err);

/* Returns the version text ("0.10.0-beta.1"). Owned by the caller: free(). */
char* MorvaSdk_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVA_H */
