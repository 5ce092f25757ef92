// The two-man-rule backup plugin: an encrypted copy of an exported identity
// kept on the Vesk key-storage server and released only inside a server
// session authenticated by a challenge sent to the user's factor (e-mail or
// phone). The copy is encrypted with a 64-byte two-man-rule key that the
// application supplies on every call; the server never sees it. Independent
// of any SDK instance: its own options, logger and transport.
//
// Every request carries the caller's server session in "X-MORVA-SESSION"
// (refused before sending when it holds CR, LF or NUL).
//
// Thread safety: a PluginTMR is immutable once made; its operations may run
// concurrently from any thread. Challenges, session ids, factor tokens and
// identities never reach the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common_models/models.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "vesk_common/plugin_setup.hpp"

namespace morva::vesk_tmr {

// Error values, registered by Startup() in this order.
MORVA_DECLARE_ERROR(ErrorSaveIdentityNoAuthFactor);          // "VESKTMR_SAVE_IDENTITY_NO_AUTH_FACTOR"
MORVA_DECLARE_ERROR(ErrorSaveIdentityNoIdentity);            // "VESKTMR_SAVE_IDENTITY_NO_IDENTITY"
MORVA_DECLARE_ERROR(ErrorRetrieveIdentityNoAuthFactor);      // "VESKTMR_RETRIEVE_IDENTITY_NO_AUTH_FACTOR"
MORVA_DECLARE_ERROR(ErrorRetrieveIdentityCannotUnb64Data);   // "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA", details
MORVA_DECLARE_ERROR(ErrorRetrieveIdentityCannotDecryptData);  // "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA", details

// Registers the component's error codes. Called once by the library start-up.
void Startup();

using PluginTMRInitializeOptions = vesk_common::PluginInitializeOptions;

struct SaveIdentityResponse {
  std::string VeskId;
  std::string AuthenticatedSessionId;  // empty when no challenge was validated
};
struct RetrieveIdentityResponse {
  SecureBytes Identity;
  bool ShouldRenewKey = false;
  std::string AuthenticatedSessionId;
};
struct GetFactorTokenResponse {
  std::string Token;
  std::string AuthenticatedSessionId;
};

struct challengeValidateResponse {
  std::string new_id;
};
struct pushResponse {
  std::string id;
};
struct twoManRuleSearchResponse {
  std::string data_b64;
  bool authenticated = false;
};

class apiClientInterface {
 public:
  virtual ~apiClientInterface() = default;
  virtual Result<challengeValidateResponse> challengeValidate(std::string_view challenge,
                                                              const common_models::AuthFactor& factor,
                                                              std::string_view sessionId) = 0;
  virtual Result<std::string> getFactorToken(const common_models::AuthFactor& factor, std::string_view sessionId) = 0;
  virtual Result<pushResponse> push(std::string_view dataB64, std::string_view sessionId) = 0;
  virtual Result<twoManRuleSearchResponse> search(std::string_view sessionId) = 0;
};

class PluginTMR {
 public:
  PluginTMR(std::string appId, std::unique_ptr<apiClientInterface> client, std::shared_ptr<spdlog::logger> logger);

  // Checks, before any request and in this order: the factor
  // ("VESKTMR_SAVE_IDENTITY_NO_AUTH_FACTOR"), the key ("SYMKEY_DECODE_INVALID_LENGTH"),
  // the identity ("VESKTMR_SAVE_IDENTITY_NO_IDENTITY"; an empty one is
  // accepted). A non-empty challenge is validated first and its session used.
  Result<SaveIdentityResponse> SaveIdentity(std::string_view sessionId, const common_models::AuthFactor* factor,
                                            std::string_view challenge, ByteView tmrKey,
                                            std::optional<ByteView> identity) const;
  // Decodes the key, checks the factor, always validates the challenge (also
  // an empty one), then searches. Errors: "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA",
  // "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA" (details: the cause);
  // server errors unchanged.
  Result<RetrieveIdentityResponse> RetrieveIdentity(std::string_view sessionId, const common_models::AuthFactor* factor,
                                                    std::string_view challenge, ByteView tmrKey) const;
  // A missing factor is "VESKTMR_RETRIEVE_IDENTITY_NO_AUTH_FACTOR".
  Result<GetFactorTokenResponse> GetFactorToken(std::string_view sessionId, const common_models::AuthFactor* factor,
                                                std::string_view challenge) const;

  const std::string& AppId() const { return appId_; }
  const std::shared_ptr<spdlog::logger>& Logger() const { return logger_; }

 private:
  std::string appId_;
  std::unique_ptr<apiClientInterface> client_;
  std::shared_ptr<spdlog::logger> logger_;
};

// vesk_tmr.NewPluginTMR. Cannot fail; an absent LogWriter becomes standard
// output and is written back into `options`.
std::shared_ptr<PluginTMR> NewPluginTMR(PluginTMRInitializeOptions& options);

}  // namespace morva::vesk_tmr
