// The client of the Tovan API server: one operation per endpoint.
//
// `tovanApiClientInterface` is what the SDK instance holds, so that tests can
// put a double in its place; `tovanApiClient` implements it over the shared
// JSON transport (`api_helper::ApiClient`). Each operation turns its request
// record into a path, a query and a JSON body, sends one request with the one
// status the endpoint answers on success, and reads the answer into its
// record. Four listings page by themselves (chain retrieval, missing
// message keys, group devices, group members), within the one paging rule
// of every listing (sdk/api/paging.hpp); everything else is one request. The client holds no state besides the transport's session: it
// never retries, logs in or clears the session by itself.
//
// Every value put into a path or a query goes through
// `api_helper::PercentEncode`, so an id cannot leave its own path segment or
// add query members (a canonical UUID is sent unchanged). Bearer tokens with
// CR or LF are refused by the transport before anything is sent.
//
// Failures: "API_ADD_KEY_MULTISTATUS_REQUIRED" (addKey without MultiStatus,
// nothing sent); "NO_TOKEN_FOR_YOU" (session lookups answered 404 with the
// body {"model":"Message"}); otherwise the transport's `utils::APIError` or a
// plain error for a body that cannot be written or an answer that cannot be
// read, each wrapped with the call trace; a paging the rule refuses (pages
// that repeat, more pages announced than a listing reads) is the plain error
// of an answer that cannot be read. A failure in the middle of a paged
// operation drops the pages already fetched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_helper/api_client.hpp"
#include "sdk/api/api_connectors.hpp"
#include "sdk/api/api_devices.hpp"
#include "sdk/api/api_group_tmr.hpp"
#include "sdk/api/api_groups.hpp"
#include "sdk/api/api_messages.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/api/api_tmr.hpp"
#include "sdk/api/api_users.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

class tovanApiClientInterface {
 public:
  virtual ~tovanApiClientInterface() = default;

  virtual Result<addConnectorResponse> addConnector(const addConnectorRequest& req) = 0;
  virtual Result<addDeviceResponse> addDevice(const addDeviceRequest& req) = 0;
  virtual Result<statusResponse> addGroupMembers(const addGroupMembersRequest& req) = 0;
  virtual Result<AddKeysMultiStatusResponse> addKey(const addKeysRequest& req) = 0;
  // The answer's "proxy_message_key"; absent when the answer has none.
  virtual Result<std::optional<proxyMessageRetrieved>> addKeyProxy(const addKeyProxyRequest& req) = 0;
  virtual Result<addMissingKeysResponse> addMissingKeys(const addMissingKeysRequest& req) = 0;
  virtual Result<addSigChainTransactionResponse> addSigChainTransaction(const addSigChainTransactionRequest& req) = 0;
  virtual Result<AddTmrAccessesMultiStatusResponse> addTmrAccesses(const addTmrAccessesRequest& req) = 0;
  virtual Result<checkUsersResponse> checkUsers(const checkUsersRequest& req) = 0;
  // Empties the session id and the CSRF token (no server call).
  virtual void clear() = 0;
  virtual Result<statusResponse> convertGroupTMRTemporaryKey(const convertGroupTMRTemporaryKeyRequest& req) = 0;
  virtual Result<ConvertTmrAccessesResponse> convertTmrAccesses(const convertTmrAccessesRequest& req) = 0;
  virtual Result<createAccountResponse> createAccount(const createAccountRequest& req) = 0;
  virtual Result<createGroupResponse> createGroup(const createGroupRequest& req) = 0;
  virtual Result<GroupTMRTemporaryKey> createGroupTMRTemporaryKey(const createGroupTMRTemporaryKeyRequest& req) = 0;
  virtual Result<createMessageResponse> createMessage(const createMessageRequest& req) = 0;
  virtual Result<statusResponse> deleteGroupTMRTemporaryKey(const deleteGroupTMRTemporaryKeyRequest& req) = 0;
  virtual Result<devicesMissingKeysApiResponse> devicesMissingKeys(const emptyInterface& req) = 0;
  virtual Result<getChallengeResponse> getChallenge() = 0;
  virtual Result<getGroupTMRTemporaryKeyResponse> getGroupTMRTemporaryKey(const getGroupTMRTemporaryKeyRequest& req) = 0;
  virtual Result<statusResponse> heartbeat(const emptyInterface& req) = 0;
  virtual Result<statusResponse> initGroupSigchain(const initGroupSigchainRequest& req) = 0;
  // True when both the session id and the CSRF token are non-empty.
  virtual bool isAuthenticated() const = 0;
  virtual Result<listConnectorsResponse> listConnectors(const emptyInterface& req) = 0;
  virtual Result<listGroupDevicesResponse> listGroupDevices(const listGroupDevicesRequest& req) = 0;
  virtual Result<listGroupMembersResponse> listGroupMembers(const listGroupMembersRequest& req) = 0;
  virtual Result<listGroupTMRTemporaryKeysResponse> listGroupTMRTemporaryKeys(
      const listGroupTMRTemporaryKeysRequest& req) = 0;
  virtual Result<loginResponse> login(const loginRequest& req) = 0;
  virtual Result<missingMessageKeyResponse> missingMessageKeys(const missingMessageKeyRequest& req) = 0;
  virtual Result<pushJWTResponse> pushJWT(const pushJWTRequest& req) = 0;
  virtual Result<removeConnectorResponse> removeConnector(const removeConnectorRequest& req) = 0;
  virtual Result<statusResponse> removeGroupMembers(const removeGroupMembersRequest& req) = 0;
  virtual Result<renewGroupKeyResponse> renewGroupKey(const renewGroupKeyRequest& req) = 0;
  virtual Result<renewKeysResponse> renewKeys(const renewKeysRequest& req) = 0;
  virtual Result<retrieveConnectorResponse> retrieveConnector(const retrieveConnectorRequest& req) = 0;
  virtual Result<retrieveMessageResponse> retrieveMessage(const retrieveMessageRequest& req) = 0;
  virtual Result<retrieveMultipleMessagesResponse> retrieveMultipleMessages(
      const retrieveMultipleMessagesRequest& req) = 0;
  virtual Result<retrieveSigchainResponse> retrieveSigchain(const retrieveSigchainRequest& req) = 0;
  // One page; the caller pages.
  virtual Result<retrieveTmrAccessesResponse> retrieveTmrAccesses(const retrieveTmrAccessesRequest& req) = 0;
  virtual Result<RevokeRecipientsResponse> revokeRecipients(const revokeRecipientsRequest& req) = 0;
  virtual Result<searchResponse> search(const searchRequest& req) = 0;
  virtual Result<searchGroupTMRTemporaryKeysResponse> searchGroupTMRTemporaryKeys(
      const searchGroupTMRTemporaryKeysRequest& req) = 0;
  virtual Result<statusResponse> setGroupAdmins(const setGroupAdminsRequest& req) = 0;
  virtual Result<validateConnectorResponse> validateConnector(const validateConnectorRequest& req) = 0;
  virtual Result<validateDeviceResponse> validateDevice(const validateDeviceRequest& req) = 0;
  virtual Result<verifyConnectorResponse> verifyConnector(const verifyConnectorRequest& req) = 0;
};

class tovanApiClient final : public tovanApiClientInterface {
 public:
  // Takes the transport (made by the SDK instance with its fixed headers and
  // logger). A null transport is a programming error.
  explicit tovanApiClient(std::unique_ptr<api_helper::ApiClient> transport);

  api_helper::ApiClient& transport() const { return *api_; }

  Result<addConnectorResponse> addConnector(const addConnectorRequest& req) override;
  Result<addDeviceResponse> addDevice(const addDeviceRequest& req) override;
  Result<statusResponse> addGroupMembers(const addGroupMembersRequest& req) override;
  Result<AddKeysMultiStatusResponse> addKey(const addKeysRequest& req) override;
  Result<std::optional<proxyMessageRetrieved>> addKeyProxy(const addKeyProxyRequest& req) override;
  Result<addMissingKeysResponse> addMissingKeys(const addMissingKeysRequest& req) override;
  Result<addSigChainTransactionResponse> addSigChainTransaction(const addSigChainTransactionRequest& req) override;
  Result<AddTmrAccessesMultiStatusResponse> addTmrAccesses(const addTmrAccessesRequest& req) override;
  Result<checkUsersResponse> checkUsers(const checkUsersRequest& req) override;
  void clear() override;
  Result<statusResponse> convertGroupTMRTemporaryKey(const convertGroupTMRTemporaryKeyRequest& req) override;
  Result<ConvertTmrAccessesResponse> convertTmrAccesses(const convertTmrAccessesRequest& req) override;
  Result<createAccountResponse> createAccount(const createAccountRequest& req) override;
  Result<createGroupResponse> createGroup(const createGroupRequest& req) override;
  Result<GroupTMRTemporaryKey> createGroupTMRTemporaryKey(const createGroupTMRTemporaryKeyRequest& req) override;
  Result<createMessageResponse> createMessage(const createMessageRequest& req) override;
  Result<statusResponse> deleteGroupTMRTemporaryKey(const deleteGroupTMRTemporaryKeyRequest& req) override;
  Result<devicesMissingKeysApiResponse> devicesMissingKeys(const emptyInterface& req) override;
  Result<getChallengeResponse> getChallenge() override;
  Result<getGroupTMRTemporaryKeyResponse> getGroupTMRTemporaryKey(const getGroupTMRTemporaryKeyRequest& req) override;
  Result<statusResponse> heartbeat(const emptyInterface& req) override;
  Result<statusResponse> initGroupSigchain(const initGroupSigchainRequest& req) override;
  bool isAuthenticated() const override;
  Result<listConnectorsResponse> listConnectors(const emptyInterface& req) override;
  Result<listGroupDevicesResponse> listGroupDevices(const listGroupDevicesRequest& req) override;
  Result<listGroupMembersResponse> listGroupMembers(const listGroupMembersRequest& req) override;
  Result<listGroupTMRTemporaryKeysResponse> listGroupTMRTemporaryKeys(
      const listGroupTMRTemporaryKeysRequest& req) override;
  Result<loginResponse> login(const loginRequest& req) override;
  Result<missingMessageKeyResponse> missingMessageKeys(const missingMessageKeyRequest& req) override;
  Result<pushJWTResponse> pushJWT(const pushJWTRequest& req) override;
  Result<removeConnectorResponse> removeConnector(const removeConnectorRequest& req) override;
  Result<statusResponse> removeGroupMembers(const removeGroupMembersRequest& req) override;
  Result<renewGroupKeyResponse> renewGroupKey(const renewGroupKeyRequest& req) override;
  Result<renewKeysResponse> renewKeys(const renewKeysRequest& req) override;
  Result<retrieveConnectorResponse> retrieveConnector(const retrieveConnectorRequest& req) override;
  Result<retrieveMessageResponse> retrieveMessage(const retrieveMessageRequest& req) override;
  Result<retrieveMultipleMessagesResponse> retrieveMultipleMessages(
      const retrieveMultipleMessagesRequest& req) override;
  Result<retrieveSigchainResponse> retrieveSigchain(const retrieveSigchainRequest& req) override;
  Result<retrieveTmrAccessesResponse> retrieveTmrAccesses(const retrieveTmrAccessesRequest& req) override;
  Result<RevokeRecipientsResponse> revokeRecipients(const revokeRecipientsRequest& req) override;
  Result<searchResponse> search(const searchRequest& req) override;
  Result<searchGroupTMRTemporaryKeysResponse> searchGroupTMRTemporaryKeys(
      const searchGroupTMRTemporaryKeysRequest& req) override;
  Result<statusResponse> setGroupAdmins(const setGroupAdminsRequest& req) override;
  Result<validateConnectorResponse> validateConnector(const validateConnectorRequest& req) override;
  Result<validateDeviceResponse> validateDevice(const validateDeviceRequest& req) override;
  Result<verifyConnectorResponse> verifyConnector(const verifyConnectorRequest& req) override;

 private:
  std::unique_ptr<api_helper::ApiClient> api_;
};

}  // namespace morva::sdk
