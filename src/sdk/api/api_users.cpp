#include "sdk/api/api_users.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/paging.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, getChallengeResponse& out) {
  return ReadRecord(v, "getChallengeResponse", Need{"next_chall", out.NextChallenge});
}

JsonStatus apiDecode(const ApiJson& v, serializedTeamJoined& out) {
  return ReadRecord(v, "serializedTeamJoined", Field{"id", out.Id});
}

JsonStatus apiDecode(const ApiJson& v, serializedAdditionalJWTStatus& out) {
  return ReadRecord(v, "serializedAdditionalJWTStatus", Need{"status", out.Status},
                    Field{"team_joined", out.TeamJoined}, Field{"connector_added", out.ConnectorAdded},
                    Field{"error_code", out.ErrorCode}, Field{"detail", out.Detail});
}

JsonStatus apiDecode(const ApiJson& v, createAccountResponse& out) {
  return ReadRecord(v, "createAccountResponse", Field{"status", out.Status}, Field{"user", out.User},
                    Field{"device_id", out.DeviceId}, Field{"device_data", out.DeviceData},
                    Field{"challenge", out.Challenge}, Need{"additional_jwt_status", out.AdditionalJWTStatus});
}

JsonStatus apiDecode(const ApiJson& v, pushJWTResponse& out) {
  return ReadRecord(v, "pushJWTResponse", Need{"status", out.Status}, Field{"team_joined", out.TeamJoined},
                    Field{"connector_added", out.ConnectorAdded});
}

JsonStatus apiDecode(const ApiJson& v, searchResponse& out) {
  return ReadRecord(v, "searchResponse", Need{"user", out.UserId}, Field{"user_team_disabled", out.UserTeamDisabled},
                    Field{"sigchain_last_hash", out.SigchainLastHash}, Field{"display_name", out.DisplayName},
                    Field{"status", out.Status}, Field{"is_group", out.IsGroup}, Need{"keys", out.Keys});
}

JsonStatus apiDecode(const ApiJson& v, wrappedBlock& out) {
  return ReadRecord(v, "wrappedBlock", FoldField{"Created", out.Created}, FoldField{"Hash", out.Hash},
                    FoldField{"Position", out.Position}, NeedFold{"Transaction", out.Transaction});
}

JsonStatus apiDecode(const ApiJson& v, retrieveSigchainApiResponse& out) {
  return ReadRecord(v, "retrieveSigchainApiResponse", FoldField{"Status", out.Status},
                    FoldField{"NbPage", out.NbPage}, NeedFold{"Results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, checkUsersResponse& out) {
  return ReadRecord(v, "checkUsersResponse", Need{"users", out.Users});
}

bool flatDecode(std::string_view body, checkUsersResponse& out) {
  return FlatAnswerReader().TextMap("users", out.Users, true).Read(body);
}

ApiOutJson apiEncode(const createAccountRequest& v) {
  return BodyWriter()
      .Put("encryption_pub_key", v.EncryptionPublicKey)
      .Put("signing_pub_key", v.SigningPublicKey)
      .Put("display_name", v.DisplayName)
      .Put("device_name", v.DeviceName)
      .Put("additional_jwt", v.SignupJWT)
      .Take();
}

ApiOutJson apiEncode(const loginRequest& v) {
  return BodyWriter()
      .Put("uid", v.UserId)
      .Put("device_id", v.DeviceId)
      .Put("key_id", v.KeyId)
      .Put("signed_challenge", v.SignedChallenge)
      .PutOmitEmpty("signing_pubkey_hash", v.SigningPubkeyHash)
      .Take();
}

ApiOutJson apiEncode(const addSigChainTransactionRequest& v) {
  return BodyWriter().Put("transaction_data", v.TransactionData).Put("integrity_check", v.IntegrityCheck).Take();
}

ApiOutJson apiEncode(const searchRequest& v) { return BodyWriter().Put("type", v.Type).Put("value", v.Value).Take(); }

ApiOutJson apiEncode(const pushJWTRequest& v) { return BodyWriter().Put("jwt", v.JWT).Take(); }

ApiOutJson apiEncode(const checkUsersRequest& v) { return BodyWriter().Put("users", v.Users).Take(); }

Result<std::string> checkUsersBody(const checkUsersRequest& v) {
  std::string out;
  std::size_t size = 16;
  for (const auto& id : v.Users) size += id.size() + 3;
  out.reserve(size);
  out += "{\"users\":[";
  for (std::size_t i = 0; i < v.Users.size(); ++i) {
    if (i != 0) out += ',';
    MORVA_TRY(AppendJsonString(out, v.Users[i]));
  }
  out += "]}";
  return out;
}

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<createAccountResponse> tovanApiClient::createAccount(const createAccountRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<createAccountResponse>(*api_, "POST", "/api/user/", body, 201, "createAccountResponse");
}

Result<loginResponse> tovanApiClient::login(const loginRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<loginResponse>(*api_, "POST", "/api/user/login/", body, 200, "loginResponse");
}

Result<getChallengeResponse> tovanApiClient::getChallenge() {
  return Call<getChallengeResponse>(*api_, "POST", "/api/user/create_challenge/", std::string("{}"), 200,
                                    "getChallengeResponse");
}

Result<statusResponse> tovanApiClient::heartbeat(const emptyInterface&) {
  return Call<statusResponse>(*api_, "GET", "/api/user/heartbeat/", std::nullopt, 200, "statusResponse");
}

Result<pushJWTResponse> tovanApiClient::pushJWT(const pushJWTRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<pushJWTResponse>(*api_, "POST", "/api/user/push_jwt/", body, 200, "pushJWTResponse");
}

Result<searchResponse> tovanApiClient::search(const searchRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<searchResponse>(*api_, "POST", "/api/user/search/", body, 200, "searchResponse");
}

Result<addSigChainTransactionResponse> tovanApiClient::addSigChainTransaction(
    const addSigChainTransactionRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<addSigChainTransactionResponse>(*api_, "POST", "/api/sigchain/add_transaction/", body, 200,
                                              "addSigChainTransactionResponse");
}

Result<retrieveSigchainResponse> tovanApiClient::retrieveSigchain(const retrieveSigchainRequest& req) {
  const std::int64_t pageSize = req.PageSize == 0 ? 100 : req.PageSize;
  const std::string from = req.FromTransaction != 0 ? fmt::format("&from={}", req.FromTransaction) : std::string();
  const std::string user = Esc(req.UserId);
  retrieveSigchainResponse out;
  // The page count is read from "NbPage" in any letter case only.
  MORVA_TRY(ForEachPage("retrieveSigchainApiResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    const std::string path = fmt::format("/api/sigchain/{}/?page={}{}&page_size={}", user, page, from, pageSize);
    MORVA_ASSIGN_OR_RETURN(auto answer, Call<retrieveSigchainApiResponse>(*api_, "GET", path, std::nullopt, 200,
                                                                          "retrieveSigchainApiResponse"));
    PageSeen seen{.NbPage = answer.NbPage};
    out.Blocks.reserve(out.Blocks.size() + answer.Results.size());
    for (auto& r : answer.Results) {
      // A block is named by its place in the chain.
      const sigchain::Transaction& t = r.Transaction.Transaction;
      seen.Ids.push_back(fmt::format("{}:{}", t.Position, t.PreviousHash));
      out.Blocks.push_back(std::move(r.Transaction));
    }
    return seen;
  }));
  return out;
}

Result<checkUsersResponse> tovanApiClient::checkUsers(const checkUsersRequest& req) {
  // Sent once per ten contacts of every refresh: written without a JSON tree.
  MORVA_ASSIGN_OR_RETURN(std::string body, checkUsersBody(req));
  return Call<checkUsersResponse>(*api_, "POST", "/api/sigchain/check_users/", std::optional<std::string>(std::move(body)),
                                  200, "checkUsersResponse");
}

}  // namespace morva::sdk
