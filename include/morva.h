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

#ifdef __cplusplus
}
#endif

#endif /* MORVA_H */
