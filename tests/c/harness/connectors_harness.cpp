#include "connectors_harness.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_server/connectors.hpp"
#include "sharing_harness_server.hpp"

namespace {

char* copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

extern "C" char* connectors_harness_challenge(const char* connectorId) {
  auto challenge = morva::fake_server::ConnectorChallenge(sharing_harness_server(), connectorId);
  return challenge ? copy(*challenge) : nullptr;
}

extern "C" MorvaPreValidationToken* connectors_harness_token(const char* type, const char* value) {
  const auto t = morva::fake_server::MintPreValidationToken(sharing_harness_server(), type, value);
  auto* out = static_cast<MorvaPreValidationToken*>(std::malloc(sizeof(MorvaPreValidationToken)));
  if (out == nullptr) return nullptr;
  out->DomainValidationKeyId = copy(t.DomainValidationKeyId);
  out->Nonce = copy(t.Nonce);
  out->Token = copy(t.Token);
  return out;
}

extern "C" void connectors_harness_queue(const char* method, const char* pattern, int status, const char* body) {
  sharing_harness_server().Queue(method, pattern,
                                 morva::fake_server::Answer{.Status = status, .Body = body != nullptr ? body : ""});
}
