/*
 * Defines the SDK's named error values, registers each with a code text and a default message, and
 * provides WithContext, which adds a context to an error. The MORVA_DEFINE_ERROR lines create the
 * values. RegisterErrors binds each value to its strings through one MORVA_REGISTER_ERROR call, in
 * the same order as the definitions. WithContext accepts any Error. Coded and API errors keep
 * their kind and gain the context in their details. Any other error becomes a plain error whose
 * text starts with the context.
 */
#include "sdk/common/errors.hpp"

namespace morva::sdk {

// Each value defined in this list is registered exactly once in RegisterErrors below, in the same
// order, so this list and that one stay one-to-one.
MORVA_DEFINE_ERROR(ErrorCreateAccountNoTeam);
MORVA_DEFINE_ERROR(ErrorPushJWTUnexpectedJoinTeam);
MORVA_DEFINE_ERROR(ErrorCurrentDeviceSigchainNotFound);
MORVA_DEFINE_ERROR(ErrorRevokeUnknownDevice);
MORVA_DEFINE_ERROR(ErrorPreRenewalWrongCurrentKey);
MORVA_DEFINE_ERROR(ErrorApiAddKeyMultistatusRequired);
MORVA_DEFINE_ERROR(ErrorNoTokenForYou);
MORVA_DEFINE_ERROR(ErrorGetMorvaIdsFromConnectorsNoConnectors);
MORVA_DEFINE_ERROR(ErrorGetMorvaIdsUnknownConnector);
MORVA_DEFINE_ERROR(ErrorAddConnectorEmptyValue);
MORVA_DEFINE_ERROR(ErrorAddConnectorInvalidValueAP);
MORVA_DEFINE_ERROR(ErrorAddConnectorInvalidValueEmail);
MORVA_DEFINE_ERROR(ErrorAddConnectorInvalidType);
MORVA_DEFINE_ERROR(ErrorValidateConnectorInvalidChallenge);
MORVA_DEFINE_ERROR(ErrorContactsContactRemoved);
MORVA_DEFINE_ERROR(ErrorContactsGroupDeviceExpiresMigrationEmptyKeys);
MORVA_DEFINE_ERROR(ErrorContactsSigchainOutOfRange);
MORVA_DEFINE_ERROR(ErrorSessionCannotDecryptEncMK);
MORVA_DEFINE_ERROR(ErrorSessionUnexpectedGroupDeviceId);
MORVA_DEFINE_ERROR(ErrorSessionCannotDecryptEncMKWithGroup);
MORVA_DEFINE_ERROR(ErrorSessionRetrievedUnexpectedNumEncMK);
MORVA_DEFINE_ERROR(ErrorSessionNotRetrievedUnexpectedly);
MORVA_DEFINE_ERROR(ErrorSessionUnexpectedDeviceId);
MORVA_DEFINE_ERROR(ErrorRetrieveEncryptionSessionInvalidMessageId);
MORVA_DEFINE_ERROR(ErrorUnknownUserId);
MORVA_DEFINE_ERROR(ErrorAddKeySerializer);
MORVA_DEFINE_ERROR(ErrorFailedCreated);
MORVA_DEFINE_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessNotFound);
MORVA_DEFINE_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessTooManyAccesses);
MORVA_DEFINE_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessCannotDecrypt);
MORVA_DEFINE_ERROR(ErrorAddTMRAccessUnexpectedResponse);
MORVA_DEFINE_ERROR(ErrorAddTMRAccessCreateError);
MORVA_DEFINE_ERROR(ErrorDatabaseLocked);
MORVA_DEFINE_ERROR(ErrorDatabaseClosed);
MORVA_DEFINE_ERROR(ErrorDatabaseAlreadyInitialized);
MORVA_DEFINE_ERROR(ErrorGroupsUserUnregistered);
MORVA_DEFINE_ERROR(ErrorGroupsNotAdmin);
MORVA_DEFINE_ERROR(ErrorGroupsNotMember);
MORVA_DEFINE_ERROR(ErrorGroupsCreateSelfNotAdmin);
MORVA_DEFINE_ERROR(ErrorGroupsCreateAdminNotMember);
MORVA_DEFINE_ERROR(ErrorGroupsMemberDifferFromSigchain);
MORVA_DEFINE_ERROR(ErrorGroupsAddMembersAlreadyInGroup);
MORVA_DEFINE_ERROR(ErrorGroupsAddMembersAdminNotMember);
MORVA_DEFINE_ERROR(ErrorGroupsRemoveMembersNotInGroup);
MORVA_DEFINE_ERROR(ErrorGroupsRetrievedUnexpectedNumEncMK);
MORVA_DEFINE_ERROR(ErrorGroupsUnexpectedGroupMessage);
MORVA_DEFINE_ERROR(ErrorGroupsUnexpectedDeviceId);
MORVA_DEFINE_ERROR(ErrorGroupsSetAdminsAddedNotMember);
MORVA_DEFINE_ERROR(ErrorGroupsSetAdminsRemovedNotMember);
MORVA_DEFINE_ERROR(ErrorGroupsAddMembersRevokedUser);
MORVA_DEFINE_ERROR(ErrorGroupsRetrieveInfoNoGroup);
MORVA_DEFINE_ERROR(ErrorGroupsGroupCannotBeMember);
MORVA_DEFINE_ERROR(ErrorGroupsRenewGroupKeyCannotDecryptTMRTempKey);
MORVA_DEFINE_ERROR(ErrorInvalidConnectorType);
MORVA_DEFINE_ERROR(ErrorMemberNotInGroup);
// The five sigchain integrity values here are the ones registered with an empty message.
MORVA_DEFINE_ERROR(ErrorSigchainIntegritySigchainMissingDevice);
MORVA_DEFINE_ERROR(ErrorSigchainIntegrityDeviceRevoked);
MORVA_DEFINE_ERROR(ErrorSigchainIntegrityEncryptionKeyHash);
MORVA_DEFINE_ERROR(ErrorSigchainIntegritySigningKeyHash);
MORVA_DEFINE_ERROR(ErrorSigchainIntegrityDbMissingDevice);
MORVA_DEFINE_ERROR(ErrorInvalidDeviceId);
MORVA_DEFINE_ERROR(ErrorUnknownDevice);
MORVA_DEFINE_ERROR(ErrorConvertTmrAccessCannotDecrypt);
MORVA_DEFINE_ERROR(ErrorInvalidAppId);
MORVA_DEFINE_ERROR(ErrorInvalidKeySize);
MORVA_DEFINE_ERROR(ErrorRequireAccount);
MORVA_DEFINE_ERROR(ErrorRequireNoAccount);
MORVA_DEFINE_ERROR(ErrorSdkClosed);
MORVA_DEFINE_ERROR(ErrorPlatformRequired);
MORVA_DEFINE_ERROR(ErrorDatabaseRequired);
// The last three values cover chains fetched from the server: an empty answer, a fork, and a last
// hash that differs from the announced one.
MORVA_DEFINE_ERROR(ErrorSigchainRetrievedEmpty);
MORVA_DEFINE_ERROR(ErrorSigchainForked);
MORVA_DEFINE_ERROR(ErrorSigchainUnexpectedRetrievedLastHash);

// Each call takes the error value, then its code text, then its default message. The code texts
// are recorded exactly as written, including the ones that are not upper-case codes. For example,
// ErrorAddKeySerializer and ErrorFailedCreated use their own identifier as the code text.
void RegisterErrors() {
  MORVA_REGISTER_ERROR(ErrorCreateAccountNoTeam, "CREATE_ACCOUNT_NO_TEAM",
                       "cannot create account with JWT that does not allow to join team");
  MORVA_REGISTER_ERROR(ErrorPushJWTUnexpectedJoinTeam, "PUSH_JWT_UNEXPECTED_JOIN_TEAM",
                       "cannot join team");
  MORVA_REGISTER_ERROR(ErrorCurrentDeviceSigchainNotFound, "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND",
                       "cannot find the sigchain for the current device");
  MORVA_REGISTER_ERROR(ErrorRevokeUnknownDevice, "REVOKE_UNKNOWN_DEVICE",
                       "cannot find the specified device");
  MORVA_REGISTER_ERROR(ErrorPreRenewalWrongCurrentKey, "PRE_RENEWAL_WRONG_CURRENT_KEY",
                       "The pre-renewal you are trying to use is invalid, or is not associated to this account.");
  MORVA_REGISTER_ERROR(ErrorApiAddKeyMultistatusRequired, "API_ADD_KEY_MULTISTATUS_REQUIRED",
                       "Must set MultiStatus to true");
  MORVA_REGISTER_ERROR(ErrorNoTokenForYou, "NO_TOKEN_FOR_YOU",
                       "Can't decipher this session");
  MORVA_REGISTER_ERROR(ErrorGetMorvaIdsFromConnectorsNoConnectors, "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS",
                       "no connector to verify given");
  // The code text ends in CONNECTORS, while the value name ends in Connector. This registration
  // records the string as written, not a form derived from the name.
  MORVA_REGISTER_ERROR(ErrorGetMorvaIdsUnknownConnector, "GET_MORVA_IDS_UNKNOWN_CONNECTORS",
                       "no morva id found for a connector");
  MORVA_REGISTER_ERROR(ErrorAddConnectorEmptyValue, "ADD_CONNECTOR_EMPTY_VALUE",
                       "connector value cannot be empty");
  MORVA_REGISTER_ERROR(ErrorAddConnectorInvalidValueAP, "ADD_CONNECTOR_INVALID_VALUE_AP",
                       "value must be a valid app id");
  MORVA_REGISTER_ERROR(ErrorAddConnectorInvalidValueEmail, "ADD_CONNECTOR_INVALID_VALUE_EMAIL",
                       "value must be a valid email");
  // The message lists "EM" and "AP" only as fixed text. No check of the connector type happens in
  // this registration.
  MORVA_REGISTER_ERROR(ErrorAddConnectorInvalidType, "ADD_CONNECTOR_INVALID_TYPE",
                       "invalid connector type. Type must be \"EM\" or \"AP\"");
  MORVA_REGISTER_ERROR(ErrorValidateConnectorInvalidChallenge, "VALIDATE_CONNECTOR_INVALID_CHALLENGE",
                       "no validation challenge given");
  MORVA_REGISTER_ERROR(ErrorContactsContactRemoved, "CONTACTS_CONTACT_REMOVED",
                       "trying to update a removed contact");
  MORVA_REGISTER_ERROR(ErrorContactsGroupDeviceExpiresMigrationEmptyKeys, "CONTACTS_GROUP_DEVICEEXPIRES_MIGRATION_EMPTY_KEYS",
                       "group keys cannot be empty");
  MORVA_REGISTER_ERROR(ErrorContactsSigchainOutOfRange, "CONTACTS_SIGCHAIN_OUT_OF_RANGE",
                       "Sigchain index out of range");
  MORVA_REGISTER_ERROR(ErrorSessionCannotDecryptEncMK, "SESSION_CANNOT_DECRYPT_ENC_MK",
                       "cannot decrypt message key");
  MORVA_REGISTER_ERROR(ErrorSessionUnexpectedGroupDeviceId, "SESSION_UNEXPECTED_GROUP_DEVICE_ID",
                       "retrieved device id does not match current group");
  MORVA_REGISTER_ERROR(ErrorSessionCannotDecryptEncMKWithGroup, "SESSION_CANNOT_DECRYPT_ENC_MK_WITH_GROUP",
                       "cannot decrypt message key with group");
  // This message is word for word the same as the one for ErrorGroupsRetrievedUnexpectedNumEncMK
  // further down. Only the code text tells the two apart.
  MORVA_REGISTER_ERROR(ErrorSessionRetrievedUnexpectedNumEncMK, "SESSION_RETRIEVE_UNEXPECTED_NUM_ENC_MK",
                       "retrieved multiple or no encrypted message keys while expecting exactly one");
  MORVA_REGISTER_ERROR(ErrorSessionNotRetrievedUnexpectedly, "SESSION_NOT_RETRIEVED_UNEXPECTEDLY",
                       "the server unexpectedly did not return one of the sessions when trying to retrieve multiple sessions");
  MORVA_REGISTER_ERROR(ErrorSessionUnexpectedDeviceId, "SESSION_UNEXPECTED_DEVICE_ID",
                       "retrieved device id does not match current device");
  MORVA_REGISTER_ERROR(ErrorRetrieveEncryptionSessionInvalidMessageId, "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID",
                       "invalid message id");
  MORVA_REGISTER_ERROR(ErrorUnknownUserId, "UNKNOWN_USER_ID",
                       "recipients unknown user id");
  // These two code texts are the identifiers themselves rather than upper-case codes. Anything
  // that matches on the code must use these exact strings.
  MORVA_REGISTER_ERROR(ErrorAddKeySerializer, "ErrorAddKeySerializer",
                       "Failed to create message for all recipients");
  MORVA_REGISTER_ERROR(ErrorFailedCreated, "ErrorFailedCreated",
                       "Failed to create message for a recipient");
  // The TMR access code texts do not follow the value names. For example, the not-found value
  // carries TMR_ACCESS_NOT_FOUND, and the too-many value carries MULTIPLE_TMR_ACCESS_FOUND.
  MORVA_REGISTER_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessNotFound, "TMR_ACCESS_NOT_FOUND",
                       "Could not find requested TMR access");
  MORVA_REGISTER_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessTooManyAccesses, "MULTIPLE_TMR_ACCESS_FOUND",
                       "Found multiple TMR accesses matching. Try filtering or use `tryIfMultiple`");
  // The back-quoted `overEncryptionKey` is plain message text. The convert variant further down
  // quotes `overEncryptionKeyBytes` instead, and its code ends in ON_CONVERT rather than
  // ON_RETRIEVE.
  MORVA_REGISTER_ERROR(ErrorRetrieveEncryptionSessionByTmrAccessCannotDecrypt, "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE",
                       "Cannot decrypt found TMR accesses. Provided `overEncryptionKey` is probably incorrect.");
  MORVA_REGISTER_ERROR(ErrorAddTMRAccessUnexpectedResponse, "TMR_ACCESS_UNEXPECTED_RESPONSE",
                       "The server did not return a response for the given authentication factor");
  MORVA_REGISTER_ERROR(ErrorAddTMRAccessCreateError, "TMR_ACCESS_ERROR",
                       "The server failed to create the TMR access");
  MORVA_REGISTER_ERROR(ErrorDatabaseLocked, "DATABASE_LOCKED",
                       "another instance of the Morva SDK is already using this database");
  MORVA_REGISTER_ERROR(ErrorDatabaseClosed, "DATABASE_CLOSED",
                       "database closed");
  MORVA_REGISTER_ERROR(ErrorDatabaseAlreadyInitialized, "DATABASE_ALREADY_INITIALIZED",
                       "database already initialized");
  // The group messages from here on are short phrases such as "not admin". Any specifics reach the
  // reader only through the error's details, which WithContext below can extend.
  MORVA_REGISTER_ERROR(ErrorGroupsUserUnregistered, "GROUPS_USER_UNREGISTERED",
                       "unregistered");
  MORVA_REGISTER_ERROR(ErrorGroupsNotAdmin, "GROUPS_NOT_ADMIN",
                       "not admin");
  MORVA_REGISTER_ERROR(ErrorGroupsNotMember, "GROUPS_NOT_MEMBER",
                       "not member");
  MORVA_REGISTER_ERROR(ErrorGroupsCreateSelfNotAdmin, "GROUPS_CREATE_SELF_NOT_ADMIN",
                       "current user not admin");
  MORVA_REGISTER_ERROR(ErrorGroupsCreateAdminNotMember, "GROUPS_CREATE_ADMIN_NOT_MEMBER",
                       "admin not member when creating group");
  MORVA_REGISTER_ERROR(ErrorGroupsMemberDifferFromSigchain, "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN",
                       "group members differ from sigchain");
  MORVA_REGISTER_ERROR(ErrorGroupsAddMembersAlreadyInGroup, "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP",
                       "already in group");
  MORVA_REGISTER_ERROR(ErrorGroupsAddMembersAdminNotMember, "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER",
                       "admin not member when adding members");
  MORVA_REGISTER_ERROR(ErrorGroupsRemoveMembersNotInGroup, "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP",
                       "not in group");
  // Same message as ErrorSessionRetrievedUnexpectedNumEncMK above, under a GROUPS_ code text.
  MORVA_REGISTER_ERROR(ErrorGroupsRetrievedUnexpectedNumEncMK, "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK",
                       "retrieved multiple or no encrypted message keys while expecting exactly one");
  MORVA_REGISTER_ERROR(ErrorGroupsUnexpectedGroupMessage, "GROUPS_UNEXPECTED_GROUP_MESSAGE",
                       "retrieved token is for a group");
  // Same message as ErrorSessionUnexpectedDeviceId above, under a GROUPS_ code text.
  MORVA_REGISTER_ERROR(ErrorGroupsUnexpectedDeviceId, "GROUPS_UNEXPECTED_DEVICE_ID",
                       "retrieved device id does not match current device");
  MORVA_REGISTER_ERROR(ErrorGroupsSetAdminsAddedNotMember, "GROUPS_SET_ADMINS_ADDED_NOT_MEMBER",
                       "one of the users you are trying to add to admins is not a group member");
  MORVA_REGISTER_ERROR(ErrorGroupsSetAdminsRemovedNotMember, "GROUPS_SET_ADMINS_REMOVED_NOT_MEMBER",
                       "one of the users you are trying to remove from admins is not a group member");
  MORVA_REGISTER_ERROR(ErrorGroupsAddMembersRevokedUser, "GROUPS_ADD_MEMBERS_REVOKED_USER",
                       "cannot add a revoked user as group member");
  MORVA_REGISTER_ERROR(ErrorGroupsRetrieveInfoNoGroup, "GROUPS_RETRIEVE_INFO_NO_GROUP",
                       "updating group unknown locally");
  MORVA_REGISTER_ERROR(ErrorGroupsGroupCannotBeMember, "GROUPS_GROUP_CANNOT_BE_MEMBER",
                       "group cannot be a member of itself");
  // The code text repeats GROUP, as in GROUPS_GROUP_RENEW_KEY_..., and differs in form from the
  // value name. Matching must use the string exactly as written here.
  MORVA_REGISTER_ERROR(ErrorGroupsRenewGroupKeyCannotDecryptTMRTempKey, "GROUPS_GROUP_RENEW_KEY_CANNOT_DECRYPT_TMR_TEMP_KEY",
                       "Cannot decrypt a group TMR temporary SymKey with this group device");
  MORVA_REGISTER_ERROR(ErrorInvalidConnectorType, "INVALID_CONNECTOR_TYPE",
                       "invalid connector type");
  MORVA_REGISTER_ERROR(ErrorMemberNotInGroup, "MEMBER_NOT_IN_GROUP",
                       "user is not a group member");
  // The five integrity registrations carry an empty message. A reader of such an error learns its
  // cause only from the code text and from any details attached later.
  MORVA_REGISTER_ERROR(ErrorSigchainIntegritySigchainMissingDevice, "SIGCHAIN_INTEGRITY_SIGCHAIN_MISSING_DEVICE",
                       "");
  MORVA_REGISTER_ERROR(ErrorSigchainIntegrityDeviceRevoked, "SIGCHAIN_INTEGRITY_DEVICE_REVOKED",
                       "");
  MORVA_REGISTER_ERROR(ErrorSigchainIntegrityEncryptionKeyHash, "SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH",
                       "");
  MORVA_REGISTER_ERROR(ErrorSigchainIntegritySigningKeyHash, "SIGCHAIN_INTEGRITY_SIGNING_KEY_HASH",
                       "");
  MORVA_REGISTER_ERROR(ErrorSigchainIntegrityDbMissingDevice, "SIGCHAIN_INTEGRITY_DB_MISSING_DEVICE",
                       "");
  // The UUIDv4 requirement appears only in the message. This registration does not validate a
  // device id itself.
  MORVA_REGISTER_ERROR(ErrorInvalidDeviceId, "INVALID_DEVICE_ID",
                       "given device id is invalid (must be UUIDv4)");
  MORVA_REGISTER_ERROR(ErrorUnknownDevice, "UNKNOWN_DEVICE",
                       "could not find device with given device id");
  MORVA_REGISTER_ERROR(ErrorConvertTmrAccessCannotDecrypt, "TMR_ACCESS_CANNOT_DECRYPT_ON_CONVERT",
                       "Cannot decrypt found TMR accesses. Provided `overEncryptionKeyBytes` is probably incorrect.");
  MORVA_REGISTER_ERROR(ErrorInvalidAppId, "INVALID_APP_ID",
                       "the AppId is invalid");
  MORVA_REGISTER_ERROR(ErrorInvalidKeySize, "INVALID_KEY_SIZE",
                       "the KeySize is invalid");
  // These two are opposites: one rejects a call before an account exists, the other rejects it
  // after an account has been created.
  MORVA_REGISTER_ERROR(ErrorRequireAccount, "REQUIRE_ACCOUNT",
                       "this function cannot be called before creating an account");
  MORVA_REGISTER_ERROR(ErrorRequireNoAccount, "REQUIRE_NO_ACCOUNT",
                       "this function cannot be called once an account has been created");
  MORVA_REGISTER_ERROR(ErrorSdkClosed, "SDK_CLOSED",
                       "this SDK instance has already been closed");
  MORVA_REGISTER_ERROR(ErrorPlatformRequired, "SDK_PLATFORM_REQUIRED",
                       "Platform argument is required");
  MORVA_REGISTER_ERROR(ErrorDatabaseRequired, "SDK_DATABASE_REQUIRED",
                       "Database argument is required");
  MORVA_REGISTER_ERROR(ErrorSigchainRetrievedEmpty, "SIGCHAIN_RETRIEVED_EMPTY",
                       "sigchain retrieved empty");
  MORVA_REGISTER_ERROR(ErrorSigchainForked, "SIGCHAIN_FORKED",
                       "sigchain forked");
  // The message describes a mismatch between the fetched chain and the last hash the server
  // announced for that user.
  MORVA_REGISTER_ERROR(ErrorSigchainUnexpectedRetrievedLastHash, "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH",
                       "sigchain retrieved from server does not match retrieved user last sigchain hash");
}

// Returns a new error carrying the context. The passed error is only read, because err is a const
// reference and each branch edits a copy. Coded and API errors come back as the same kind with the
// same code, and only their details change. Any other error is flattened into a plain error.
Error WithContext(const Error& err, std::string_view context) {
  // Puts the context in front of the existing details. For context "retrieve chain" and details
  // "bad hash", the result is "retrieve chain; bad hash". With empty details the result is just
  // "retrieve chain", so no dangling separator appears.
  auto joined = [&](const std::string& details) {
    return details.empty() ? std::string(context) : std::string(context) + "; " + details;
  };
  // The coded form is tried first, so an error that answers AsMorva never reaches the API branch.
  // The copy keeps every field but Details, so the code and message registered above survive.
  if (const utils::MorvaError* coded = err.AsMorva()) {
    utils::MorvaError copy = *coded;
    copy.Details = joined(copy.Details);
    return copy;
  }
  // An API error takes the same route. Its copy keeps all its fields and only Details is joined
  // with the context.
  if (const utils::APIError* api = err.AsAPI()) {
    utils::APIError copy = *api;
    copy.Details = joined(copy.Details);
    return copy;
  }
  // Any remaining error loses its kind. Only its text survives, after the context and a colon:
  // context "retrieve chain" and text "timeout" give "retrieve chain: timeout". The separator here
  // is ": ", not the "; " used for details.
  return Error::Plain(std::string(context) + ": " + err.Text());
}

}  // namespace morva::sdk
