/*
 * Implements the two-man-rule plugin. PluginTMR turns SaveIdentity, RetrieveIdentity and
 * GetFactorToken into calls on an apiClientInterface, and the local apiClient maps each of those
 * calls onto one POST through an owned api_helper::ApiClient. Identities are encrypted and
 * decrypted here with a symmetric key decoded from the caller's bytes, and only the base64 text of
 * the ciphertext crosses the wire. When a challenge is validated, the server returns a new session
 * id. That id replaces the caller's session for the rest of the operation and is handed back in
 * the response. Startup gives each error value defined here its code and message.
 */
#include "vesk_tmr/vesk_tmr.hpp"

#include <utility>
#include <vector>

#include "api_helper/api_client.hpp"
#include "sdk/common/logger.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::vesk_tmr {

// Each of these values gets its code and message text only in Startup below.
MORVA_DEFINE_ERROR(ErrorSaveIdentityNoAuthFactor);
MORVA_DEFINE_ERROR(ErrorSaveIdentityNoIdentity);
MORVA_DEFINE_ERROR(ErrorRetrieveIdentityNoAuthFactor);
MORVA_DEFINE_ERROR(ErrorRetrieveIdentityCannotUnb64Data);
MORVA_DEFINE_ERROR(ErrorRetrieveIdentityCannotDecryptData);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorSaveIdentityNoAuthFactor, "VESKTMR_SAVE_IDENTITY_NO_AUTH_FACTOR",
                       "save authentication factor cannot be nil");
  MORVA_REGISTER_ERROR(ErrorSaveIdentityNoIdentity, "VESKTMR_SAVE_IDENTITY_NO_IDENTITY",
                       "tmr identity was not provided");
  MORVA_REGISTER_ERROR(ErrorRetrieveIdentityNoAuthFactor, "VESKTMR_RETRIEVE_IDENTITY_NO_AUTH_FACTOR",
                       "retrieve authentication factor cannot be nil");
  MORVA_REGISTER_ERROR(ErrorRetrieveIdentityCannotUnb64Data, "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA",
                       "cannot unb64 returned value");
  MORVA_REGISTER_ERROR(ErrorRetrieveIdentityCannotDecryptData, "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA",
                       "cannot decrypt returned value");
}

namespace {

using vesk_common::JsonBody;
using vesk_common::ReadAnswer;

// Adapts apiClientInterface onto the HTTP transport it owns. Each method builds a JSON body, posts
// it to a fixed /tmr/front/ path under the given session, and reads named fields of the answer
// into its response struct. Any transport or reading failure is returned unchanged.
class apiClient final : public apiClientInterface {
 public:
  explicit apiClient(std::unique_ptr<api_helper::ApiClient> transport) : transport_(std::move(transport)) {}

  // The factor is nested as an object under "auth_factor", beside the challenge text. The answer's
  // "new_id" is the session id that later calls in the same operation use.
  Result<challengeValidateResponse> challengeValidate(std::string_view challenge,
                                                      const common_models::AuthFactor& factor,
                                                      std::string_view sessionId) override {
    JsonBody authFactor;
    authFactor.Text("type", factor.Type).Text("value", factor.Value);
    MORVA_ASSIGN_OR_RETURN(SecureString body,
                           JsonBody().Object("auth_factor", authFactor).Text("challenge", challenge).Finish());
    MORVA_ASSIGN_OR_RETURN(Bytes answer, post("/tmr/front/challenge_validate/", std::move(body), sessionId));
    challengeValidateResponse out;
    MORVA_TRY(ReadAnswer(answer, "vesk challenge validation answer", {{.Name = "new_id", .Text = &out.new_id}}));
    return out;
  }

  // Unlike challengeValidate, the factor goes out here as two flat fields, "auth_factor_type" and
  // "auth_factor_value".
  Result<std::string> getFactorToken(const common_models::AuthFactor& factor, std::string_view sessionId) override {
    MORVA_ASSIGN_OR_RETURN(
        SecureString body, JsonBody().Text("auth_factor_type", factor.Type).Text("auth_factor_value", factor.Value).Finish());
    MORVA_ASSIGN_OR_RETURN(Bytes answer, post("/tmr/front/get_factor_token/", std::move(body), sessionId));
    std::string token;
    MORVA_TRY(ReadAnswer(answer, "vesk factor token answer", {{.Name = "factor_token", .Text = &token}}));
    return token;
  }

  // dataB64 must already be the encoded ciphertext. The server's "id" for the stored copy is read
  // back.
  Result<pushResponse> push(std::string_view dataB64, std::string_view sessionId) override {
    MORVA_ASSIGN_OR_RETURN(SecureString body, JsonBody().Text("data_b64", dataB64).Finish());
    MORVA_ASSIGN_OR_RETURN(Bytes answer, post("/tmr/front/push/", std::move(body), sessionId));
    pushResponse out;
    MORVA_TRY(ReadAnswer(answer, "vesk two-man-rule push answer", {{.Name = "id", .Text = &out.id}}));
    return out;
  }

  // Sends no body at all, not even an empty JSON object. "authenticated" is read as a flag, so
  // RetrieveIdentity can tell how the session stands.
  Result<twoManRuleSearchResponse> search(std::string_view sessionId) override {
    MORVA_ASSIGN_OR_RETURN(Bytes answer, post("/tmr/front/search/", std::nullopt, sessionId));
    twoManRuleSearchResponse out;
    MORVA_TRY(ReadAnswer(answer, "vesk two-man-rule search answer",
                         {{.Name = "data_b64", .Text = &out.data_b64}, {.Name = "authenticated", .Flag = &out.authenticated}}));
    return out;
  }

 private:
  // Every request passes through here. The session travels only in the X-MORVA-SESSION header, and
  // 200 is the single status accepted, so any other status comes back as an error from the
  // transport.
  Result<Bytes> post(std::string_view path, std::optional<SecureString> body, std::string_view sessionId) {
    const std::vector<api_helper::Header> headers = {{"X-MORVA-SESSION", std::string(sessionId)}};
    std::optional<std::string_view> view;
    // The view points into the body parameter, which stays alive in this frame until MakeRequest
    // returns. An absent body stays an absent view, so no body is sent.
    if (body) view = std::string_view(*body);
    return transport_->MakeRequest("POST", path, view, 200, headers);
  }

  std::unique_ptr<api_helper::ApiClient> transport_;
};

}  // namespace

PluginTMR::PluginTMR(std::string appId, std::unique_ptr<apiClientInterface> client,
                     std::shared_ptr<spdlog::logger> logger)
    : appId_(std::move(appId)), client_(std::move(client)), logger_(std::move(logger)) {}

// Builds the transport and logger from options through the shared plugin setup, labelled with this
// plugin's kind, client component and version prefix. It then hands the transport to a new
// apiClient that the plugin owns.
std::shared_ptr<PluginTMR> NewPluginTMR(PluginTMRInitializeOptions& options) {
  vesk_common::PluginParts parts = vesk_common::NewPluginParts(
      options, {.Kind = "PluginTMR", .ClientComponent = "pluginTmrApiClient", .VersionPrefix = "zephkit-vesk-tmr",
                .LogVersion = true});
  auto plugin = std::make_shared<PluginTMR>(options.AppId, std::make_unique<apiClient>(std::move(parts.Client)),
                                            std::move(parts.Logger));
  sdk::LogDebug(plugin->Logger(), "New PluginTMR instance created.");
  return plugin;
}

// Both checks run before any request, and the key is decoded before the identity is checked, so a
// bad key and a missing identity together report the key error. Example: with challenge "x" and a
// server new_id of "s2", the push goes out under "s2" and AuthenticatedSessionId is "s2". With an
// empty challenge, the push uses sessionId and AuthenticatedSessionId stays empty.
Result<SaveIdentityResponse> PluginTMR::SaveIdentity(std::string_view sessionId, const common_models::AuthFactor* factor,
                                                     std::string_view challenge, ByteView tmrKey,
                                                     std::optional<ByteView> identity) const {
  if (factor == nullptr) return Fail(ErrorSaveIdentityNoAuthFactor);
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(tmrKey));
  if (!identity) return Fail(ErrorSaveIdentityNoIdentity);
  SaveIdentityResponse out;
  std::string session(sessionId);
  if (!challenge.empty()) {
    MORVA_ASSIGN_OR_RETURN(challengeValidateResponse validated, client_->challengeValidate(challenge, *factor, session));
    // session is copied here, not moved, because new_id is moved into the response on the next
    // line.
    session = validated.new_id;
    out.AuthenticatedSessionId = std::move(validated.new_id);
  }
  // Encryption comes only after the optional validation, so a failed challenge leaves nothing
  // encrypted or sent.
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key.Encrypt(*identity));
  // The server stores the base64 text of the ciphertext. RetrieveIdentity undoes this in reverse
  // order: base64 decode, then decrypt.
  MORVA_ASSIGN_OR_RETURN(pushResponse pushed, client_->push(utils::Base64Encode(ciphertext), session));
  out.VeskId = std::move(pushed.id);
  return out;
}

Result<RetrieveIdentityResponse> PluginTMR::RetrieveIdentity(std::string_view sessionId,
                                                             const common_models::AuthFactor* factor,
                                                             std::string_view challenge, ByteView tmrKey) const {
  // Here the key is decoded before the factor is checked, the reverse of SaveIdentity, so when
  // both are wrong the key error is returned.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(tmrKey));
  if (factor == nullptr) return Fail(ErrorRetrieveIdentityNoAuthFactor);
  // The challenge is validated even when empty, and the search then runs under its new_id, not
  // under sessionId.
  MORVA_ASSIGN_OR_RETURN(challengeValidateResponse validated, client_->challengeValidate(challenge, *factor, sessionId));
  MORVA_ASSIGN_OR_RETURN(twoManRuleSearchResponse found, client_->search(validated.new_id));
  // A decoding or decryption failure keeps its cause as the error's details. Transport and server
  // errors from the calls above pass through unchanged.
  auto stored = utils::Base64Decode(found.data_b64);
  if (!stored) return Fail(ErrorRetrieveIdentityCannotUnb64Data.AddDetails(stored.error().Text()));
  auto identity = key.DecryptSecure(*stored);
  if (!identity) return Fail(ErrorRetrieveIdentityCannotDecryptData.AddDetails(identity.error().Text()));
  // ShouldRenewKey is the negation of the search answer's "authenticated" flag. For example,
  // authenticated=false returns the identity with ShouldRenewKey=true.
  return RetrieveIdentityResponse{.Identity = std::move(*identity),
                                  .ShouldRenewKey = !found.authenticated,
                                  .AuthenticatedSessionId = std::move(validated.new_id)};
}

Result<GetFactorTokenResponse> PluginTMR::GetFactorToken(std::string_view sessionId,
                                                         const common_models::AuthFactor* factor,
                                                         std::string_view challenge) const {
  if (factor == nullptr) return Fail(ErrorRetrieveIdentityNoAuthFactor);
  std::string session(sessionId);
  // As in SaveIdentity, only a non-empty challenge is validated. The resulting session, or the
  // caller's own when there was no challenge, is used for the token request and is also returned.
  if (!challenge.empty()) {
    MORVA_ASSIGN_OR_RETURN(challengeValidateResponse validated, client_->challengeValidate(challenge, *factor, session));
    session = std::move(validated.new_id);
  }
  MORVA_ASSIGN_OR_RETURN(std::string token, client_->getFactorToken(*factor, session));
  return GetFactorTokenResponse{.Token = std::move(token), .AuthenticatedSessionId = std::move(session)};
}

}  // namespace morva::vesk_tmr
