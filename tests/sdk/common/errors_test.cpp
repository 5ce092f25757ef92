/*
 * Checks the SDK's error constants against the shared error registry, then how their texts and
 * serialised forms are built. A table pairs each constant with the code and description it must
 * carry, and the loop checks every row for empty details and a code the registry knows. The second
 * test covers the three text shapes: code alone, code with details, and code with description. It
 * also covers the serialised code and id, and the fact that two errors with the same description
 * stay distinct.
 */
#include <gtest/gtest.h>

#include "sdk/common/errors.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {
namespace {

// Several constants share a description and some have none, so each row checks the code and the
// description separately.
TEST(SdkErrors, EveryCodeRegisteredWithItsDescription) {
  struct Row {
    const utils::MorvaError* value;
    const char* code;
    const char* description;
  } rows[] = {
      {&ErrorCreateAccountNoTeam, "CREATE_ACCOUNT_NO_TEAM", "cannot create account with JWT that does not allow to join team"},
      {&ErrorPushJWTUnexpectedJoinTeam, "PUSH_JWT_UNEXPECTED_JOIN_TEAM", "cannot join team"},
      {&ErrorCurrentDeviceSigchainNotFound, "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND", "cannot find the sigchain for the current device"},
      {&ErrorRevokeUnknownDevice, "REVOKE_UNKNOWN_DEVICE", "cannot find the specified device"},
      {&ErrorPreRenewalWrongCurrentKey, "PRE_RENEWAL_WRONG_CURRENT_KEY", "The pre-renewal you are trying to use is invalid, or is not associated to this account."},
      {&ErrorApiAddKeyMultistatusRequired, "API_ADD_KEY_MULTISTATUS_REQUIRED", "Must set MultiStatus to true"},
      {&ErrorNoTokenForYou, "NO_TOKEN_FOR_YOU", "Can't decipher this session"},
      {&ErrorGetMorvaIdsFromConnectorsNoConnectors, "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS", "no connector to verify given"},
      {&ErrorGetMorvaIdsUnknownConnector, "GET_MORVA_IDS_UNKNOWN_CONNECTORS", "no morva id found for a connector"},
      {&ErrorAddConnectorEmptyValue, "ADD_CONNECTOR_EMPTY_VALUE", "connector value cannot be empty"},
      {&ErrorAddConnectorInvalidValueAP, "ADD_CONNECTOR_INVALID_VALUE_AP", "value must be a valid app id"},
      {&ErrorAddConnectorInvalidValueEmail, "ADD_CONNECTOR_INVALID_VALUE_EMAIL", "value must be a valid email"},
      {&ErrorAddConnectorInvalidType, "ADD_CONNECTOR_INVALID_TYPE", "invalid connector type. Type must be \"EM\" or \"AP\""},
      {&ErrorValidateConnectorInvalidChallenge, "VALIDATE_CONNECTOR_INVALID_CHALLENGE", "no validation challenge given"},
      {&ErrorContactsContactRemoved, "CONTACTS_CONTACT_REMOVED", "trying to update a removed contact"},
      {&ErrorContactsGroupDeviceExpiresMigrationEmptyKeys, "CONTACTS_GROUP_DEVICEEXPIRES_MIGRATION_EMPTY_KEYS", "group keys cannot be empty"},
      {&ErrorContactsSigchainOutOfRange, "CONTACTS_SIGCHAIN_OUT_OF_RANGE", "Sigchain index out of range"},
      {&ErrorSessionCannotDecryptEncMK, "SESSION_CANNOT_DECRYPT_ENC_MK", "cannot decrypt message key"},
      {&ErrorSessionUnexpectedGroupDeviceId, "SESSION_UNEXPECTED_GROUP_DEVICE_ID", "retrieved device id does not match current group"},
      {&ErrorSessionCannotDecryptEncMKWithGroup, "SESSION_CANNOT_DECRYPT_ENC_MK_WITH_GROUP", "cannot decrypt message key with group"},
      {&ErrorSessionRetrievedUnexpectedNumEncMK, "SESSION_RETRIEVE_UNEXPECTED_NUM_ENC_MK", "retrieved multiple or no encrypted message keys while expecting exactly one"},
      {&ErrorSessionNotRetrievedUnexpectedly, "SESSION_NOT_RETRIEVED_UNEXPECTEDLY", "the server unexpectedly did not return one of the sessions when trying to retrieve multiple sessions"},
      {&ErrorSessionUnexpectedDeviceId, "SESSION_UNEXPECTED_DEVICE_ID", "retrieved device id does not match current device"},
      {&ErrorRetrieveEncryptionSessionInvalidMessageId, "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID", "invalid message id"},
      {&ErrorUnknownUserId, "UNKNOWN_USER_ID", "recipients unknown user id"},
      {&ErrorAddKeySerializer, "ErrorAddKeySerializer", "Failed to create message for all recipients"},
      {&ErrorFailedCreated, "ErrorFailedCreated", "Failed to create message for a recipient"},
      {&ErrorRetrieveEncryptionSessionByTmrAccessNotFound, "TMR_ACCESS_NOT_FOUND", "Could not find requested TMR access"},
      {&ErrorRetrieveEncryptionSessionByTmrAccessTooManyAccesses, "MULTIPLE_TMR_ACCESS_FOUND", "Found multiple TMR accesses matching. Try filtering or use `tryIfMultiple`"},
      {&ErrorRetrieveEncryptionSessionByTmrAccessCannotDecrypt, "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE", "Cannot decrypt found TMR accesses. Provided `overEncryptionKey` is probably incorrect."},
      {&ErrorAddTMRAccessUnexpectedResponse, "TMR_ACCESS_UNEXPECTED_RESPONSE", "The server did not return a response for the given authentication factor"},
      {&ErrorAddTMRAccessCreateError, "TMR_ACCESS_ERROR", "The server failed to create the TMR access"},
      {&ErrorDatabaseLocked, "DATABASE_LOCKED", "another instance of the Morva SDK is already using this database"},
      {&ErrorDatabaseClosed, "DATABASE_CLOSED", "database closed"},
      {&ErrorDatabaseAlreadyInitialized, "DATABASE_ALREADY_INITIALIZED", "database already initialized"},
      {&ErrorGroupsUserUnregistered, "GROUPS_USER_UNREGISTERED", "unregistered"},
      {&ErrorGroupsNotAdmin, "GROUPS_NOT_ADMIN", "not admin"},
      {&ErrorGroupsNotMember, "GROUPS_NOT_MEMBER", "not member"},
      {&ErrorGroupsCreateSelfNotAdmin, "GROUPS_CREATE_SELF_NOT_ADMIN", "current user not admin"},
      {&ErrorGroupsCreateAdminNotMember, "GROUPS_CREATE_ADMIN_NOT_MEMBER", "admin not member when creating group"},
      {&ErrorGroupsMemberDifferFromSigchain, "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN", "group members differ from sigchain"},
      {&ErrorGroupsAddMembersAlreadyInGroup, "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP", "already in group"},
      {&ErrorGroupsAddMembersAdminNotMember, "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER", "admin not member when adding members"},
      {&ErrorGroupsRemoveMembersNotInGroup, "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP", "not in group"},
      {&ErrorGroupsRetrievedUnexpectedNumEncMK, "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK", "retrieved multiple or no encrypted message keys while expecting exactly one"},
      {&ErrorGroupsUnexpectedGroupMessage, "GROUPS_UNEXPECTED_GROUP_MESSAGE", "retrieved token is for a group"},
      {&ErrorGroupsUnexpectedDeviceId, "GROUPS_UNEXPECTED_DEVICE_ID", "retrieved device id does not match current device"},
      {&ErrorGroupsSetAdminsAddedNotMember, "GROUPS_SET_ADMINS_ADDED_NOT_MEMBER", "one of the users you are trying to add to admins is not a group member"},
      {&ErrorGroupsSetAdminsRemovedNotMember, "GROUPS_SET_ADMINS_REMOVED_NOT_MEMBER", "one of the users you are trying to remove from admins is not a group member"},
      {&ErrorGroupsAddMembersRevokedUser, "GROUPS_ADD_MEMBERS_REVOKED_USER", "cannot add a revoked user as group member"},
      {&ErrorGroupsRetrieveInfoNoGroup, "GROUPS_RETRIEVE_INFO_NO_GROUP", "updating group unknown locally"},
      {&ErrorGroupsGroupCannotBeMember, "GROUPS_GROUP_CANNOT_BE_MEMBER", "group cannot be a member of itself"},
      {&ErrorGroupsRenewGroupKeyCannotDecryptTMRTempKey, "GROUPS_GROUP_RENEW_KEY_CANNOT_DECRYPT_TMR_TEMP_KEY", "Cannot decrypt a group TMR temporary SymKey with this group device"},
      {&ErrorInvalidConnectorType, "INVALID_CONNECTOR_TYPE", "invalid connector type"},
      {&ErrorMemberNotInGroup, "MEMBER_NOT_IN_GROUP", "user is not a group member"},
      {&ErrorSigchainIntegritySigchainMissingDevice, "SIGCHAIN_INTEGRITY_SIGCHAIN_MISSING_DEVICE", ""},
      {&ErrorSigchainIntegrityDeviceRevoked, "SIGCHAIN_INTEGRITY_DEVICE_REVOKED", ""},
      {&ErrorSigchainIntegrityEncryptionKeyHash, "SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH", ""},
      {&ErrorSigchainIntegritySigningKeyHash, "SIGCHAIN_INTEGRITY_SIGNING_KEY_HASH", ""},
      {&ErrorSigchainIntegrityDbMissingDevice, "SIGCHAIN_INTEGRITY_DB_MISSING_DEVICE", ""},
      {&ErrorInvalidDeviceId, "INVALID_DEVICE_ID", "given device id is invalid (must be UUIDv4)"},
      {&ErrorUnknownDevice, "UNKNOWN_DEVICE", "could not find device with given device id"},
      {&ErrorConvertTmrAccessCannotDecrypt, "TMR_ACCESS_CANNOT_DECRYPT_ON_CONVERT", "Cannot decrypt found TMR accesses. Provided `overEncryptionKeyBytes` is probably incorrect."},
      {&ErrorInvalidAppId, "INVALID_APP_ID", "the AppId is invalid"},
      {&ErrorInvalidKeySize, "INVALID_KEY_SIZE", "the KeySize is invalid"},
      {&ErrorRequireAccount, "REQUIRE_ACCOUNT", "this function cannot be called before creating an account"},
      {&ErrorRequireNoAccount, "REQUIRE_NO_ACCOUNT", "this function cannot be called once an account has been created"},
      {&ErrorSdkClosed, "SDK_CLOSED", "this SDK instance has already been closed"},
      {&ErrorPlatformRequired, "SDK_PLATFORM_REQUIRED", "Platform argument is required"},
      {&ErrorDatabaseRequired, "SDK_DATABASE_REQUIRED", "Database argument is required"},
      {&ErrorSigchainRetrievedEmpty, "SIGCHAIN_RETRIEVED_EMPTY", "sigchain retrieved empty"},
      {&ErrorSigchainForked, "SIGCHAIN_FORKED", "sigchain forked"},
      {&ErrorSigchainUnexpectedRetrievedLastHash, "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH", "sigchain retrieved from server does not match retrieved user last sigchain hash"},
  };
  // The registry is queried by code string, so a code missing from it fails here even when the
  // constant itself is correct.
  for (const auto& r : rows) {
    EXPECT_EQ(r.value->Code, r.code);
    EXPECT_EQ(r.value->Description, r.description);
    // Constants carry no details; details are only added through AddDetails.
    EXPECT_EQ(r.value->Details, "");
    EXPECT_TRUE(utils::IsKnownErrorCode(r.code)) << r.code;
  }
}

// Error() gives the code alone when the description is empty, adds " : " and the details when
// details are set, and adds " - " and the description otherwise.
TEST(SdkErrors, TextsAndSerialisation) {
  EXPECT_EQ(ErrorSigchainIntegrityDeviceRevoked.Error(), "SIGCHAIN_INTEGRITY_DEVICE_REVOKED");
  EXPECT_EQ(ErrorSigchainIntegrityDeviceRevoked.AddDetails("d").Error(), "SIGCHAIN_INTEGRITY_DEVICE_REVOKED : d");
  EXPECT_EQ(ErrorDatabaseClosed.Error(), "DATABASE_CLOSED - database closed");
  // The serialised Code equals the constant's code, and the Id is that code behind a fixed prefix.
  auto s = utils::ToSerializableError(Error::Wrap(ErrorFailedCreated));
  EXPECT_EQ(s.Code, "ErrorFailedCreated");
  EXPECT_EQ(s.Id, "ZEPHKIT_ErrorFailedCreated");
  // Shared descriptions are told apart by code only.
  EXPECT_FALSE(Error(ErrorSessionRetrievedUnexpectedNumEncMK).Is(ErrorGroupsRetrievedUnexpectedNumEncMK));
}

}  // namespace
}  // namespace morva::sdk
