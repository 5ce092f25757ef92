/*
 * Morva: end-to-end encryption client library, C interface (libmorva.so).
 *
 * How every function behaves, unless its own comment says otherwise:
 *
 * Results and errors
 * - A function that can fail returns 0 on success and -1 on failure, and its
 *   last parameter is `MorvaError** err`. On failure *err receives a new
 *   error record (the caller's: MorvaError_Free) and no result is written; on
 *   success *err is left untouched and every result is written. Read *err
 *   only after -1.
 * - A function that cannot fail (a getter, a list operation, a release)
 *   returns its value directly and takes no error parameter.
 *
 * Ownership
 * - The caller owns what it passes: the library copies texts, buffers, list
 *   elements and in-records during the call and keeps no pointer to them.
 * - The caller owns what it gets back: every text and buffer is a new block
 *   from malloc, released with free(); every record is released with its
 *   _Free (which frees its texts and lists too), except
 *   MorvaCheckSigchainResponse, released with free(). A buffer result is
 *   never NULL, even for length 0. Records held by a list belong to the list.
 * - Handles (MorvaSdk, MorvaEncryptionSession, the plugins, the lists) are
 *   opaque and valid from the call that hands them out until their release
 *   (MorvaSdk_Close for an instance, the _Free of its type otherwise).
 *
 * NULL
 * - A NULL text reads as the empty text; a NULL list argument is an empty
 *   list; a NULL in-record (filters, options, tokens) means "not given" where
 *   its function says so; every release function accepts NULL.
 * - Out-pointers, the error out-pointer and the options of the _Initialize
 *   functions must not be NULL. Byte lengths must not be negative.
 * - A handle is looked up in its registry, never dereferenced blindly: a
 *   handle that was never handed out, or is already released (NULL too),
 *   makes an instance function fail with "SDK_CLOSED", another fallible
 *   function fail with "OTHER_ERROR", a getter return NULL (0 for a size) and
 *   a list Add do nothing (freeing the record it was handed, which the list
 *   would have owned). A handle is never handed out twice in a process, so a
 *   released one never reaches another object.
 *
 * Threads
 * - Every function may be called from any thread. Calls on one instance may
 *   run at once (the instance takes its own locks; MorvaSdk_CreateAccount
 *   and MorvaSdk_ImportIdentity run alone, the others wait for them). A
 *   session never changes once built, so its functions may run at once on
 *   one handle. Plugins hold no state between calls and may serve several
 *   threads at once. Each list has its own lock.
 *
 * Kinds of argument
 * - Durations are long long milliseconds (saturated, never wrapped, when
 *   turned into the library's nanoseconds). Times are long long Unix seconds.
 *   Booleans in are non-zero for true; booleans out are 1 or 0.
 * - Ids (users, devices, sessions, groups, connectors) are lower-case
 *   canonical UUIDs.
 * - A pre-generated key pair is two private-key texts (as
 *   MorvaUtils_GeneratePrivateKey returns them), the encryption key then the
 *   signing key: both NULL or both "" make the library generate the keys;
 *   exactly one NULL fails with "C_INVALID_PREGENERATED_KEY" before anything
 *   else is done; a text that is not a private key fails with its decoding
 *   error; a key that is not a usable pair (a modulus of another size than
 *   1024, 2048 or 4096 bits, a public exponent even or below 3, a private
 *   half that does not match the public half) fails with
 *   "C_INVALID_PREGENERATED_KEY" (the details name the key and the cause)
 *   before anything is sent. The pair must also be new on the instance:
 *   two keys, neither of which the instance already holds (its device's
 *   current, pending or old keys, the keys of the account's other devices
 *   as the server lists them, the current or old keys of a group it belongs
 *   to, and a pair it sent and is holding, below), and that no other call
 *   on the instance is using at that moment. A key is its modulus: a key
 *   with a held key's modulus and another exponent is that key. Such a pair
 *   fails with "NOT_UNIQUE" before the call sends anything of its own, the
 *   details naming the key and what holds it ("the pre-generated signing
 *   key is this device's current signing key").
 * - A pair given to a group creation or renewal is written down before the
 *   request that carries it and held, across closes and opens, until that
 *   call's outcome is known: while the pair may reach the server sealed for
 *   the group's members, only a repeat of that same call (same group, or
 *   same name, members and admins, and the same pair) may use it. A
 *   renewal's outcome is learnt at the group's next change or at its
 *   repeat, which is told it is done (and sends nothing) if the server
 *   applied it. A creation refused by the server (a 4xx answer) frees its
 *   pair at once; one whose first answer was lost cannot be settled, and
 *   holds its pair until its repeat makes the group: of those, the eight
 *   whose answers were most recently lost are kept, an older one's pair
 *   being free again (the bound runs as an answer is known lost). That bound
 *   counts only creations whose answer is known to be lost, and never lets
 *   go of a pair a running call holds (the call that sent it, or one
 *   repeating it), whichever call applies it. A call
 *   repeating one whose outcome was not known, with the same pair, settles
 *   that call first and is handed what it made (see MorvaSdk_RenewKeys,
 *   MorvaSdk_CreateSubIdentity, MorvaSdk_CreateGroup,
 *   MorvaSdk_RenewGroupKey).
 * - Rights given as three ints (read, forward, revoke) are granted only by
 *   exactly 1.
 *
 * The header is laid out by topic: instance, accounts, contacts, sessions,
 * sharing, groups, connectors, re-encryption, plugins, utilities, then the
 * records and the lists that these functions use (declared first below,
 * defined in their sections).
 */
#ifndef MORVA_H
#define MORVA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Handles: opaque; each type has its own struct, so a handle of the wrong
 * kind does not compile. */
typedef struct MorvaSdk MorvaSdk;
typedef struct MorvaEncryptionSession MorvaEncryptionSession;
typedef struct MorvaVeskPasswordPlugin MorvaVeskPasswordPlugin;
typedef struct MorvaVeskTMRPlugin MorvaVeskTMRPlugin;
typedef struct MorvaStringArray MorvaStringArray;
typedef struct MorvaConnectorTypeValueArray MorvaConnectorTypeValueArray;
typedef struct MorvaRecipientsWithRightsArray MorvaRecipientsWithRightsArray;
typedef struct MorvaTmrRecipientsWithRightsArray MorvaTmrRecipientsWithRightsArray;
typedef struct MorvaEncryptionSessionArray MorvaEncryptionSessionArray;
typedef struct MorvaConnectorsArray MorvaConnectorsArray;
typedef struct MorvaDeviceMissingKeysArray MorvaDeviceMissingKeysArray;
typedef struct MorvaActionStatusArray MorvaActionStatusArray;
typedef struct MorvaGroupTMRTemporaryKeysArray MorvaGroupTMRTemporaryKeysArray;

/* Records, defined in the records section. */
typedef struct MorvaInitializeOptions MorvaInitializeOptions;
typedef struct MorvaAccountInfo MorvaAccountInfo;
typedef struct MorvaCreateSubIdentityResponse MorvaCreateSubIdentityResponse;
typedef struct MorvaGetSigchainResponse MorvaGetSigchainResponse;
typedef struct MorvaCheckSigchainResponse MorvaCheckSigchainResponse;
typedef struct MorvaEncryptionSessionRetrievalDetails MorvaEncryptionSessionRetrievalDetails;
typedef struct MorvaClearFile MorvaClearFile;
typedef struct MorvaActionStatus MorvaActionStatus;
typedef struct MorvaRevokeResult MorvaRevokeResult;
typedef struct MorvaTmrAccessesRetrievalFilters MorvaTmrAccessesRetrievalFilters;
typedef struct MorvaGroupTMRTemporaryKey MorvaGroupTMRTemporaryKey;
typedef struct MorvaSearchGroupTMRTemporaryKeysOpts MorvaSearchGroupTMRTemporaryKeysOpts;
typedef struct MorvaConnector MorvaConnector;
typedef struct MorvaPreValidationToken MorvaPreValidationToken;
typedef struct MorvaMassReencryptOptions MorvaMassReencryptOptions;
typedef struct MorvaMassReencryptResponse MorvaMassReencryptResponse;
typedef struct MorvaDeviceMissingKeys MorvaDeviceMissingKeys;
typedef struct MorvaTmrAccessesConvertFilters MorvaTmrAccessesConvertFilters;
typedef struct MorvaConvertTmrAccessesResult MorvaConvertTmrAccessesResult;
typedef struct MorvaVeskPasswordPluginInitializeOptions MorvaVeskPasswordPluginInitializeOptions;
typedef struct MorvaVeskTMRPluginInitializeOptions MorvaVeskTMRPluginInitializeOptions;
typedef struct MorvaVeskTMRPluginSaveIdentityResponse MorvaVeskTMRPluginSaveIdentityResponse;
typedef struct MorvaVeskTMRPluginRetrieveIdentityResponse MorvaVeskTMRPluginRetrieveIdentityResponse;
typedef struct MorvaVeskTMRPluginGetFactorTokenResponse MorvaVeskTMRPluginGetFactorTokenResponse;

/* ================================================================ instance */

/*
 * The error record of a failed call. Built by the library, owned by the
 * caller, released with MorvaError_Free. No string is NULL (an empty field is
 * "").
 */
typedef struct MorvaError {
  int Status;        /* HTTP status of a server error, else 0 */
  char* Code;        /* error code */
  char* Id;          /* error id ("ZEPHKIT_" + code for the library's own errors) */
  char* Description; /* description */
  char* Details;     /* details */
  char* Raw;         /* raw server answer of a server error */
  char* Stack;       /* error text and call trace, one frame per line */
} MorvaError;

/* Releases an error record and its six strings. NULL does nothing. */
void MorvaError_Free(MorvaError* err);

/* The version text ("0.10.0-beta.1"), a new copy at each call (free()). */
char* MorvaSdk_Version(void);

/*
 * Opens an instance with `options` (not NULL; only read): a file database in
 * DatabasePath, or a memory one. *result receives the handle, valid until a
 * successful MorvaSdk_Close. Errors: "C_FILE_DB_INVALID_KEY_LENGTH",
 * "C_FILE_DB_REQUIRES_ENC_KEY", "INVALID_APP_ID", "INVALID_KEY_SIZE",
 * "SDK_PLATFORM_REQUIRED", "DATABASE_LOCKED" (another instance holds the
 * folder), file-system and store-decryption errors.
 */
int MorvaSdk_Initialize(const MorvaInitializeOptions* options, MorvaSdk** result, MorvaError** err);

/*
 * Closes an instance, releases its database lock and its handle (never pass
 * it again). When the database cannot be closed, -1: the instance stays open
 * and its handle valid. NULL or an already closed handle: 0, nothing done.
 * Calls running on the instance are ended with "SDK_CLOSED".
 */
int MorvaSdk_Close(MorvaSdk* sdk, MorvaError** err);

/* ================================================================ accounts */

/*
 * Creates the user and its first device on the server (keys generated, or
 * the pre-generated pair; expireAfterMs 0: the longest lifetime, 1825 days)
 * and makes it this instance's account. *result: a new MorvaAccountInfo
 * (MorvaAccountInfo_Free). Runs alone on the instance. Errors:
 * "C_INVALID_PREGENERATED_KEY", key decoding errors, "NOT_UNIQUE" (one key
 * given as both halves of the pair), "SDK_CLOSED",
 * "REQUIRE_NO_ACCOUNT", "INVALID_JWT" (nothing sent), "OTHER_ERROR" with
 * "JWT error code ... with detail ..." when the server refused the JWT,
 * "CREATE_ACCOUNT_NO_TEAM", server errors.
 */
int MorvaSdk_CreateAccount(MorvaSdk* sdk, const char* displayName, const char* deviceName, const char* signupJWT,
                           long long expireAfterMs, const char* preGeneratedEncryptionKey,
                           const char* preGeneratedSigningKey, MorvaAccountInfo** result, MorvaError** err);

/* The current account as a new record (MorvaAccountInfo_Free), or NULL when
 * the instance has none (or the handle is unknown). No request. */
MorvaAccountInfo* MorvaSdk_GetCurrentAccountInfo(MorvaSdk* sdk);

/* Refreshes the account's own chain from the server and takes the current
 * device's expiry from it. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND", chain and server errors. */
int MorvaSdk_UpdateCurrentDevice(MorvaSdk* sdk, MorvaError** err);

/* Prepares a renewal without any request: *preparedRenewal receives an
 * exported identity holding the current and the new private keys (a secret,
 * free()), to apply with MorvaSdk_RenewKeys or MorvaSdk_ImportIdentity. */
int MorvaSdk_PrepareRenew(MorvaSdk* sdk, const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                          unsigned char** preparedRenewal, int* preparedRenewalLen, MorvaError** err);

/*
 * Renews the current device's keys: with preparedRenewal NULL new keys (the
 * pre-generated pair, or generated); otherwise (even of length 0) the
 * prepared renewal's keys, the pair being ignored. Errors: "NOT_UNIQUE" (a
 * pair the instance holds, the pair in use among them; nothing sent),
 * "PRE_RENEWAL_WRONG_CURRENT_KEY" (prepared for other keys, or its new keys
 * refused as a pre-generated pair would be, the details saying why; nothing
 * sent), chain, contact and server errors; when the server accepted the
 * renewal but the local write failed, the error says so and the new keys are
 * in use. A call repeating, with the same new keys, a renewal whose outcome
 * was not known and that the server applied succeeds without renewing again.
 */
int MorvaSdk_RenewKeys(MorvaSdk* sdk, long long expireAfterMs, const char* preGeneratedEncryptionKey,
                       const char* preGeneratedSigningKey, const unsigned char* preparedRenewal,
                       int preparedRenewalLen, MorvaError** err);

/* Adds a device to the account and hands its identity back in a new record
 * (BackupKey, a secret; MorvaCreateSubIdentityResponse_Free); this instance
 * keeps nothing of it. A call repeating one whose outcome was not known
 * (same device name, and the same pair if one was given) gets the device
 * the server validated rather than a second one. */
int MorvaSdk_CreateSubIdentity(MorvaSdk* sdk, const char* deviceName, long long expireAfterMs,
                               const char* preGeneratedEncryptionKey, const char* preGeneratedSigningKey,
                               MorvaCreateSubIdentityResponse** result, MorvaError** err);

/*
 * Installs an exported identity (from MorvaSdk_ExportIdentity, a backup key
 * or a prepared renewal) on an instance without account, then checks it
 * against the server; runs alone on the instance. Errors: "SDK_CLOSED",
 * "REQUIRE_NO_ACCOUNT", decoding errors; when the check fails after the
 * identity was installed, the instance keeps it and the error says so.
 */
int MorvaSdk_ImportIdentity(MorvaSdk* sdk, const unsigned char* identity, int identityLen, MorvaError** err);

/* The current device's identity: *identity receives a secret (the private
 * keys; free()) and *identityLen its length. No request. */
int MorvaSdk_ExportIdentity(MorvaSdk* sdk, unsigned char** identity, int* identityLen, MorvaError** err);

/* Hands a JWT to the server. Errors: "INVALID_JWT" (nothing sent),
 * "PUSH_JWT_UNEXPECTED_JOIN_TEAM", server errors. */
int MorvaSdk_PushJWT(MorvaSdk* sdk, const char* jwt, MorvaError** err);

/* Sends a heartbeat (logging in first when needed). */
int MorvaSdk_Heartbeat(MorvaSdk* sdk, MorvaError** err);

/* ================================================================ contacts */

/*
 * Refreshes the user's contact (fetching and validating what is new of its
 * chain) and writes the hash of the block at `position` (negative: the last)
 * in a new record (MorvaGetSigchainResponse_Free). Calls about the same user
 * wait for each other. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "INVALID_UUID", "CONTACTS_CONTACT_REMOVED" (team disabled),
 * "CONTACTS_SIGCHAIN_OUT_OF_RANGE", chain validation and server errors (an
 * unknown user is the server's 404).
 */
int MorvaSdk_GetSigchainHash(MorvaSdk* sdk, const char* userId, int position, MorvaGetSigchainResponse** result,
                             MorvaError** err);

/* Refreshes the user's contact and tells whether `expectedHash` (an exact
 * text) is the hash of the block at `position` (negative: of any block, the
 * first match wins). *result: a new record released with free(). Errors as
 * MorvaSdk_GetSigchainHash. */
int MorvaSdk_CheckSigchainHash(MorvaSdk* sdk, const char* userId, const char* expectedHash, int position,
                               MorvaCheckSigchainResponse** result, MorvaError** err);

/* ================================================================ sessions */

/*
 * An encryption session is one symmetric key known to the server under a
 * session id. Every session written to a MorvaEncryptionSession** below is a
 * new handle, released with MorvaEncryptionSession_Free. A session keeps its
 * instance's memory alive (not its openness): sealing and opening keep
 * working after the instance is closed.
 */

/*
 * A new session for `recipients` (user or group ids; NULL: none), one
 * request after their contacts are refreshed; with useCache and the current
 * user among them the key is cached. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "INVALID_UUID_SLICE", "NOT_UNIQUE", "UNKNOWN_USER_ID", "ErrorFailedCreated",
 * "ErrorAddKeySerializer", chain, server and database errors.
 */
int MorvaSdk_CreateEncryptionSession(MorvaSdk* sdk, MorvaRecipientsWithRightsArray* recipients, const char* metadata,
                                     int useCache, MorvaEncryptionSession** result, MorvaError** err);

/*
 * The session `sessionId`, its key wrapped for this device or reached
 * through a group (lookupGroupKey) or a proxy session (lookupProxyKey); with
 * useCache a cached key is served without a request and a fetched one is
 * cached. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID" (not a UUID),
 * "SESSION_UNEXPECTED_DEVICE_ID", "SESSION_CANNOT_DECRYPT_ENC_MK",
 * "SESSION_RETRIEVE_UNEXPECTED_NUM_ENC_MK", group, server (404, 403 when this
 * user may not read it) and database errors.
 */
int MorvaSdk_RetrieveEncryptionSession(MorvaSdk* sdk, const char* sessionId, int useCache, int lookupProxyKey,
                                       int lookupGroupKey, MorvaEncryptionSession** result, MorvaError** err);
/* As MorvaSdk_RetrieveEncryptionSession, for the session of a message
 * envelope; the envelope's parse errors come first. */
int MorvaSdk_RetrieveEncryptionSessionFromMessage(MorvaSdk* sdk, const char* message, int useCache,
                                                  int lookupProxyKey, int lookupGroupKey,
                                                  MorvaEncryptionSession** result, MorvaError** err);
/* The same for the session of an encrypted file on disk at `path`. */
int MorvaSdk_RetrieveEncryptionSessionFromFile(MorvaSdk* sdk, const char* path, int useCache, int lookupProxyKey,
                                               int lookupGroupKey, MorvaEncryptionSession** result, MorvaError** err);
/* The same for the session of encrypted file bytes. */
int MorvaSdk_RetrieveEncryptionSessionFromBytes(MorvaSdk* sdk, const unsigned char* data, int dataLen, int useCache,
                                                int lookupProxyKey, int lookupGroupKey,
                                                MorvaEncryptionSession** result, MorvaError** err);
/*
 * Many sessions with at most one request (none when all are cached), in the
 * order of the ids (NULL: none); a repeated id fills each of its slots with
 * the same session. *result: a new list (MorvaEncryptionSessionArray_Free)
 * whose sessions get handles through MorvaEncryptionSessionArray_Get.
 * Errors as MorvaSdk_RetrieveEncryptionSession (an invalid id in the details).
 */
int MorvaSdk_RetrieveMultipleEncryptionSessions(MorvaSdk* sdk, MorvaStringArray* sessionIds, int useCache,
                                                int lookupProxyKey, int lookupGroupKey,
                                                MorvaEncryptionSessionArray** result, MorvaError** err);

/* A session from its serialised text, attached to `sdk` (no request, no
 * cache). Errors: base64 and BSON decoding errors, "INVALID_UUID". */
int MorvaSdk_DeserializeEncryptionSession(MorvaSdk* sdk, const char* serialized, MorvaEncryptionSession** result,
                                          MorvaError** err);

/* A new copy of the session id (free()); NULL for an unknown handle. */
char* MorvaEncryptionSession_Id(MorvaEncryptionSession* session);
/* A new record of how the key was obtained
 * (MorvaEncryptionSessionRetrievalDetails_Free); NULL for an unknown handle. */
MorvaEncryptionSessionRetrievalDetails* MorvaEncryptionSession_RetrievalDetails(MorvaEncryptionSession* session);
/* Releases the handle; a session still held by a list lives on there. NULL
 * or a released handle does nothing. Safe while another thread uses the
 * session: that call keeps it alive until it returns. */
void MorvaEncryptionSession_Free(MorvaEncryptionSession* session);

/* Seals a text into a message envelope ({"data", "sessionId"}); *encrypted
 * (free()). No lock, no request. */
int MorvaEncryptionSession_EncryptMessage(MorvaEncryptionSession* session, const char* clear, char** encrypted,
                                          MorvaError** err);
/* Opens a message envelope of this session; *clear (free()) ends at the
 * first NUL of the message. Errors: "DECRYPT_MESSAGE_INVALID_SESSION_ID",
 * "DECRYPT_MESSAGE_CANNOT_UNMARSHAL", "SYMKEY_DECRYPT_MAC_MISMATCH". */
int MorvaEncryptionSession_DecryptMessage(MorvaEncryptionSession* session, const char* encrypted, char** clear,
                                          MorvaError** err);
/* Encrypts file content held in memory under `filename`; *encrypted (free())
 * and *encryptedLen. */
int MorvaEncryptionSession_EncryptFile(MorvaEncryptionSession* session, const unsigned char* content, int contentLen,
                                       const char* filename, unsigned char** encrypted, int* encryptedLen,
                                       MorvaError** err);
/* Decrypts an encrypted file held in memory (the MAC checked first) into a
 * new MorvaClearFile (MorvaClearFile_Free). Errors:
 * "DECRYPT_UNEXPECTED_SESSION_ID", "SYMKEY_DECRYPT_MAC_MISMATCH", header errors. */
int MorvaEncryptionSession_DecryptFile(MorvaEncryptionSession* session, const unsigned char* encrypted,
                                       int encryptedLen, MorvaClearFile** result, MorvaError** err);
/* Encrypts the file at `clearPath` into a new file beside it ("<name>.morva",
 * numbered when taken; never overwrites); *encryptedPath (free()). */
int MorvaEncryptionSession_EncryptFileFromPath(MorvaEncryptionSession* session, const char* clearPath,
                                               char** encryptedPath, MorvaError** err);
/* Decrypts the file at `encryptedPath` into a new file beside it named after
 * the stored name (numbered when taken), given that name only once the MAC
 * matched; *clearPath (free()). */
int MorvaEncryptionSession_DecryptFileFromPath(MorvaEncryptionSession* session, const char* encryptedPath,
                                               char** clearPath, MorvaError** err);
/* The session as a text holding its key (keep it as secret as the data);
 * *serialized (free()). */
int MorvaEncryptionSession_Serialize(MorvaEncryptionSession* session, char** serialized, MorvaError** err);

/* ================================================================= sharing */

/*
 * Wraps the key for every device of `recipients` (users or groups; NULL:
 * none) in one request; *statuses: a new list with one status per recipient
 * (MorvaActionStatusArray_Free), a failed recipient not failing the call.
 * After a 403 "NO_ACL" or "UNAUTHORIZED_MESSAGE" the request is sent once
 * more looking through groups and proxies. Errors: "INVALID_UUID_SLICE",
 * "NOT_UNIQUE", "SDK_CLOSED", "REQUIRE_ACCOUNT", contact and server errors.
 */
int MorvaEncryptionSession_AddRecipients(MorvaEncryptionSession* session, MorvaRecipientsWithRightsArray* recipients,
                                         MorvaActionStatusArray** statuses, MorvaError** err);
/* Lets the members of session `proxySessionId` (readable directly by this
 * device, or cached; its key is cached) read this session with the rights
 * given. Errors: those of a retrieval of the proxy, server errors. */
int MorvaEncryptionSession_AddProxySession(MorvaEncryptionSession* session, const char* proxySessionId, int read,
                                           int forward, int revoke, MorvaError** err);
/*
 * Revokes users or groups and proxy sessions (NULL lists: none; two empty
 * lists send nothing); *result: a new MorvaRevokeResult
 * (MorvaRevokeResult_Free). The cached key is dropped when the caller's own
 * way to it may be gone.
 */
int MorvaEncryptionSession_RevokeRecipients(MorvaEncryptionSession* session, MorvaStringArray* userIds,
                                            MorvaStringArray* proxySessionIds, MorvaRevokeResult** result,
                                            MorvaError** err);
/* Revokes everyone, the caller included; *result as for RevokeRecipients. */
int MorvaEncryptionSession_RevokeAll(MorvaEncryptionSession* session, MorvaRevokeResult** result, MorvaError** err);
/* Revokes everyone but the caller; *result as for RevokeRecipients. */
int MorvaEncryptionSession_RevokeOthers(MorvaEncryptionSession* session, MorvaRevokeResult** result,
                                        MorvaError** err);
/*
 * Gives the holder of an authentication factor ("EM" or "SMS" and its value)
 * access: the key is sealed with the 64-byte over-encryption key and stored
 * for the factor with the rights given; *accessId (free()). Errors:
 * "SYMKEY_DECODE_INVALID_LENGTH" (nothing sent),
 * "TMR_ACCESS_UNEXPECTED_RESPONSE", "TMR_ACCESS_ERROR", server errors.
 */
int MorvaEncryptionSession_AddTmrAccess(MorvaEncryptionSession* session, const char* factorType,
                                        const char* factorValue, const unsigned char* overEncryptionKey,
                                        int overEncryptionKeyLen, int read, int forward, int revoke, char** accessId,
                                        MorvaError** err);
/* The same for several factors in one request (NULL: none); *statuses: a new
 * list with one status per factor value (MorvaActionStatusArray_Free). */
int MorvaEncryptionSession_AddMultipleTmrAccesses(MorvaEncryptionSession* session,
                                                  MorvaTmrRecipientsWithRightsArray* recipients,
                                                  MorvaActionStatusArray** statuses, MorvaError** err);
/*
 * Retrieves `sessionId` through a two-man-rule access: the accesses `tmrJWT`
 * opens for that session, filtered by `filters` (NULL: none), the first the
 * 64-byte over-encryption key opens giving the key; with useCache a cached
 * key is served without a request. *result: a new handle. Errors:
 * "SDK_CLOSED", "REQUIRE_ACCOUNT",
 * "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID",
 * "SYMKEY_DECODE_INVALID_LENGTH", "TMR_ACCESS_NOT_FOUND",
 * "MULTIPLE_TMR_ACCESS_FOUND" (several and tryIfMultiple 0),
 * "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE", server errors.
 */
int MorvaSdk_RetrieveEncryptionSessionByTmr(MorvaSdk* sdk, const char* tmrJWT, const char* sessionId,
                                            const unsigned char* overEncryptionKey, int overEncryptionKeyLen,
                                            const MorvaTmrAccessesRetrievalFilters* filters, int tryIfMultiple,
                                            int useCache, MorvaEncryptionSession** result, MorvaError** err);

/* ================================================================== groups */

/*
 * A group is a pseudo-user: sessions made for its id are opened by every
 * member (retrieval with lookupGroupKey). A change needs the current user to
 * be an admin ("GROUPS_NOT_ADMIN") and a member ("GROUPS_NOT_MEMBER").
 */

/*
 * Creates a group of `members` (the current user among them) administered
 * by `admins` (the current user among them, each a member); the key pair may
 * be NULL, NULL. *groupId (free()). Errors: "GROUPS_CREATE_SELF_NOT_ADMIN",
 * "GROUPS_CREATE_ADMIN_NOT_MEMBER", "INVALID_UUID_SLICE", "NOT_UNIQUE" (a
 * repeated member, or a key pair the instance holds; all before any
 * request), "C_INVALID_PREGENERATED_KEY", server errors; after
 * the server created the group, a failure's Details begin with "group <id>".
 * "NOT_UNIQUE" also when the server names for the new group an id this
 * instance already holds (its own user or device, a contact, a group):
 * nothing is then stored under it. Once the server holds the group whole,
 * the call succeeds, even when its last answer was lost or the local write
 * failed (as for every group change). A call that repeats one whose outcome
 * was not known (same name, members and admins in any order, and the same
 * pair if one was given, no pair if none was) gets that group rather than a
 * second one, also after the instance was closed and opened again, or after
 * the process died: once the server has named the group, the instance writes
 * it down before it starts the group's chain (a failed write fails the call
 * with nothing more sent). While the group's chain cannot be read, the
 * repeat fails with that read's error, saying the earlier outcome "is not
 * known yet", and sends nothing. What the instance cannot see it cannot
 * undo: a chain start that the server applies after the instance saw it not
 * started (a request the network delivers late), or a server that shows a
 * started chain as empty, lets a repeat make a second group, with the given
 * pair if there was one. Of the groups no repeat claimed, the eight most
 * recent are kept for one, not counting one that a running call is handing
 * back or still making. A given pair whose creation's first answer was lost
 * is held for that creation's repeat alone, which makes the group with it
 * (see the pre-generated pairs above).
 */
int MorvaSdk_CreateGroup(MorvaSdk* sdk, const char* groupName, MorvaStringArray* members, MorvaStringArray* admins,
                         const char* encryptionPrivateKey, const char* signingPrivateKey, char** groupId,
                         MorvaError** err);

/*
 * Adds `members` (none in the group yet, each once, not the group) and makes
 * `admins` (among them) admins; they open every session of the group, also
 * older ones. Errors besides: "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER",
 * "GROUPS_GROUP_CANNOT_BE_MEMBER", "NOT_UNIQUE",
 * "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP", "GROUPS_ADD_MEMBERS_REVOKED_USER".
 */
int MorvaSdk_AddGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members, MorvaStringArray* admins,
                             MorvaError** err);

/* Removes `members` (each a member); the keys are not renewed. Errors
 * besides: "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP", server errors. */
int MorvaSdk_RemoveGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members, MorvaError** err);

/* Makes `toAdd` admins and `toRemove` plain members (each a member; an id in
 * both ends as a plain member). Errors besides:
 * "GROUPS_SET_ADMINS_ADDED_NOT_MEMBER", "GROUPS_SET_ADMINS_REMOVED_NOT_MEMBER". */
int MorvaSdk_SetGroupAdmins(MorvaSdk* sdk, const char* groupId, MorvaStringArray* toAdd, MorvaStringArray* toRemove,
                            MorvaError** err);

/* A new key generation for the group, wrapped for every member's devices;
 * older sessions stay readable. The key pair may be NULL, NULL. Errors
 * besides: "INVALID_UUID", "C_INVALID_PREGENERATED_KEY", "NOT_UNIQUE" (a
 * pair the instance holds, the group's own keys among them; nothing sent),
 * "GROUPS_GROUP_RENEW_KEY_CANNOT_DECRYPT_TMR_TEMP_KEY", server errors; a
 * failure whose outcome cannot be told says it "is not known". A call
 * repeating, with the same pair, a renewal of the group whose outcome was
 * not known succeeds without sending a second renewal when the server
 * applied the first, and renews when it did not. A pair that a renewal
 * made the group's current keys is done, whenever it is asked for again
 * (nothing is sent): only the keys the group was created with, or keys
 * renewed away since, are refused as the group's own. */
int MorvaSdk_RenewGroupKey(MorvaSdk* sdk, const char* groupId, const char* encryptionPrivateKey,
                           const char* signingPrivateKey, MorvaError** err);

/* *shouldRenew: 1 when the group's keys expire within 180 days and the
 * current user is an admin, else 0 (no request for a group known to expire
 * later). Errors: "INVALID_UUID", "GROUPS_NOT_MEMBER", "MEMBER_NOT_IN_GROUP". */
int MorvaSdk_ShouldRenewGroup(MorvaSdk* sdk, const char* groupId, int* shouldRenew, MorvaError** err);

/*
 * Group two-man-rule temporary keys: an admin makes one for a factor ("EM"
 * or "SMS" and its value) and a 64-byte over-encryption key handed out of
 * band; whoever proves the factor (a two-man-rule JWT) and holds the key
 * converts it and becomes a member (an admin when IsAdmin). Key renewals
 * keep temporary keys convertible.
 */

/* A new temporary key of the group (an admin only); *result: the server's
 * record (MorvaGroupTMRTemporaryKey_Free). Errors: "INVALID_UUID",
 * "INVALID_AUTH_FACTOR_TYPE", "INVALID_AUTH_FACTOR_VALUE_EM",
 * "INVALID_AUTH_FACTOR_VALUE_SMS", "SYMKEY_DECODE_INVALID_LENGTH",
 * "MEMBER_NOT_IN_GROUP", server errors. */
int MorvaSdk_CreateGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* authFactorType,
                                        const char* authFactorValue, int isAdmin,
                                        const unsigned char* overEncryptionKey, int overEncryptionKeyLen,
                                        MorvaGroupTMRTemporaryKey** result, MorvaError** err);

/* The group's temporary keys (admins only): page `page` (below 1: page 1),
 * or with `all` every page from it on. *nbPage: the page count; *result: a
 * new list (MorvaGroupTMRTemporaryKeysArray_Free). */
int MorvaSdk_ListGroupTMRTemporaryKeys(MorvaSdk* sdk, const char* groupId, int page, int all, int* nbPage,
                                       MorvaGroupTMRTemporaryKeysArray** result, MorvaError** err);

/* Deletes a temporary key (admins only). */
int MorvaSdk_DeleteGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* temporaryKeyId,
                                        MorvaError** err);

/* The temporary keys the holder of `tmrJWT` may convert; `options` may be
 * NULL (page 1 of every group). Writes as MorvaSdk_ListGroupTMRTemporaryKeys. */
int MorvaSdk_SearchGroupTMRTemporaryKeys(MorvaSdk* sdk, const char* tmrJWT,
                                         const MorvaSearchGroupTMRTemporaryKeysOpts* options, int* nbPage,
                                         MorvaGroupTMRTemporaryKeysArray** result, MorvaError** err);

/*
 * The current user joins the group through the temporary key, proving its
 * factor with `tmrJWT` and opening it with the over-encryption key; with
 * deleteOnConvert the server deletes the key. Errors: "INVALID_UUID",
 * "SYMKEY_DECRYPT_MAC_MISMATCH" (wrong key), "SYMKEY_DECODE_INVALID_LENGTH",
 * "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK" (no key or
 * no generation to convert), "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN",
 * chain errors, server errors ("INVALID_TMR_JWT"; a JWT holding CR or LF is
 * refused before any request).
 */
int MorvaSdk_ConvertGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* temporaryKeyId,
                                         const char* tmrJWT, const unsigned char* overEncryptionKey,
                                         int overEncryptionKeyLen, int deleteOnConvert, MorvaError** err);

/* ============================================================== connectors */

/*
 * A connector binds a user to an e-mail address (type "EM") or an
 * application-specific id (type "AP": a custom id, "@", the application id).
 * These functions need an account ("SDK_CLOSED", "REQUIRE_ACCOUNT"); two
 * calls on one connector may interleave, the last one's view is cached.
 */

/* The user id behind each connector (NULL list: none), one request per 10;
 * *result: a new list, one id per connector in order (MorvaStringArray_Free).
 * Errors: "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS",
 * "GET_MORVA_IDS_UNKNOWN_CONNECTORS", "INVALID_CONNECTOR_TYPE". */
int MorvaSdk_GetMorvaIdsFromConnectors(MorvaSdk* sdk, MorvaConnectorTypeValueArray* connectors,
                                       MorvaStringArray** result, MorvaError** err);

/* The cached connectors of a user, no request; *result: a new list
 * (MorvaConnectorsArray_Free), empty when none. Errors: "INVALID_UUID". */
int MorvaSdk_GetConnectorsFromMorvaId(MorvaSdk* sdk, const char* userId, MorvaConnectorsArray** result,
                                      MorvaError** err);

/*
 * Adds a connector to the current user (the value comes before the type);
 * without `preValidationToken` (NULL: none) it stays pending ("PE") until
 * MorvaSdk_ValidateConnector. *result: the new connector (MorvaConnector_Free).
 * Errors: "ADD_CONNECTOR_EMPTY_VALUE", "ADD_CONNECTOR_INVALID_VALUE_EMAIL",
 * "ADD_CONNECTOR_INVALID_VALUE_AP", "ADD_CONNECTOR_INVALID_TYPE".
 */
int MorvaSdk_AddConnector(MorvaSdk* sdk, const char* value, const char* type,
                          const MorvaPreValidationToken* preValidationToken, MorvaConnector** result,
                          MorvaError** err);

/* Validates a pending connector with the challenge its owner received;
 * *result: the connector (MorvaConnector_Free). Errors: "INVALID_UUID",
 * "VALIDATE_CONNECTOR_INVALID_CHALLENGE". */
int MorvaSdk_ValidateConnector(MorvaSdk* sdk, const char* connectorId, const char* challenge,
                               MorvaConnector** result, MorvaError** err);

/* Removes a connector of the current user and forgets it locally; *result:
 * the removed connector (MorvaConnector_Free). Errors: "INVALID_UUID". */
int MorvaSdk_RemoveConnector(MorvaSdk* sdk, const char* connectorId, MorvaConnector** result, MorvaError** err);

/* The current user's connectors ("VO" and "PE", the "VO" ones cached);
 * *result: a new list (MorvaConnectorsArray_Free). */
int MorvaSdk_ListConnectors(MorvaSdk* sdk, MorvaConnectorsArray** result, MorvaError** err);

/* One connector of the current user, whatever its state, cached; *result
 * (MorvaConnector_Free). Errors: "INVALID_UUID". */
int MorvaSdk_RetrieveConnector(MorvaSdk* sdk, const char* connectorId, MorvaConnector** result, MorvaError** err);

/* =========================================================== re-encryption */

/*
 * Wraps for device `deviceId` of the current user the session keys the
 * server lists as missing for it, in batches, with this device's keys;
 * waits while the device is not provisioned yet and restarts a failed run
 * (`options` by value: start from MorvaMassReencryptOptions_Defaults()). On
 * success the counts go into *response (not NULL); on failure it is left
 * unchanged. MorvaSdk_Close ends the waits ("SDK_CLOSED"). Errors besides:
 * "OTHER_ERROR" (RetrieveBatchSize below 1; nothing sent), "INVALID_DEVICE_ID", "UNKNOWN_DEVICE",
 * "CONTACTS_CONTACT_REMOVED", server errors (406 "DEVICE_NOT_PROVISIONED_YET").
 */
int MorvaSdk_MassReencrypt(MorvaSdk* sdk, const char* deviceId, MorvaMassReencryptOptions options,
                           MorvaMassReencryptResponse* response, MorvaError** err);

/* The current user's devices that lack session keys (no request with a
 * single device); *result: a new list (MorvaDeviceMissingKeysArray_Free). */
int MorvaSdk_DevicesMissingKeys(MorvaSdk* sdk, int forceLocalAccountUpdate, MorvaDeviceMissingKeysArray** result,
                                MorvaError** err);

/*
 * Turns the two-man-rule accesses `tmrJWT` opens (selected by `filters`;
 * NULL: all) into session keys for every device of the current user, with
 * the 64-byte over-encryption key; deleteOnConvert also deletes them. *result:
 * a new record (MorvaConvertTmrAccessesResult_Free). Errors: "SDK_CLOSED",
 * "REQUIRE_ACCOUNT", "INVALID_UUID", "SYMKEY_DECODE_INVALID_LENGTH",
 * "TMR_ACCESS_CANNOT_DECRYPT_ON_CONVERT", contact and server errors; batches
 * sent before a failure stay applied.
 */
int MorvaSdk_ConvertTmrAccesses(MorvaSdk* sdk, const char* tmrJWT, const unsigned char* overEncryptionKey,
                                int overEncryptionKeyLen, const MorvaTmrAccessesConvertFilters* filters,
                                int deleteOnConvert, MorvaConvertTmrAccessesResult** result, MorvaError** err);

/* ================================================================= plugins */

/*
 * Identity backup plugins, used without an instance: an exported identity
 * kept encrypted on the Vesk key-storage server and given back later, on any
 * machine. Plugins log to standard output and never log a secret. Texts sent
 * in headers (AppId, Platform, the two-man-rule session id) must not hold CR
 * or LF ("REQUEST_ERROR", nothing sent).
 */

/* Makes a password plugin from `options` (not NULL; only read). Cannot fail:
 * returns 0 and *result (MorvaVeskPasswordPlugin_Free); `err` is never written.
 * Its operations refuse a NULL `userId` ("OTHER_ERROR") and texts that are not
 * UTF-8 before anything is sent; an empty `userId` is an id like any other. */
int MorvaVeskPasswordPlugin_Initialize(const MorvaVeskPasswordPluginInitializeOptions* options,
                                       MorvaVeskPasswordPlugin** result, MorvaError** err);
/* Releases the handle; NULL and a released handle do nothing. */
void MorvaVeskPasswordPlugin_Free(MorvaVeskPasswordPlugin* plugin);

/* Saves `identity` for `userId` under `password` (a fresh salt each time: a
 * save replaces the entry of the same password); *veskId (free()). Errors:
 * "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD", "VESKTMR_SAVE_IDENTITY_NO_IDENTITY"
 * (`identity` NULL or `identityLen` negative; a non-NULL buffer of length 0 is
 * an empty identity), server errors. */
int MorvaVeskPasswordPlugin_SaveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                     const char* password, const unsigned char* identity,
                                                     int identityLen, char** veskId, MorvaError** err);
/* Saves `identity` under the application's keys (`rawStorageKey` names the
 * entry, the 64-byte `rawEncryptionKey` encrypts it); *veskId (free()).
 * Errors: "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT",
 * "SYMKEY_DECODE_INVALID_LENGTH", "VESKTMR_SAVE_IDENTITY_NO_IDENTITY" (as for
 * a save with a password; all before any request), server errors. */
int MorvaVeskPasswordPlugin_SaveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                    const char* rawStorageKey, const unsigned char* rawEncryptionKey,
                                                    int rawEncryptionKeyLen, const unsigned char* identity,
                                                    int identityLen, char** veskId, MorvaError** err);
/* The identity saved under `password`: *identity (free()) and its length.
 * Errors: "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD",
 * "VESKPASSWORD_CANNOT_FIND_IDENTITY", "VESKPASSWORD_INVALID_B64",
 * decryption and server errors. */
int MorvaVeskPasswordPlugin_RetrieveIdentityFromPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                         const char* password, unsigned char** identity,
                                                         int* identityLen, MorvaError** err);
/* The same with raw keys; a missing entry is the server's own error. */
int MorvaVeskPasswordPlugin_RetrieveIdentityFromRawKeys(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                        const char* rawStorageKey,
                                                        const unsigned char* rawEncryptionKey,
                                                        int rawEncryptionKeyLen, unsigned char** identity,
                                                        int* identityLen, MorvaError** err);
/* Moves the identity from `currentPassword` to `newPassword` (the old entry
 * then holds an empty identity); *veskId: the new entry's id (free()).
 * Errors: "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD",
 * "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD",
 * "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD", those of a retrieval and a save. */
int MorvaVeskPasswordPlugin_ChangeIdentityPassword(MorvaVeskPasswordPlugin* plugin, const char* userId,
                                                   const char* currentPassword, const char* newPassword,
                                                   char** veskId, MorvaError** err);

/* Makes a two-man-rule plugin (the identity released inside a server session
 * authenticated by a challenge sent to the user's factor, encrypted with a
 * 64-byte key). Cannot fail; *result (MorvaVeskTMRPlugin_Free). */
int MorvaVeskTMRPlugin_Initialize(const MorvaVeskTMRPluginInitializeOptions* options, MorvaVeskTMRPlugin** result,
                                  MorvaError** err);
/* Releases the handle; NULL and a released handle do nothing. */
void MorvaVeskTMRPlugin_Free(MorvaVeskTMRPlugin* plugin);

/* Saves `identity` encrypted with the 64-byte `tmrKey` in server session
 * `sessionId`, validating a non-empty `challenge` first; *result: a new
 * response (MorvaVeskTMRPluginSaveIdentityResponse_Free). Errors:
 * "SYMKEY_DECODE_INVALID_LENGTH", then "VESKTMR_SAVE_IDENTITY_NO_IDENTITY"
 * (`identity` NULL or `identityLen` negative), both before any request;
 * server errors. */
int MorvaVeskTMRPlugin_SaveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                    const char* authFactorValue, const unsigned char* tmrKey, int tmrKeyLen,
                                    const unsigned char* identity, int identityLen, const char* challenge,
                                    MorvaVeskTMRPluginSaveIdentityResponse** result, MorvaError** err);
/* Validates `challenge` (even empty) and gives back the identity in a new
 * response (MorvaVeskTMRPluginRetrieveIdentityResponse_Free). Errors:
 * "SYMKEY_DECODE_INVALID_LENGTH", "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA",
 * "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA", server errors. */
int MorvaVeskTMRPlugin_RetrieveIdentity(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                        const char* authFactorValue, const unsigned char* tmrKey, int tmrKeyLen,
                                        const char* challenge, MorvaVeskTMRPluginRetrieveIdentityResponse** result,
                                        MorvaError** err);
/* A factor token for the session (validating a non-empty `challenge` first)
 * in a new response (MorvaVeskTMRPluginGetFactorTokenResponse_Free). */
int MorvaVeskTMRPlugin_GetFactorToken(MorvaVeskTMRPlugin* plugin, const char* sessionId, const char* authFactorType,
                                      const char* authFactorValue, const char* challenge,
                                      MorvaVeskTMRPluginGetFactorTokenResponse** result, MorvaError** err);

/* =============================================================== utilities */

/* No instance needed; safe from any number of threads at once. */

/* A new RSA private key as a private-key text (*privateKey, a secret;
 * free()). size 0 means 4096; otherwise 1024, 2048 or 4096, else
 * "ASYMKEY_GENERATE_INVALID_SIZE". */
int MorvaUtils_GeneratePrivateKey(int size, char** privateKey, MorvaError** err);

/* The private-key text of an RSA key given as padded standard base64 of its
 * PKCS#1 DER encoding (*privateKey, a secret; free()). Errors: "OTHER_ERROR"
 * for a text that is not base64, bytes that are not a PKCS#1 private key, a
 * public exponent that is even or below 3, or a private half that does not
 * match the public half; "ASYMKEY_GENERATE_INVALID_SIZE" for a modulus of
 * another size than 1024, 2048 or 4096 bits. */
int MorvaUtils_PKCS1DERtoPKCS8(const char* pkcs1Base64, char** privateKey, MorvaError** err);

/* The session id carried by an encrypted file on disk; *sessionId (free()). */
int MorvaUtils_ParseSessionIdFromFile(const char* path, char** sessionId, MorvaError** err);
/* The session id carried by encrypted file bytes; *sessionId (free()). */
int MorvaUtils_ParseSessionIdFromBytes(const unsigned char* data, int dataLen, char** sessionId, MorvaError** err);
/* The session id of a message envelope ("" when it has none); *sessionId (free()). */
int MorvaUtils_ParseSessionIdFromMessage(const char* message, char** sessionId, MorvaError** err);

/* ================================================================= records */

/*
 * Out-records are built by the library and owned by the caller until their
 * _Free (each text and buffer in them is a block of its own; list fields are
 * released with the record, never on their own). In-records are filled by
 * the caller, only read during the call, and stay the caller's; the _Free of
 * an in-record serves a caller that filled its texts with malloc'ed copies.
 * Records are plain data: one owner at a time, no lock.
 */

/* Options of MorvaSdk_Initialize (in-record). */
struct MorvaInitializeOptions {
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
};

/* The current account (out). */
struct MorvaAccountInfo {
  char* UserId;
  char* DeviceId;
  long long DeviceExpires; /* expiry of the device keys, Unix seconds; 0 when unknown */
};
/* Releases UserId, DeviceId, then the record. NULL does nothing. */
void MorvaAccountInfo_Free(MorvaAccountInfo* info);

/* A new device of the account (out). */
struct MorvaCreateSubIdentityResponse {
  char* DeviceId;           /* the new device's id */
  unsigned char* BackupKey; /* the new device's exported identity: holds its private keys */
  int BackupKeyLen;
};
/* Releases DeviceId, BackupKey (wiped first), then the record. NULL does nothing. */
void MorvaCreateSubIdentityResponse_Free(MorvaCreateSubIdentityResponse* response);

/* The hash of one block of a user's chain (out). */
struct MorvaGetSigchainResponse {
  char* Hash;   /* the block's hash; never NULL */
  int Position; /* the block's position in the chain */
};
/* Releases Hash, then the record. NULL does nothing. */
void MorvaGetSigchainResponse_Free(MorvaGetSigchainResponse* response);

/* Whether a hash occurs in a user's chain (out). It holds no pointer and has
 * no _Free: the caller releases it with free(). */
struct MorvaCheckSigchainResponse {
  int Found;        /* 1 when the hash was found, else 0 */
  int Position;     /* where it was found; 0 when not found */
  int LastPosition; /* position of the chain's last block (its length minus 1) */
};

/* How a session's key was obtained. */
typedef enum MorvaEncryptionSessionRetrievalFlow {
  MORVA_RETRIEVAL_FLOW_CREATED = 0,        /* created by this instance */
  MORVA_RETRIEVAL_FLOW_DIRECT = 1,         /* wrapped for the current device */
  MORVA_RETRIEVAL_FLOW_VIA_GROUP = 2,      /* through a group the user belongs to */
  MORVA_RETRIEVAL_FLOW_VIA_PROXY = 3,      /* through a proxy session */
  MORVA_RETRIEVAL_FLOW_VIA_TMR_ACCESS = 6  /* through a two-man-rule access */
} MorvaEncryptionSessionRetrievalFlow;

/* Retrieval details of a session (out). */
struct MorvaEncryptionSessionRetrievalDetails {
  MorvaEncryptionSessionRetrievalFlow Flow;
  char* GroupId;        /* the group (flow 2), else NULL */
  char* ProxySessionId; /* the proxy session (flow 3), else NULL */
  int FromCache;        /* 1 when the key was served from the session cache */
};
/* Releases GroupId, ProxySessionId (when not NULL), then the record. NULL does nothing. */
void MorvaEncryptionSessionRetrievalDetails_Free(MorvaEncryptionSessionRetrievalDetails* details);

/* A decrypted file (out). */
struct MorvaClearFile {
  char* Filename;             /* the file name carried by the encrypted file */
  char* SessionId;            /* the session the file was encrypted with */
  unsigned char* FileContent; /* the clear bytes (never NULL) */
  int FileContentLen;
};
/* Releases Filename, SessionId, FileContent, then the record. NULL does nothing. */
void MorvaClearFile_Free(MorvaClearFile* file);

/*
 * The status of one item of a multi-item operation (out), owned by the list
 * that holds it:
 *   AddRecipients:          Id = recipient id, Success when its status is 200,
 *                           ErrorCode = "<error id> <error code>" or NULL,
 *                           Result NULL.
 *   AddMultipleTmrAccesses: Id = factor value, Success when its status is 200,
 *                           ErrorCode = "<error status> <error code>" or NULL,
 *                           Result = the new access's id or NULL.
 *   revocations:            Id = user id or proxy session id, Success when the
 *                           server answered "ok", ErrorCode and Result NULL.
 */
struct MorvaActionStatus {
  char* Id;
  int Success;     /* 1 when the item succeeded, else 0 */
  char* ErrorCode; /* the item's error text, or NULL */
  char* Result;    /* the id the item produced, or NULL */
};
/* For a record in no list: releases Id, ErrorCode and Result (when not
 * NULL), then the record. NULL does nothing. */
void MorvaActionStatus_Free(MorvaActionStatus* status);

/* The result of a revocation (out): one status per user id and one per proxy
 * session id the server answered for. */
struct MorvaRevokeResult {
  MorvaActionStatusArray* Recipients;
  MorvaActionStatusArray* ProxySessions;
};
/* Releases both lists with their records, then the record. NULL does nothing. */
void MorvaRevokeResult_Free(MorvaRevokeResult* result);

/* Filters of MorvaSdk_RetrieveEncryptionSessionByTmr (in); NULL or ""
 * filters nothing. */
struct MorvaTmrAccessesRetrievalFilters {
  char* CreatedById; /* only accesses created by this user */
  char* TmrAccessId; /* only this access */
};
/* Frees the two texts, not the record. NULL does nothing. */
void MorvaTmrAccessesRetrievalFilters_Free(MorvaTmrAccessesRetrievalFilters* filters);

/* A group temporary key as the server describes it (out). */
struct MorvaGroupTMRTemporaryKey {
  char* Id;
  char* GroupId;
  int IsAdmin;        /* 1: who converts it becomes an admin */
  char* CreatedById;  /* the admin who made it */
  long long Created;  /* Unix seconds */
  char* AuthFactorType;
};
/* Releases Id, GroupId, CreatedById, AuthFactorType, then the record. NULL
 * does nothing. */
void MorvaGroupTMRTemporaryKey_Free(MorvaGroupTMRTemporaryKey* key);

/* Options of MorvaSdk_SearchGroupTMRTemporaryKeys (in). */
struct MorvaSearchGroupTMRTemporaryKeysOpts {
  char* GroupId; /* NULL or "": every group */
  int Page;      /* below 1: page 1 */
  int All;       /* non-zero: every page from Page on */
};
/* Frees GroupId, not the record. NULL does nothing. */
void MorvaSearchGroupTMRTemporaryKeysOpts_Free(MorvaSearchGroupTMRTemporaryKeysOpts* opts);

/* A connector (out), owned by the caller or by the MorvaConnectorsArray
 * holding it. */
struct MorvaConnector {
  char* MorvaId; /* the owner's user id */
  char* Type;    /* "EM" or "AP" */
  char* Value;   /* the address or id */
  char* Id;      /* the connector's id on the server (may be "" for one learned by resolution) */
  char* State;   /* "PE" pending, "VO" validated (others pass through) */
};
/* Releases MorvaId, Type, Value, Id, State, then the record. NULL does nothing. */
void MorvaConnector_Free(MorvaConnector* connector);

/* Proof that the application already validated a connector's value (in),
 * only read by MorvaSdk_AddConnector. */
struct MorvaPreValidationToken {
  char* DomainValidationKeyId;
  char* Nonce;
  char* Token;
};
/* For a record and texts all from malloc(): releases DomainValidationKeyId,
 * Nonce, Token, then the record. NULL does nothing. */
void MorvaPreValidationToken_Free(MorvaPreValidationToken* token);

/* Options of MorvaSdk_MassReencrypt (in, by value). Durations in
 * milliseconds. A zero-filled record is refused (RetrieveBatchSize 0). */
struct MorvaMassReencryptOptions {
  int Retries;                        /* restarts after a failed run */
  int RetrieveBatchSize;              /* missing keys fetched per batch; at least 1 */
  long long WaitBetweenRetries;       /* pause before a restart, ms */
  int WaitProvisioning;               /* non-zero: wait while the device is not provisioned yet */
  long long WaitProvisioningTime;     /* first provisioning wait, ms */
  long long WaitProvisioningTimeMax;  /* upper bound of a provisioning wait, ms */
  long long WaitProvisioningTimeStep; /* increment of the provisioning wait, ms */
  int WaitProvisioningRetries;        /* number of provisioning waits */
  int ForceLocalAccountUpdate;        /* non-zero: refresh the own account first */
};
/* The default options, by value: Retries 3, RetrieveBatchSize 1000,
 * WaitBetweenRetries 3 ms, WaitProvisioning 1, WaitProvisioningTime 5 ms,
 * WaitProvisioningTimeMax 10 ms, WaitProvisioningTimeStep 1 ms,
 * WaitProvisioningRetries 100, ForceLocalAccountUpdate 0. */
MorvaMassReencryptOptions MorvaMassReencryptOptions_Defaults(void);

/* Counts of MorvaSdk_MassReencrypt, in the caller's record (it has no
 * _Free). Each message key counts once per call, restarts included. */
struct MorvaMassReencryptResponse {
  int Reencrypted; /* keys the server accepted for the device */
  int Failed;      /* keys not opened, not re-wrapped or refused, and never accepted later */
};

/* A device that lacks session keys (out), owned by the list that holds it. */
struct MorvaDeviceMissingKeys {
  char* DeviceId;
};
/* For a record in no list: releases DeviceId, then the record. NULL does nothing. */
void MorvaDeviceMissingKeys_Free(MorvaDeviceMissingKeys* device);

/* Filters of MorvaSdk_ConvertTmrAccesses (in); NULL or "" filters nothing,
 * anything else must be a UUID. */
struct MorvaTmrAccessesConvertFilters {
  char* SessionId;   /* only accesses of this session */
  char* CreatedById; /* only accesses created by this user */
  char* TmrAccessId; /* only this access */
};
/* Frees the three texts, not the record. NULL does nothing. */
void MorvaTmrAccessesConvertFilters_Free(MorvaTmrAccessesConvertFilters* filters);

/* The merged answer of a conversion of two-man-rule accesses (out). */
struct MorvaConvertTmrAccessesResult {
  char* Status;                /* the last batch's status text ("" when nothing was sent) */
  MorvaStringArray* Converted; /* ids of the accesses fully converted, in order */
  int Succeeded;               /* accesses with at least one device key stored */
  int Errored;                 /* accesses the server refused */
};
/* Releases the Converted list, Status, then the record. NULL does nothing. */
void MorvaConvertTmrAccessesResult_Free(MorvaConvertTmrAccessesResult* result);

/* Options of MorvaVeskPasswordPlugin_Initialize (in; never written back). */
struct MorvaVeskPasswordPluginInitializeOptions {
  char* VeskURL;        /* base URL of the key-storage server */
  char* AppId;          /* application id, sent with every request and mixed into the derivations */
  signed char LogLevel; /* -1 trace ... 7 disabled, as for MorvaSdk_Initialize */
  int LogNoColor;       /* non-zero turns colours off */
  char* InstanceName;   /* added to every log line as "instance" when not empty */
  char* Platform;       /* name of the calling platform, sent in the version header */
};

/* Options of MorvaVeskTMRPlugin_Initialize (in; never written back): the
 * same fields, in the same order, as the password plugin's. */
struct MorvaVeskTMRPluginInitializeOptions {
  char* VeskURL;
  char* AppId;
  signed char LogLevel;
  int LogNoColor;
  char* InstanceName;
  char* Platform;
};

/* Answer of MorvaVeskTMRPlugin_SaveIdentity (out). */
struct MorvaVeskTMRPluginSaveIdentityResponse {
  char* VeskId;                 /* the storage id */
  char* AuthenticatedSessionId; /* the validated session, NULL when no challenge was given */
};
/* Releases VeskId, AuthenticatedSessionId (when not NULL), then the record.
 * NULL does nothing. */
void MorvaVeskTMRPluginSaveIdentityResponse_Free(MorvaVeskTMRPluginSaveIdentityResponse* response);

/* Answer of MorvaVeskTMRPlugin_RetrieveIdentity (out). */
struct MorvaVeskTMRPluginRetrieveIdentityResponse {
  unsigned char* Identity;      /* the exported identity */
  int IdentityLen;
  int ShouldRenewKey;           /* 1 when the server reports the session as not authenticated */
  char* AuthenticatedSessionId; /* the session to use from now on (never NULL) */
};
/* Releases Identity, AuthenticatedSessionId, then the record. NULL does nothing. */
void MorvaVeskTMRPluginRetrieveIdentityResponse_Free(MorvaVeskTMRPluginRetrieveIdentityResponse* response);

/* Answer of MorvaVeskTMRPlugin_GetFactorToken (out). */
struct MorvaVeskTMRPluginGetFactorTokenResponse {
  char* Token;                  /* the factor token */
  char* AuthenticatedSessionId; /* the session used (the given one without a challenge; never NULL) */
};
/* Releases Token, AuthenticatedSessionId, then the record. NULL does nothing. */
void MorvaVeskTMRPluginGetFactorTokenResponse_Free(MorvaVeskTMRPluginGetFactorTokenResponse* response);

/* =================================================================== lists */

/*
 * Every list is valid from its _New (or the function that hands it out)
 * until its _Free; _Free of NULL does nothing; a NULL list passed to a
 * function is an empty list. Elements are only ever appended. Value lists
 * copy what Add is given and hand out new copies from Get (free()); record
 * lists own their records: Add takes the record over (from malloc, in no
 * other list; never release it yourself), Get lends the stored pointer
 * (valid until the list's _Free) and _Free releases every record. A Get out
 * of range (negative included) changes nothing and returns NULL (writing
 * NULL, 0 and -1 rights through its out-pointers). Each list has its own
 * lock: Add and Get may meet on one list.
 */

/* Texts (value list). */
MorvaStringArray* MorvaStringArray_New(void);
/* Appends a copy of `text` (NULL appends ""). */
void MorvaStringArray_Add(MorvaStringArray* list, const char* text);
/* A new copy of the element (free()). */
char* MorvaStringArray_Get(MorvaStringArray* list, int index);
/* The number of elements. */
int MorvaStringArray_Size(MorvaStringArray* list);
/* Releases the list and its texts (copies got earlier stay the caller's). */
void MorvaStringArray_Free(MorvaStringArray* list);

/* Connector type and value pairs to resolve (value list; the type is checked
 * by the function that reads the list). */
MorvaConnectorTypeValueArray* MorvaConnectorTypeValueArray_New(void);
/* Appends copies of `type` and `value`. */
void MorvaConnectorTypeValueArray_Add(MorvaConnectorTypeValueArray* list, const char* type, const char* value);
/* Writes new copies of the type and the value (free() each). */
void MorvaConnectorTypeValueArray_Get(MorvaConnectorTypeValueArray* list, int index, char** type, char** value);
/* The number of elements. */
int MorvaConnectorTypeValueArray_Size(MorvaConnectorTypeValueArray* list);
/* Releases the list. */
void MorvaConnectorTypeValueArray_Free(MorvaConnectorTypeValueArray* list);

/* Recipients of a session (value list): user or group ids, each with rights
 * or with the server's default rights. */
MorvaRecipientsWithRightsArray* MorvaRecipientsWithRightsArray_New(void);
/* Appends a copy of `id` with the rights given (each granted only by 1). */
void MorvaRecipientsWithRightsArray_Add(MorvaRecipientsWithRightsArray* list, const char* id, int read, int forward,
                                        int revoke);
/* Appends a copy of `id` with the server's default rights. */
void MorvaRecipientsWithRightsArray_AddWithDefaultRights(MorvaRecipientsWithRightsArray* list, const char* id);
/* Writes a new copy of the id (free()) and the rights as 1 or 0, or -1, -1,
 * -1 for default rights. */
void MorvaRecipientsWithRightsArray_Get(MorvaRecipientsWithRightsArray* list, int index, char** id, int* read,
                                        int* forward, int* revoke);
/* The number of elements. */
int MorvaRecipientsWithRightsArray_Size(MorvaRecipientsWithRightsArray* list);
/* Releases the list. */
void MorvaRecipientsWithRightsArray_Free(MorvaRecipientsWithRightsArray* list);

/* Two-man-rule recipients (value list): a factor ("EM" or "SMS" and its
 * value), the 64-byte over-encryption key (a secret: the list's copy is
 * wiped when freed; its length is checked when the list is used) and rights
 * or the server's defaults. */
MorvaTmrRecipientsWithRightsArray* MorvaTmrRecipientsWithRightsArray_New(void);
/* Appends copies of the factor and the key, with the rights given. */
void MorvaTmrRecipientsWithRightsArray_Add(MorvaTmrRecipientsWithRightsArray* list, const char* factorType,
                                           const char* factorValue, const unsigned char* overEncryptionKey,
                                           int overEncryptionKeyLen, int read, int forward, int revoke);
/* Appends copies of the factor and the key, with the server's default rights. */
void MorvaTmrRecipientsWithRightsArray_AddWithDefaultRights(MorvaTmrRecipientsWithRightsArray* list,
                                                            const char* factorType, const char* factorValue,
                                                            const unsigned char* overEncryptionKey,
                                                            int overEncryptionKeyLen);
/* Writes new copies (free() each) of the factor type, the value and the key
 * with its length, then the rights as 1 or 0, or -1, -1, -1 for defaults. */
void MorvaTmrRecipientsWithRightsArray_Get(MorvaTmrRecipientsWithRightsArray* list, int index, char** factorType,
                                           char** factorValue, unsigned char** overEncryptionKey,
                                           int* overEncryptionKeyLen, int* read, int* forward, int* revoke);
/* The number of elements. */
int MorvaTmrRecipientsWithRightsArray_Size(MorvaTmrRecipientsWithRightsArray* list);
/* Releases the list (wiping its keys). */
void MorvaTmrRecipientsWithRightsArray_Free(MorvaTmrRecipientsWithRightsArray* list);

/* Sessions (value list holding the sessions themselves, which it keeps alive). */
MorvaEncryptionSessionArray* MorvaEncryptionSessionArray_New(void);
/* Appends the session itself (not a copy); its own handle stays as it was. */
void MorvaEncryptionSessionArray_Add(MorvaEncryptionSessionArray* list, MorvaEncryptionSession* session);
/* The element's session handle: the same handle at every call, released
 * once with MorvaEncryptionSession_Free (the list keeps its element). */
MorvaEncryptionSession* MorvaEncryptionSessionArray_Get(MorvaEncryptionSessionArray* list, int index);
/* The number of elements. */
int MorvaEncryptionSessionArray_Size(MorvaEncryptionSessionArray* list);
/* Releases the list; sessions got from it stay valid until their own _Free. */
void MorvaEncryptionSessionArray_Free(MorvaEncryptionSessionArray* list);

/* Connector records (record list). */
MorvaConnectorsArray* MorvaConnectorsArray_New(void);
/* Takes `connector` over. */
void MorvaConnectorsArray_Add(MorvaConnectorsArray* list, MorvaConnector* connector);
/* Lends the stored record. */
MorvaConnector* MorvaConnectorsArray_Get(MorvaConnectorsArray* list, int index);
/* The number of elements. */
int MorvaConnectorsArray_Size(MorvaConnectorsArray* list);
/* Releases the list and every record (MorvaConnector_Free). */
void MorvaConnectorsArray_Free(MorvaConnectorsArray* list);

/* Devices lacking session keys (record list). */
MorvaDeviceMissingKeysArray* MorvaDeviceMissingKeysArray_New(void);
/* Takes `device` over. */
void MorvaDeviceMissingKeysArray_Add(MorvaDeviceMissingKeysArray* list, MorvaDeviceMissingKeys* device);
/* Lends the stored record. */
MorvaDeviceMissingKeys* MorvaDeviceMissingKeysArray_Get(MorvaDeviceMissingKeysArray* list, int index);
/* The number of elements. */
int MorvaDeviceMissingKeysArray_Size(MorvaDeviceMissingKeysArray* list);
/* Releases the list and every record (MorvaDeviceMissingKeys_Free). */
void MorvaDeviceMissingKeysArray_Free(MorvaDeviceMissingKeysArray* list);

/* Statuses of a multi-item operation (record list), in no particular order. */
MorvaActionStatusArray* MorvaActionStatusArray_New(void);
/* Takes `status` over. */
void MorvaActionStatusArray_Add(MorvaActionStatusArray* list, MorvaActionStatus* status);
/* Lends the stored record. */
MorvaActionStatus* MorvaActionStatusArray_Get(MorvaActionStatusArray* list, int index);
/* The number of elements. */
int MorvaActionStatusArray_Size(MorvaActionStatusArray* list);
/* Releases the list and every record (MorvaActionStatus_Free). */
void MorvaActionStatusArray_Free(MorvaActionStatusArray* list);

/* Group temporary keys (record list). */
MorvaGroupTMRTemporaryKeysArray* MorvaGroupTMRTemporaryKeysArray_New(void);
/* Takes `key` over. */
void MorvaGroupTMRTemporaryKeysArray_Add(MorvaGroupTMRTemporaryKeysArray* list, MorvaGroupTMRTemporaryKey* key);
/* Lends the stored record. */
MorvaGroupTMRTemporaryKey* MorvaGroupTMRTemporaryKeysArray_Get(MorvaGroupTMRTemporaryKeysArray* list, int index);
/* The number of elements. */
int MorvaGroupTMRTemporaryKeysArray_Size(MorvaGroupTMRTemporaryKeysArray* list);
/* Releases the list and every record (MorvaGroupTMRTemporaryKey_Free). */
void MorvaGroupTMRTemporaryKeysArray_Free(MorvaGroupTMRTemporaryKeysArray* list);

#ifdef __cplusplus
}
#endif

#endif /* MORVA_H */
