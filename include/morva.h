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

/* ------------------------------------------------------------------ instance */

/* An SDK instance. Opened by MorvaSdk_Initialize, ended by MorvaSdk_Close. */
typedef struct MorvaSdk MorvaSdk;

/*
 * Options of MorvaSdk_Initialize, filled by the caller and only read by the
 * library (which copies what it needs; the caller keeps ownership of every
 * pointer in it).
 */
typedef struct MorvaInitializeOptions {
  char* ApiURL;                            /* base URL of the Tovan API server */
  char* AppId;                             /* application id, a lower-case UUID */
  int KeySize;                             /* RSA key size: 1024, 2048 or 4096; 0 means 4096 */
  char* DatabasePath;                      /* directory of the file database; NULL or "" for memory */
  unsigned char* DatabaseEncryptionKey;    /* the 64-byte database key (file database only) */
  int DatabaseEncryptionKeyLen;            /* must be 64 when DatabasePath is given */
  long long EncryptionSessionCacheTTL;     /* milliseconds; 0 disables the cache, negative never expires */
  signed char LogLevel;                    /* -1 trace, 0 debug, 1 info, 2 warn, 3 error, 4 fatal, 5 panic,
                                              6 no level, 7 disabled */
  int LogNoColor;                          /* non-zero turns colours off */
  char* InstanceName;                      /* added to every log line as "instance" when not empty */
  char* Platform;                          /* name of the calling platform; required */
} MorvaInitializeOptions;

/*
 * Opens an instance. `options` must not be NULL. On success writes the new
 * handle to *result; the handle stays valid until a successful MorvaSdk_Close.
 * Logs go to standard output.
 * Errors: "C_FILE_DB_INVALID_KEY_LENGTH", "C_FILE_DB_REQUIRES_ENC_KEY",
 * "INVALID_APP_ID", "INVALID_KEY_SIZE", "SDK_PLATFORM_REQUIRED",
 * "DATABASE_LOCKED" (the directory is in use by another instance), file-system
 * and store-decryption errors.
 */
int MorvaSdk_Initialize(const MorvaInitializeOptions* options, MorvaSdk** result, MorvaError** err);

/*
 * Closes an instance and releases its handle: after success the handle must
 * not be used again. Closing releases the file database's lock. When the
 * database cannot be closed, -1 is returned and the instance stays open and
 * its handle valid.
 */
int MorvaSdk_Close(MorvaSdk* sdk, MorvaError** err);

/* --------------------------------------------------------- encryption sessions */

/*
 * An encryption session: one symmetric key known to the server under a session
 * id. Handed out by the session exports below and by
 * MorvaEncryptionSessionArray_Get; valid until MorvaEncryptionSession_Free.
 * A session never changes once built: every MorvaEncryptionSession_ call may
 * run on one handle from several threads at once. A session keeps the
 * instance it came from alive (its memory, not its openness): closing or
 * dropping the instance while a session is in use never frees memory under
 * it, and sealing and opening keep working after the instance is closed.
 */
typedef struct MorvaEncryptionSession MorvaEncryptionSession;

/* How a session's key was obtained. */
typedef enum MorvaEncryptionSessionRetrievalFlow {
  MORVA_RETRIEVAL_FLOW_CREATED = 0,        /* created by this instance */
  MORVA_RETRIEVAL_FLOW_DIRECT = 1,         /* wrapped for the current device */
  MORVA_RETRIEVAL_FLOW_VIA_GROUP = 2,      /* through a group the user belongs to */
  MORVA_RETRIEVAL_FLOW_VIA_PROXY = 3,      /* through a proxy session */
  MORVA_RETRIEVAL_FLOW_VIA_TMR_ACCESS = 6  /* through a two-man-rule access */
} MorvaEncryptionSessionRetrievalFlow;

/* Retrieval details of a session. Owned by the caller:
 * MorvaEncryptionSessionRetrievalDetails_Free. */
typedef struct MorvaEncryptionSessionRetrievalDetails {
  MorvaEncryptionSessionRetrievalFlow Flow;
  char* GroupId;        /* the group (flow 2), else NULL */
  char* ProxySessionId; /* the proxy session (flow 3), else NULL */
  int FromCache;        /* 1 when the key was served from the session cache */
} MorvaEncryptionSessionRetrievalDetails;

/* Releases GroupId, ProxySessionId (when not NULL), then the record. NULL does nothing. */
void MorvaEncryptionSessionRetrievalDetails_Free(MorvaEncryptionSessionRetrievalDetails* details);

/* A decrypted file. Owned by the caller: MorvaClearFile_Free. */
typedef struct MorvaClearFile {
  char* Filename;             /* the file name carried by the encrypted file */
  char* SessionId;            /* the session the file was encrypted with */
  unsigned char* FileContent; /* the clear bytes (never NULL) */
  int FileContentLen;
} MorvaClearFile;

/* Releases Filename, SessionId, FileContent, then the record. NULL does nothing. */
void MorvaClearFile_Free(MorvaClearFile* file);

/*
 * Lists. Each list is an object with its own handle, valid from _New (or the
 * export that hands it out) until its _Free; _Free of NULL does nothing. A
 * NULL list passed to an export is an empty list. Add and Get may run on one
 * list from several threads (each list has its own lock). A Get out of range
 * returns NULL (writes NULL and -1 for the recipient list) and changes nothing.
 */
typedef struct MorvaStringArray MorvaStringArray;
MorvaStringArray* MorvaStringArray_New(void);
/* Appends a copy of `text` (NULL appends ""). */
void MorvaStringArray_Add(MorvaStringArray* list, const char* text);
/* A new copy of the element, owned by the caller: free(). */
char* MorvaStringArray_Get(MorvaStringArray* list, int index);
int MorvaStringArray_Size(MorvaStringArray* list);
void MorvaStringArray_Free(MorvaStringArray* list);

/* Recipients of a new session: user or group ids, each with rights (read,
 * forward, revoke; a right is granted only when it is exactly 1) or with the
 * server's default rights. */
typedef struct MorvaRecipientsWithRightsArray MorvaRecipientsWithRightsArray;
MorvaRecipientsWithRightsArray* MorvaRecipientsWithRightsArray_New(void);
void MorvaRecipientsWithRightsArray_Add(MorvaRecipientsWithRightsArray* list, const char* id, int read, int forward,
                                        int revoke);
void MorvaRecipientsWithRightsArray_AddWithDefaultRights(MorvaRecipientsWithRightsArray* list, const char* id);
/* Writes a new copy of the id (free()) and the three rights as 1 or 0, or
 * -1, -1, -1 for default rights. */
void MorvaRecipientsWithRightsArray_Get(MorvaRecipientsWithRightsArray* list, int index, char** id, int* read,
                                        int* forward, int* revoke);
int MorvaRecipientsWithRightsArray_Size(MorvaRecipientsWithRightsArray* list);
void MorvaRecipientsWithRightsArray_Free(MorvaRecipientsWithRightsArray* list);

/* A list of sessions. The list keeps its sessions alive. */
typedef struct MorvaEncryptionSessionArray MorvaEncryptionSessionArray;
MorvaEncryptionSessionArray* MorvaEncryptionSessionArray_New(void);
/* Appends the session itself (not a copy); its own handle stays as it was. */
void MorvaEncryptionSessionArray_Add(MorvaEncryptionSessionArray* list, MorvaEncryptionSession* session);
/* The element's session handle, registered: the same handle at every call,
 * released once with MorvaEncryptionSession_Free (the list keeps its element). */
MorvaEncryptionSession* MorvaEncryptionSessionArray_Get(MorvaEncryptionSessionArray* list, int index);
int MorvaEncryptionSessionArray_Size(MorvaEncryptionSessionArray* list);
/* Releases the list; sessions got from it stay valid until their own _Free. */
void MorvaEncryptionSessionArray_Free(MorvaEncryptionSessionArray* list);

/* A new copy of the session id, owned by the caller: free(). NULL for a
 * released handle. */
char* MorvaEncryptionSession_Id(MorvaEncryptionSession* session);
/* New retrieval details (MorvaEncryptionSessionRetrievalDetails_Free). NULL for
 * a released handle. */
MorvaEncryptionSessionRetrievalDetails* MorvaEncryptionSession_RetrievalDetails(MorvaEncryptionSession* session);
/* Releases the handle. A session still held by a list lives on there. NULL or
 * an already released handle does nothing. Safe while another thread is
 * using the session: that call keeps it alive until it returns. */
void MorvaEncryptionSession_Free(MorvaEncryptionSession* session);

/* Seals a text into a message envelope ({"data", "sessionId"}); *encrypted is
 * the caller's (free()). Takes no lock and sends no request. */
int MorvaEncryptionSession_EncryptMessage(MorvaEncryptionSession* session, const char* clear, char** encrypted,
                                          MorvaError** err);
/* Opens a message envelope of this session. Errors:
 * "DECRYPT_MESSAGE_INVALID_SESSION_ID" (another session's message),
 * "DECRYPT_MESSAGE_CANNOT_UNMARSHAL", "SYMKEY_DECRYPT_MAC_MISMATCH" (tampered). */
int MorvaEncryptionSession_DecryptMessage(MorvaEncryptionSession* session, const char* encrypted, char** clear,
                                          MorvaError** err);
/* Encrypts file content held in memory; *encrypted (free()) and its length. */
int MorvaEncryptionSession_EncryptFile(MorvaEncryptionSession* session, const unsigned char* content, int contentLen,
                                       const char* filename, unsigned char** encrypted, int* encryptedLen,
                                       MorvaError** err);
/* Decrypts an encrypted file held in memory; the MAC is checked before
 * anything is decrypted. Errors: "DECRYPT_UNEXPECTED_SESSION_ID" (another
 * session's file), "SYMKEY_DECRYPT_MAC_MISMATCH" (tampered), header errors. */
int MorvaEncryptionSession_DecryptFile(MorvaEncryptionSession* session, const unsigned char* encrypted,
                                       int encryptedLen, MorvaClearFile** result, MorvaError** err);
/* Encrypts the file at `clearPath` into a new file beside it ("<name>.morva",
 * numbered when taken; never overwrites); *encryptedPath (free()). */
int MorvaEncryptionSession_EncryptFileFromPath(MorvaEncryptionSession* session, const char* clearPath,
                                               char** encryptedPath, MorvaError** err);
/* Decrypts the file at `encryptedPath` into a new file in the same directory
 * named after the stored name (numbered when taken); the file reaches that
 * name only after the MAC matched. *clearPath (free()). */
int MorvaEncryptionSession_DecryptFileFromPath(MorvaEncryptionSession* session, const char* encryptedPath,
                                               char** clearPath, MorvaError** err);
/* The session as a text (base64 of a BSON document). It holds the key: keep
 * it as secret as the data. *serialized (free()). */
int MorvaEncryptionSession_Serialize(MorvaEncryptionSession* session, char** serialized, MorvaError** err);

/* A session from its serialised text, attached to `sdk` (no request, no
 * cache). Errors: base64 and BSON decoding errors, "INVALID_UUID" when the
 * id is not a canonical UUID. */
int MorvaSdk_DeserializeEncryptionSession(MorvaSdk* sdk, const char* serialized, MorvaEncryptionSession** result,
                                          MorvaError** err);

/* The session id carried by an encrypted file (on disk or in memory) or a
 * message envelope (empty when the envelope has none); *sessionId (free()).
 * No instance needed; safe from any thread. */
int MorvaUtils_ParseSessionIdFromFile(const char* path, char** sessionId, MorvaError** err);
int MorvaUtils_ParseSessionIdFromBytes(const unsigned char* data, int dataLen, char** sessionId, MorvaError** err);
int MorvaUtils_ParseSessionIdFromMessage(const char* message, char** sessionId, MorvaError** err);
/* ---- end of encryption sessions */

/* ------------------------------------------------------------------ contacts: chain hashes */

/*
 * The hash of one block of a user's signature chain. Returned by
 * MorvaSdk_GetSigchainHash; owned by the caller, released with
 * MorvaGetSigchainResponse_Free (which frees Hash, then the record).
 */
typedef struct MorvaGetSigchainResponse {
  char* Hash;   /* the block's hash; never NULL */
  int Position; /* the block's position in the chain */
} MorvaGetSigchainResponse;

/* Releases the record and its Hash. NULL does nothing. */
void MorvaGetSigchainResponse_Free(MorvaGetSigchainResponse* response);

/*
 * Whether a hash occurs in a user's chain. Returned by
 * MorvaSdk_CheckSigchainHash; owned by the caller, released with free()
 * (it holds no pointer).
 */
typedef struct MorvaCheckSigchainResponse {
  int Found;        /* 1 when the hash was found, else 0 */
  int Position;     /* where it was found; 0 when not found */
  int LastPosition; /* position of the chain's last block (its length minus 1) */
} MorvaCheckSigchainResponse;

/*
 * Refreshes the user's contact (fetching and validating what is new of its
 * chain) and writes the hash of the block at `position` to *result; a
 * negative position means the last block. `sdk` must be an open instance;
 * may run concurrently with other calls on the same instance (calls about
 * the same user wait for each other).
 * Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT", "INVALID_UUID",
 * "CONTACTS_CONTACT_REMOVED" (the user's team is disabled),
 * "CONTACTS_SIGCHAIN_OUT_OF_RANGE" (position at or past the chain's length),
 * chain validation errors ("INVALID_SIGCHAIN_TRANSACTION_*", "SIGCHAIN_*")
 * and server errors (an unknown user is the server's 404).
 */
int MorvaSdk_GetSigchainHash(MorvaSdk* sdk, const char* userId, int position, MorvaGetSigchainResponse** result,
                             MorvaError** err);

/*
 * Refreshes the user's contact and tells whether `expectedHash` is the hash
 * of the block at `position` (negative: of any block; the first match
 * wins). Hashes are compared as exact texts. On success *result receives a
 * new record that the caller releases with free(). Same errors and
 * concurrency as MorvaSdk_GetSigchainHash.
 */
int MorvaSdk_CheckSigchainHash(MorvaSdk* sdk, const char* userId, const char* expectedHash, int position,
                               MorvaCheckSigchainResponse** result, MorvaError** err);

#ifdef __cplusplus
}
#endif

#endif /* MORVA_H */
