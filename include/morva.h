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
 *   handle of the wrong kind does not compile. The library looks every handle
 *   up in its registry and never dereferences one it does not hold: with a
 *   handle that was never handed out or is already released, a function fails
 *   with an error and a close or release function succeeds doing nothing.
 *   Passing a released handle is still a mistake (a new object may be given
 *   the same address). Functions may be called from any number of threads.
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
 * its handle valid (a later call may close it). A handle already closed, also
 * by another thread closing it at the same moment, gives 0 and does nothing.
 */
int MorvaSdk_Close(MorvaSdk* sdk, MorvaError** err);

/* ------------------------------------------------------------------ accounts */

/*
 * Durations ("expire-after") are milliseconds; values too large for the
 * library's nanosecond durations saturate. 0 selects the longest key
 * lifetime (1825 days).
 *
 * Pre-generated key pair: two private-key texts (as MorvaUtils_GeneratePrivateKey
 * returns them), the encryption key then the signing key. Both NULL, or both
 * "", make the library generate the keys; exactly one NULL fails with
 * "C_INVALID_PREGENERATED_KEY" before anything else is done; a text that is
 * not a private key fails with its decoding error.
 *
 * The operations below may be called from several threads on one instance;
 * MorvaSdk_CreateAccount and MorvaSdk_ImportIdentity run alone (the others
 * wait for them).
 */

/* The current account. Owned by the caller: MorvaAccountInfo_Free. */
typedef struct MorvaAccountInfo {
  char* UserId;
  char* DeviceId;
  long long DeviceExpires; /* expiry of the device keys, Unix seconds; 0 when unknown */
} MorvaAccountInfo;

/* Releases the record and its texts. NULL does nothing. */
void MorvaAccountInfo_Free(MorvaAccountInfo* info);

/* A new device of the account. Owned by the caller: MorvaCreateSubIdentityResponse_Free. */
typedef struct MorvaCreateSubIdentityResponse {
  char* DeviceId;           /* the new device's id */
  unsigned char* BackupKey; /* the new device's exported identity: holds its private keys */
  int BackupKeyLen;
} MorvaCreateSubIdentityResponse;

/* Releases the record (wiping the backup key first). NULL does nothing. */
void MorvaCreateSubIdentityResponse_Free(MorvaCreateSubIdentityResponse* response);

/*
 * Creates the user and its first device on the server and makes it this
 * instance's account. On success *result receives a new record.
 * Errors: "C_INVALID_PREGENERATED_KEY", key decoding errors, "SDK_CLOSED",
 * "REQUIRE_NO_ACCOUNT", "INVALID_JWT" (nothing sent), "OTHER_ERROR" with
 * "JWT error code ... with detail ..." when the server refused the JWT,
 * "CREATE_ACCOUNT_NO_TEAM", server errors.
 */
int MorvaSdk_CreateAccount(MorvaSdk* sdk, const char* displayName, const char* deviceName, const char* signupJWT,
                           long long expireAfterMs, const char* preGeneratedEncryptionKey,
                           const char* preGeneratedSigningKey, MorvaAccountInfo** result, MorvaError** err);

/* The current account, or NULL when the instance has none (or the handle is unknown). Owned by the caller. */
MorvaAccountInfo* MorvaSdk_GetCurrentAccountInfo(MorvaSdk* sdk);

/*
 * Refreshes the account's own chain from the server and takes the current
 * device's expiry from it. "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND", chain and server errors.
 */
int MorvaSdk_UpdateCurrentDevice(MorvaSdk* sdk, MorvaError** err);

/*
 * Prepares a renewal without any server call: *preparedRenewal receives an
 * exported identity holding the current and the new private keys (a secret;
 * the caller frees it with free()), to be applied later by MorvaSdk_RenewKeys
 * or by MorvaSdk_ImportIdentity on another instance.
 */
int MorvaSdk_PrepareRenew(MorvaSdk* sdk, const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                          unsigned char** preparedRenewal, int* preparedRenewalLen, MorvaError** err);

/*
 * Renews the current device's keys. preparedRenewal NULL: new keys (the
 * pre-generated pair, or generated); non-NULL (even with length 0): the
 * prepared renewal's keys, the pre-generated pair being ignored.
 * Errors: "PRE_RENEWAL_WRONG_CURRENT_KEY" (the prepared renewal was made for
 * other keys; nothing sent), chain, contact and server errors. When the
 * server accepted the renewal but the local write failed, the error says so
 * and the renewed keys are in use in memory.
 */
int MorvaSdk_RenewKeys(MorvaSdk* sdk, long long expireAfterMs, const char* preGeneratedEncryptionKey,
                       const char* preGeneratedSigningKey, const unsigned char* preparedRenewal,
                       int preparedRenewalLen, MorvaError** err);

/*
 * Adds a device to the account and hands its identity back (the backup key,
 * an exported identity to import elsewhere); this instance keeps nothing of
 * it. On success *result receives a new record.
 */
int MorvaSdk_CreateSubIdentity(MorvaSdk* sdk, const char* deviceName, long long expireAfterMs,
                               const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                               MorvaCreateSubIdentityResponse** result, MorvaError** err);

/*
 * Installs an exported identity (from MorvaSdk_ExportIdentity, a backup key
 * or a prepared renewal) on an instance without account, then checks it
 * against the server. "SDK_CLOSED", "REQUIRE_NO_ACCOUNT", decoding errors.
 * When the check fails after the identity was installed, the instance keeps
 * it and the error says so.
 */
int MorvaSdk_ImportIdentity(MorvaSdk* sdk, const unsigned char* identity, int identityLen, MorvaError** err);

/*
 * The current device's identity. *identity receives a secret (the private
 * keys); the caller frees it with free().
 */
int MorvaSdk_ExportIdentity(MorvaSdk* sdk, unsigned char** identity, int* identityLen, MorvaError** err);

/* Hands a JWT to the server. "INVALID_JWT" (nothing sent), "PUSH_JWT_UNEXPECTED_JOIN_TEAM", server errors. */
int MorvaSdk_PushJWT(MorvaSdk* sdk, const char* jwt, MorvaError** err);

/* Sends a heartbeat (logging in first when needed). */
int MorvaSdk_Heartbeat(MorvaSdk* sdk, MorvaError** err);

/*
 * A new RSA private key as a private-key text (*privateKey, a secret; the
 * caller frees it with free()). size 0 means 4096; otherwise 1024, 2048 or
 * 4096, else "ASYMKEY_GENERATE_INVALID_SIZE". May run on any thread.
 */
int MorvaUtils_GeneratePrivateKey(int size, char** privateKey, MorvaError** err);

/*
 * The private-key text of an RSA key given as standard base64 (padded) of
 * its PKCS#1 DER encoding; *privateKey receives it (a secret, free()).
 * Errors: "OTHER_ERROR" when the text is not base64 or the bytes are not a
 * PKCS#1 RSA private key. May run on any thread.
 */
int MorvaUtils_PKCS1DERtoPKCS8(const char* pkcs1Base64, char** privateKey, MorvaError** err);

/* ------------------------------------------------------------------ end accounts */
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

/*
 * A new session for the recipients (user or group ids; NULL is an empty
 * list), one server request after the recipients' contacts are refreshed.
 * With useCache non-zero and the current user among the recipients, the key
 * is cached locally. *result is a new handle (MorvaEncryptionSession_Free).
 * Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT", "INVALID_UUID_SLICE", "NOT_UNIQUE",
 * "UNKNOWN_USER_ID", "ErrorFailedCreated", "ErrorAddKeySerializer", chain,
 * server and database errors. May run from several threads on one instance.
 */
int MorvaSdk_CreateEncryptionSession(MorvaSdk* sdk, MorvaRecipientsWithRightsArray* recipients, const char* metadata,
                                     int useCache, MorvaEncryptionSession** result, MorvaError** err);

/*
 * The session `sessionId`, its key reached through a group (lookupGroupKey
 * non-zero), a proxy session (lookupProxyKey non-zero) or wrapped for this
 * device. With useCache non-zero a cached key is returned without any request
 * (FromCache 1 in its retrieval details) and a fetched one is cached.
 * Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID" (not a UUID),
 * "SESSION_UNEXPECTED_DEVICE_ID", "SESSION_CANNOT_DECRYPT_ENC_MK",
 * "SESSION_RETRIEVE_UNEXPECTED_NUM_ENC_MK", group errors, server errors (for
 * example 404 or 403 when this user may not read it), database errors.
 */
int MorvaSdk_RetrieveEncryptionSession(MorvaSdk* sdk, const char* sessionId, int useCache, int lookupProxyKey,
                                       int lookupGroupKey, MorvaEncryptionSession** result, MorvaError** err);
/* The same for the session of a message envelope, of an encrypted file on
 * disk, or of encrypted file bytes; their parse errors come first. */
int MorvaSdk_RetrieveEncryptionSessionFromMessage(MorvaSdk* sdk, const char* message, int useCache,
                                                  int lookupProxyKey, int lookupGroupKey,
                                                  MorvaEncryptionSession** result, MorvaError** err);
int MorvaSdk_RetrieveEncryptionSessionFromFile(MorvaSdk* sdk, const char* path, int useCache, int lookupProxyKey,
                                               int lookupGroupKey, MorvaEncryptionSession** result, MorvaError** err);
int MorvaSdk_RetrieveEncryptionSessionFromBytes(MorvaSdk* sdk, const unsigned char* data, int dataLen, int useCache,
                                                int lookupProxyKey, int lookupGroupKey,
                                                MorvaEncryptionSession** result, MorvaError** err);
/*
 * Many sessions with at most one request (none when all are cached), in the
 * order of the ids. A repeated id fills each of its slots with the same
 * session. *result is a new list (MorvaEncryptionSessionArray_Free); its
 * sessions get handles through MorvaEncryptionSessionArray_Get.
 * Errors: as MorvaSdk_RetrieveEncryptionSession (the invalid id in the
 * details), "SESSION_NOT_RETRIEVED_UNEXPECTEDLY" (an id the server did not
 * answer, in the details).
 */
int MorvaSdk_RetrieveMultipleEncryptionSessions(MorvaSdk* sdk, MorvaStringArray* sessionIds, int useCache,
                                                int lookupProxyKey, int lookupGroupKey,
                                                MorvaEncryptionSessionArray** result, MorvaError** err);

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

/* ------------------------------------------------------------------ sharing */

/*
 * The status of one item of a multi-item operation. Owned by the list that
 * holds it (MorvaActionStatusArray_Free releases it); a record not in any
 * list is released with MorvaActionStatus_Free (Id, ErrorCode, Result when
 * not NULL, then the record).
 *   AddRecipients:          Id = recipient id, Success when its status is 200,
 *                           ErrorCode = "<error id> <error code>" or NULL,
 *                           Result NULL.
 *   AddMultipleTmrAccesses: Id = factor value, Success when its status is 200,
 *                           ErrorCode = "<error status> <error code>" or NULL,
 *                           Result = the new access's id or NULL.
 *   revocations:            Id = user id or proxy session id, Success when the
 *                           server answered "ok", ErrorCode and Result NULL.
 */
typedef struct MorvaActionStatus {
  char* Id;
  int Success;     /* 1 when the item succeeded, else 0 */
  char* ErrorCode; /* the item's error text, or NULL */
  char* Result;    /* the id the item produced, or NULL */
} MorvaActionStatus;
void MorvaActionStatus_Free(MorvaActionStatus* status);

/* A list of statuses. It owns its records: _Add takes the record over (it
 * must come from malloc and be in no other list), _Get returns the stored
 * pointer (valid until the list's _Free, never released by the caller),
 * _Free releases the records with MorvaActionStatus_Free. A Get out of range
 * returns NULL. Statuses come in no particular order. */
typedef struct MorvaActionStatusArray MorvaActionStatusArray;
MorvaActionStatusArray* MorvaActionStatusArray_New(void);
void MorvaActionStatusArray_Add(MorvaActionStatusArray* list, MorvaActionStatus* status);
MorvaActionStatus* MorvaActionStatusArray_Get(MorvaActionStatusArray* list, int index);
int MorvaActionStatusArray_Size(MorvaActionStatusArray* list);
void MorvaActionStatusArray_Free(MorvaActionStatusArray* list);

/* The result of a revocation: one status per user id and one per proxy
 * session id the server answered for. Owned by the caller:
 * MorvaRevokeResult_Free releases both lists with their records, then the
 * record; never release the two lists on their own. */
typedef struct MorvaRevokeResult {
  MorvaActionStatusArray* Recipients;
  MorvaActionStatusArray* ProxySessions;
} MorvaRevokeResult;
void MorvaRevokeResult_Free(MorvaRevokeResult* result);

/* Filters of MorvaSdk_RetrieveEncryptionSessionByTmr, filled by the caller;
 * NULL or "" filters nothing. MorvaTmrAccessesRetrievalFilters_Free frees the
 * two texts (for a caller that filled them with malloc'ed copies), not the
 * record. */
typedef struct MorvaTmrAccessesRetrievalFilters {
  char* CreatedById; /* only accesses created by this user */
  char* TmrAccessId; /* only this access */
} MorvaTmrAccessesRetrievalFilters;
void MorvaTmrAccessesRetrievalFilters_Free(MorvaTmrAccessesRetrievalFilters* filters);

/* Two-man-rule recipients: an authentication factor (type "EM" or "SMS" and
 * its value), the 64-byte over-encryption key that seals the session key for
 * it (a secret: the list keeps a copy wiped when freed), and rights (granted
 * only when exactly 1) or the server's defaults. Nothing is validated when
 * adding: the key's length is checked when the list is used. _Get writes new
 * copies (free()) of the type, the value and the key with its length, then
 * the rights as 1 or 0, or -1, -1, -1 for default rights; out of range it
 * writes NULL, NULL, NULL, 0 and -1, -1, -1. */
typedef struct MorvaTmrRecipientsWithRightsArray MorvaTmrRecipientsWithRightsArray;
MorvaTmrRecipientsWithRightsArray* MorvaTmrRecipientsWithRightsArray_New(void);
void MorvaTmrRecipientsWithRightsArray_Add(MorvaTmrRecipientsWithRightsArray* list, const char* factorType,
                                           const char* factorValue, const unsigned char* overEncryptionKey,
                                           int overEncryptionKeyLen, int read, int forward, int revoke);
void MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(MorvaTmrRecipientsWithRightsArray* list,
                                                            const char* factorType, const char* factorValue,
                                                            const unsigned char* overEncryptionKey,
                                                            int overEncryptionKeyLen);
void MorvaTmrRecipientsWithRightsArray_Get(MorvaTmrRecipientsWithRightsArray* list, int index, char** factorType,
                                           char** factorValue, unsigned char** overEncryptionKey,
                                           int* overEncryptionKeyLen, int* read, int* forward, int* revoke);
int MorvaTmrRecipientsWithRightsArray_Size(MorvaTmrRecipientsWithRightsArray* list);
void MorvaTmrRecipientsWithRightsArray_Free(MorvaTmrRecipientsWithRightsArray* list);

/*
 * Wraps the session key for every device of the recipients (users or groups;
 * their contacts are refreshed first) and sends the keys in one request.
 * *statuses receives a new list with one status per recipient (a failed
 * recipient is not a failure of the call); the caller releases it with
 * MorvaActionStatusArray_Free. NULL recipients is an empty list. After a
 * refusal for lack of rights (403 "NO_ACL" or "UNAUTHORIZED_MESSAGE") the
 * request is sent once more looking through groups and proxies.
 * Errors: "INVALID_UUID_SLICE", "NOT_UNIQUE", "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * contact refresh errors, server errors.
 */
int MorvaEncryptionSession_AddRecipients(MorvaEncryptionSession* session, MorvaRecipientsWithRightsArray* recipients,
                                         MorvaActionStatusArray** statuses, MorvaError** err);
/*
 * Lets the members of session `proxySessionId` read this session, with the
 * given rights (each granted only when exactly 1). The proxy session must be
 * readable directly by this device (or cached); its key is cached.
 * Errors: those of MorvaSdk_RetrieveEncryptionSession for the proxy, server
 * errors.
 */
int MorvaEncryptionSession_AddProxySession(MorvaEncryptionSession* session, const char* proxySessionId, int read,
                                           int forward, int revoke, MorvaError** err);
/*
 * Revokes users (or groups) and proxy sessions (NULL lists are empty; two
 * empty lists send nothing). RevokeAll revokes everyone, RevokeOthers everyone
 * but the caller. This session's cached key is dropped when the caller's own
 * way to it may be gone (the caller revoked, the group or proxy it was cached
 * through revoked, RevokeAll, or RevokeOthers of a key cached through a group
 * or a proxy). *result receives a new MorvaRevokeResult
 * (MorvaRevokeResult_Free).
 */
int MorvaEncryptionSession_RevokeRecipients(MorvaEncryptionSession* session, MorvaStringArray* userIds,
                                            MorvaStringArray* proxySessionIds, MorvaRevokeResult** result,
                                            MorvaError** err);
int MorvaEncryptionSession_RevokeAll(MorvaEncryptionSession* session, MorvaRevokeResult** result, MorvaError** err);
int MorvaEncryptionSession_RevokeOthers(MorvaEncryptionSession* session, MorvaRevokeResult** result,
                                        MorvaError** err);
/*
 * Gives the holder of an authentication factor access to the session: the
 * key is sealed with the 64-byte over-encryption key and stored on the server
 * for the factor, with the given rights (each granted only when exactly 1).
 * *accessId receives the new access's id (free()).
 * Errors: "SYMKEY_DECODE_INVALID_LENGTH" (key not 64 bytes, nothing sent),
 * "TMR_ACCESS_UNEXPECTED_RESPONSE", "TMR_ACCESS_ERROR" (details
 * "Status: <status>, Code: <code>"), server errors.
 */
int MorvaEncryptionSession_AddTmrAccess(MorvaEncryptionSession* session, const char* factorType,
                                        const char* factorValue, const unsigned char* overEncryptionKey,
                                        int overEncryptionKeyLen, int read, int forward, int revoke, char** accessId,
                                        MorvaError** err);
/* The same for several factors in one request; *statuses receives a new list
 * with one status per factor value (MorvaActionStatusArray_Free). */
int MorvaEncryptionSession_AddMultipleTmrAccesses(MorvaEncryptionSession* session,
                                                  MorvaTmrRecipientsWithRightsArray* recipients,
                                                  MorvaActionStatusArray** statuses, MorvaError** err);
/*
 * Retrieves session `sessionId` through a two-man-rule access: the accesses
 * that `tmrJWT` (a token for the factor) opens are listed, filtered by the
 * session id and `filters` (NULL: none), and the first that the 64-byte
 * over-encryption key opens gives the key (flow 6). Only accesses listed for
 * `sessionId` itself are opened. With useCache a cached key is returned
 * without a request and a retrieved key is cached. *result receives the
 * session's handle (MorvaEncryptionSession_Free).
 * Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID",
 * "SYMKEY_DECODE_INVALID_LENGTH", "TMR_ACCESS_NOT_FOUND",
 * "MULTIPLE_TMR_ACCESS_FOUND" (several accesses and tryIfMultiple 0),
 * "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE" (the key opens none), server
 * errors (a token refused by the server).
 */
int MorvaSdk_RetrieveEncryptionSessionByTmr(MorvaSdk* sdk, const char* tmrJWT, const char* sessionId,
                                            const unsigned char* overEncryptionKey, int overEncryptionKeyLen,
                                            const MorvaTmrAccessesRetrievalFilters* filters, int tryIfMultiple,
                                            int useCache, MorvaEncryptionSession** result, MorvaError** err);
/* ---- end of sharing */

/* ------------------------------------------------------------------ groups */

/*
 * A group is a pseudo-user: sessions are created for its id exactly as for a
 * user's, and every member opens them (retrieval with lookupGroupKey). Ids
 * are canonical UUIDs. A NULL list is an empty list; lists stay owned by the
 * caller. Each call takes the instance's locks itself and may run on several
 * threads at once.
 */

/*
 * Creates a group named `groupName` of `members` (user ids, each once, the
 * current user among them), administered by `admins` (the current user among
 * them, each a member). The pre-generated key pair (two private-key texts,
 * encryption then signing, as for MorvaSdk_CreateAccount) may be NULL, NULL.
 * On success *groupId receives the new group's id (malloc'ed, the caller
 * frees it). Errors: "GROUPS_CREATE_SELF_NOT_ADMIN",
 * "GROUPS_CREATE_ADMIN_NOT_MEMBER", "INVALID_UUID_SLICE", "NOT_UNIQUE" (all
 * before any request), "C_INVALID_PREGENERATED_KEY", server errors. When a
 * failure comes after the server created the group, the error's Details
 * begin with "group <id>": the group exists and may be used or retried from
 * there.
 */
int MorvaSdk_CreateGroup(MorvaSdk* sdk, const char* groupName, MorvaStringArray* members, MorvaStringArray* admins,
                         const char* encryptionPrivateKey, const char* signingPrivateKey, char** groupId,
                         MorvaError** err);

/*
 * Adds `members` (none already in the group, each once, not the group) and
 * makes `admins` (each among `members`) admins. Needs the current user to be
 * an admin ("GROUPS_NOT_ADMIN"). The new members can open every session
 * sealed for the group, also those made before they joined. Errors besides:
 * "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER", "GROUPS_GROUP_CANNOT_BE_MEMBER",
 * "NOT_UNIQUE", "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP" (Details: the id),
 * "GROUPS_ADD_MEMBERS_REVOKED_USER", "GROUPS_NOT_MEMBER".
 */
int MorvaSdk_AddGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members, MorvaStringArray* admins,
                             MorvaError** err);

/*
 * Removes `members` (each a member; an id given twice is removed once). The
 * group's keys are not renewed. Errors: "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP",
 * "GROUPS_NOT_ADMIN", "GROUPS_NOT_MEMBER", server errors.
 */
int MorvaSdk_RemoveGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members, MorvaError** err);

/*
 * Makes `toAdd` admins and `toRemove` plain members (each must be a member;
 * an id in both lists ends as a plain member). Errors:
 * "GROUPS_SET_ADMINS_ADDED_NOT_MEMBER", "GROUPS_SET_ADMINS_REMOVED_NOT_MEMBER",
 * "GROUPS_NOT_ADMIN", "GROUPS_NOT_MEMBER", server errors.
 */
int MorvaSdk_SetGroupAdmins(MorvaSdk* sdk, const char* groupId, MorvaStringArray* toAdd, MorvaStringArray* toRemove,
                            MorvaError** err);

/*
 * A new key generation for the group (an admin only): the new keys are
 * wrapped for every device of every member, the outgoing ones stay readable
 * for sessions made before. The pre-generated key pair may be NULL, NULL.
 * Errors: "GROUPS_NOT_ADMIN", "GROUPS_NOT_MEMBER", "INVALID_UUID",
 * "C_INVALID_PREGENERATED_KEY", "GROUPS_GROUP_RENEW_KEY_CANNOT_DECRYPT_TMR_TEMP_KEY",
 * server errors.
 */
int MorvaSdk_RenewGroupKey(MorvaSdk* sdk, const char* groupId, const char* encryptionPrivateKey,
                           const char* signingPrivateKey, MorvaError** err);

/*
 * *shouldRenew receives 1 when the group's keys expire within 180 days and
 * the current user is an admin, else 0. A group known to expire later
 * answers without a request. Errors: "INVALID_UUID", "GROUPS_NOT_MEMBER",
 * "MEMBER_NOT_IN_GROUP", server errors.
 */
int MorvaSdk_ShouldRenewGroup(MorvaSdk* sdk, const char* groupId, int* shouldRenew, MorvaError** err);
/* ---- end of groups */

/* ------------------------------------------------------------------ connectors */

/*
 * A connector binds a user to an e-mail address (type "EM") or an
 * application-specific id (type "AP": a custom id, "@", then the
 * application id). Returned by the connector exports; owned by the caller
 * (or by the MorvaConnectorsArray holding it), released with
 * MorvaConnector_Free.
 */
typedef struct MorvaConnector {
  char* MorvaId; /* the owner's user id */
  char* Type;    /* "EM" or "AP" */
  char* Value;   /* the address or id */
  char* Id;      /* the connector's id on the server (may be "" for one learned by resolution) */
  char* State;   /* "PE" pending, "VO" validated (others pass through) */
} MorvaConnector;

/* Releases MorvaId, Type, Value, Id, State, then the record. NULL does nothing. */
void MorvaConnector_Free(MorvaConnector* connector);

/*
 * Proof that the application has already validated a connector's value,
 * filled by the caller and only read by MorvaSdk_AddConnector.
 */
typedef struct MorvaPreValidationToken {
  char* DomainValidationKeyId;
  char* Nonce;
  char* Token;
} MorvaPreValidationToken;

/* For a record and texts all from malloc(): releases DomainValidationKeyId,
 * Nonce, Token, then the record. NULL does nothing. */
void MorvaPreValidationToken_Free(MorvaPreValidationToken* token);

/* Connectors to resolve: pairs of type and value, copied by Add (the type is
 * checked by the export that reads the list). Get writes new copies of the
 * type and the value (free() each), or NULL for an index out of range. */
typedef struct MorvaConnectorTypeValueArray MorvaConnectorTypeValueArray;
MorvaConnectorTypeValueArray* MorvaConnectorTypeValueArray_New(void);
void MorvaConnectorTypeValueArray_Add(MorvaConnectorTypeValueArray* list, const char* type, const char* value);
void MorvaConnectorTypeValueArray_Get(MorvaConnectorTypeValueArray* list, int index, char** type, char** value);
int MorvaConnectorTypeValueArray_Size(MorvaConnectorTypeValueArray* list);
void MorvaConnectorTypeValueArray_Free(MorvaConnectorTypeValueArray* list);

/* A list of connector records. Add takes over the record (the caller must
 * not release it nor add it to another list); Get returns the stored record,
 * still owned by the list (NULL out of range); Free releases every record. */
typedef struct MorvaConnectorsArray MorvaConnectorsArray;
MorvaConnectorsArray* MorvaConnectorsArray_New(void);
void MorvaConnectorsArray_Add(MorvaConnectorsArray* list, MorvaConnector* connector);
MorvaConnector* MorvaConnectorsArray_Get(MorvaConnectorsArray* list, int index);
int MorvaConnectorsArray_Size(MorvaConnectorsArray* list);
void MorvaConnectorsArray_Free(MorvaConnectorsArray* list);

/*
 * The connector exports below need an open instance with an account ("SDK_CLOSED",
 * "REQUIRE_ACCOUNT") and may run concurrently with other calls on the same
 * instance; two calls on one connector may interleave, the last one's view
 * of it is kept in the cache. Server errors are returned as the server's.
 */

/*
 * The user id behind each connector of `connectors`, one request per 10
 * entries; *result receives a new list (MorvaStringArray_Free) with one id
 * per connector, in order, chunk after chunk. Entries with equal type and
 * value are each sent and answered. The owners learned are cached.
 * Errors: "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS" (empty or NULL list),
 * "GET_MORVA_IDS_UNKNOWN_CONNECTORS" (a connector nobody validated, or an
 * answer that does not name exactly the connectors asked; details
 * type: "..", value: ".."), "INVALID_CONNECTOR_TYPE".
 */
int MorvaSdk_GetMorvaIdsFromConnectors(MorvaSdk* sdk, MorvaConnectorTypeValueArray* connectors,
                                       MorvaStringArray** result, MorvaError** err);

/* The cached connectors of a user, no request; *result receives a new list
 * (MorvaConnectorsArray_Free), empty when none. Errors: "INVALID_UUID". */
int MorvaSdk_GetConnectorsFromMorvaId(MorvaSdk* sdk, const char* userId, MorvaConnectorsArray** result,
                                      MorvaError** err);

/*
 * Adds a connector to the current user; note the value comes before the
 * type. A connector added without `preValidationToken` (NULL: none; only
 * read) is pending ("PE") until MorvaSdk_ValidateConnector. An "EM" value is
 * one mail address, bare or as a display name and the address in angle
 * brackets; the whole text is sent in lower case. An "AP" value ends with
 * "@" and a lower-case UUID. *result receives the new connector
 * (MorvaConnector_Free). Errors: "ADD_CONNECTOR_EMPTY_VALUE",
 * "ADD_CONNECTOR_INVALID_VALUE_EMAIL", "ADD_CONNECTOR_INVALID_VALUE_AP"
 * (details: the value), "ADD_CONNECTOR_INVALID_TYPE" (the type is
 * case-sensitive).
 */
int MorvaSdk_AddConnector(MorvaSdk* sdk, const char* value, const char* type,
                          const MorvaPreValidationToken* preValidationToken, MorvaConnector** result,
                          MorvaError** err);

/* Validates a pending connector with the challenge its owner received.
 * *result receives the connector (MorvaConnector_Free). Errors:
 * "INVALID_UUID", then "VALIDATE_CONNECTOR_INVALID_CHALLENGE" (empty). */
int MorvaSdk_ValidateConnector(MorvaSdk* sdk, const char* connectorId, const char* challenge,
                               MorvaConnector** result, MorvaError** err);

/* Removes a connector of the current user and forgets it locally. *result
 * receives the removed connector (MorvaConnector_Free). Errors: "INVALID_UUID". */
int MorvaSdk_RemoveConnector(MorvaSdk* sdk, const char* connectorId, MorvaConnector** result, MorvaError** err);

/* The current user's connectors in states "VO" and "PE", in the server's
 * order; the "VO" ones are cached. *result receives a new list
 * (MorvaConnectorsArray_Free). */
int MorvaSdk_ListConnectors(MorvaSdk* sdk, MorvaConnectorsArray** result, MorvaError** err);

/* One connector of the current user, whatever its state; cached. *result
 * receives it (MorvaConnector_Free). Errors: "INVALID_UUID". */
int MorvaSdk_RetrieveConnector(MorvaSdk* sdk, const char* connectorId, MorvaConnector** result, MorvaError** err);
/* ---- end of connectors */

/* ------------------------------------------------------------------ plugins */
/*
 * Identity backup plugins, usable without an SDK instance: an exported
 * identity (MorvaSdk_ExportIdentity) kept encrypted on the Vesk key-storage
 * server and given back later, on any machine.
 *
 * A plugin handle is valid from its _Initialize until its _Free. A plugin
 * holds no lock of its own and keeps no state between calls: one handle may
 * serve several threads at once. Plugins log to standard output; no password,
 * derived secret, raw key, challenge, session id, factor token or identity is
 * ever logged, at any level. Texts that go into request headers (AppId,
 * Platform, the two-man-rule session id) must not hold CR or LF: such a
 * request is refused with "REQUEST_ERROR" before anything is sent.
 */

/* Options of both plugins' _Initialize: read only, never written back; NULL
 * texts read as empty. */
typedef struct MorvaVeskPluginInitializeOptions {
  char* VeskURL;        /* base URL of the key-storage server */
  char* AppId;          /* application id, sent with every request and mixed into the derivations */
  signed char LogLevel; /* -1 trace ... 7 disabled, as for MorvaSdk_Initialize */
  int LogNoColor;       /* non-zero turns colours off */
  char* InstanceName;   /* added to every log line as "instance" when not empty */
  char* Platform;       /* name of the calling platform, sent in the version header */
} MorvaVeskPluginInitializeOptions;
typedef MorvaVeskPluginInitializeOptions MorvaVeskPasswordPluginInitializeOptions;
typedef MorvaVeskPluginInitializeOptions MorvaVeskTMRPluginInitializeOptions;

/* The password plugin. */
typedef struct MorvaVeskPasswordPlugin MorvaVeskPasswordPlugin;

/* Makes a plugin (cannot fail; `err` is never written). `options` must not be NULL. */
int MorvaVeskPasswordPlugin_Initialize(const MorvaVeskPasswordPluginInitializeOptions* options,
                                       MorvaVeskPasswordPlugin** result, MorvaError** err);
/* Releases the handle; NULL and a handle already released do nothing. */
void MorvaVeskPasswordPlugin_Free(MorvaVeskPasswordPlugin* plugin);

/*
 * Saves `identity` for `userId` under `password` (scrypt-derived secret and
 * key; a fresh salt each time, so a save replaces the entry of the same
 * password). Writes the storage id (free()) to *vesk_id.
 * Errors: "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD", server errors.
 */
int MorvaVeskPasswordPlugin_SaveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                     const char* password, const unsigned char* identity,
                                                     int identityLen, char** veskId, MorvaError** err);
/*
 * Saves `identity` under keys chosen by the application: `rawStorageKey`
 * identifies the entry on the server, the 64-byte `rawEncryptionKey`
 * encrypts it. Writes the storage id (free()).
 * Errors: "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT", "SYMKEY_DECODE_INVALID_LENGTH"
 * (both before any request), server errors.
 */
int MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                    const char* rawStorageKey, const unsigned char* rawEncryptionKey,
                                                    int rawEncryptionKeyLen, const unsigned char* identity,
                                                    int identityLen, char** veskId, MorvaError** err);
/*
 * Gives back the identity saved under `password`: *identity (free()) and its
 * length. Errors: "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD",
 * "VESKPASSWORD_CANNOT_FIND_IDENTITY" (wrong password, or an entry emptied by
 * a password change), "VESKPASSWORD_INVALID_B64", decryption errors, server errors.
 */
int MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                         const char* password, unsigned char** identity,
                                                         int* identityLen, MorvaError** err);
/* The same with raw keys; a missing entry is the server's error itself. */
int MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                        const char* rawStorageKey,
                                                        const unsigned char* rawEncryptionKey,
                                                        int rawEncryptionKeyLen, unsigned char** identity,
                                                        int* identityLen, MorvaError** err);
/*
 * Moves the identity from `currentPassword` to `newPassword`; the entry of
 * the current password then holds an empty identity. Writes the new entry's
 * storage id (free()). Errors: "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD",
 * "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD",
 * "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD" (also for two passwords equal
 * after Unicode NFKC normalisation; refused before any request), the errors
 * of a retrieval and a save.
 */
int MorvaVeskPasswordPlugin_ChangeIdentityPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                   const char* currentPassword, const char* newPassword,
                                                   char** veskId, MorvaError** err);

/* The two-man-rule plugin: the identity is released inside a server session
 * authenticated by a challenge sent to the user's factor ("EM" e-mail or
 * "SMS" phone), and encrypted with a 64-byte two-man-rule key. */
typedef struct MorvaVeskTMRPlugin MorvaVeskTMRPlugin;

/* Released with MorvaVeskTMRPluginSaveIdentityResponse_Free. */
typedef struct MorvaVeskTMRPluginSaveIdentityResponse {
  char* VeskId;                 /* the storage id */
  char* AuthenticatedSessionId; /* the validated session, NULL when no challenge was given */
} MorvaVeskTMRPluginSaveIdentityResponse;
/* Released with MorvaVeskTMRPluginRetrieveIdentityResponse_Free. */
typedef struct MorvaVeskTMRPluginRetrieveIdentityResponse {
  unsigned char* Identity;      /* the exported identity */
  int IdentityLen;
  int ShouldRenewKey;           /* 1 when the server reports the session as not authenticated */
  char* AuthenticatedSessionId; /* the session to use from now on (never NULL) */
} MorvaVeskTMRPluginRetrieveIdentityResponse;
/* Released with MorvaVeskTMRPluginGetFactorTokenResponse_Free. */
typedef struct MorvaVeskTMRPluginGetFactorTokenResponse {
  char* Token;                  /* the factor token */
  char* AuthenticatedSessionId; /* the session used (the given one without a challenge; never NULL) */
} MorvaVeskTMRPluginGetFactorTokenResponse;

/* Makes a plugin (cannot fail; `err` is never written). `options` must not be NULL. */
int MorvaVeskTMRPlugin_Initialize(const MorvaVeskTMRPluginInitializeOptions* options, MorvaVeskTMRPlugin** result,
                                  MorvaError** err);
/* Releases the handle; NULL and a handle already released do nothing. */
void MorvaVeskTMRPlugin_Free(MorvaVeskTMRPlugin* plugin);

/*
 * Saves `identity` encrypted with `tmrKey` (64 bytes) in the server session
 * `sessionId`; a non-empty `challenge` is validated first and the session it
 * authenticates is used and returned. Writes a new response (caller frees).
 * Errors: "SYMKEY_DECODE_INVALID_LENGTH" (before any request), server errors.
 */
int MorvaVeskTMRPlugin_SaveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                    const char* authFactorValue, const unsigned char* tmrKey, int tmrKeyLen,
                                    const unsigned char* identity, int identityLen, const char* challenge,
                                    MorvaVeskTMRPluginSaveIdentityResponse** result, MorvaError** err);
/*
 * Validates `challenge` (also an empty one) and gives back the identity.
 * Errors: "SYMKEY_DECODE_INVALID_LENGTH" (before any request),
 * "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA",
 * "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA" (another key), server
 * errors (a wrong code, an expired session).
 */
int MorvaVeskTMRPlugin_RetrieveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                        const char* authFactorValue, const unsigned char* tmrKey, int tmrKeyLen,
                                        const char* challenge, MorvaVeskTMRPluginRetrieveIdentityResponse** result,
                                        MorvaError** err);
/* A factor token for the session (validating a non-empty `challenge` first). */
int MorvaVeskTMRPlugin_GetFactorToken(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                      const char* authFactorValue, const char* challenge,
                                      MorvaVeskTMRPluginGetFactorTokenResponse** result, MorvaError** err);

/* Release functions of the responses; NULL does nothing. */
void MorvaVeskTMRPluginSaveIdentityResponse_Free(MorvaVeskTMRPluginSaveIdentityResponse* response);
void MorvaVeskTMRPluginRetrieveIdentityResponse_Free(MorvaVeskTMRPluginRetrieveIdentityResponse* response);
void MorvaVeskTMRPluginGetFactorTokenResponse_Free(MorvaVeskTMRPluginGetFactorTokenResponse* response);
/* ---- end of plugins */

#ifdef __cplusplus
}
#endif

#endif /* MORVA_H */
