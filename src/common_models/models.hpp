// Plain records shared across components (no dependency on any of them).
#pragma once

#include <string>

namespace morva::common_models {

// An authentication factor: Type "EM" (e-mail) or "SMS" (phone number).
struct AuthFactor {
  std::string Type;   // "type"
  std::string Value;  // "value"
  bool operator==(const AuthFactor&) const = default;
};

using ConnectorType = std::string;
using ConnectorState = std::string;

struct Connector {
  std::string MorvaId;   // "morva_id"
  ConnectorType Type;    // "type"
  std::string Value;     // "value"
  std::string Id;        // "id"
  ConnectorState State;  // "state"
  bool operator==(const Connector&) const = default;
};

}  // namespace morva::common_models
