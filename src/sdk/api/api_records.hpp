// Records shared by several endpoints of the Tovan API client.
//
// Comments after each member give its JSON key. Members without a key travel
// in the path, the query or a header and never appear in a body. Request
// records are written by `apiEncode`, answer records read by `apiDecode`
// (rules in sdk/api/api_json.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/api/api_json.hpp"
#include "sdk/common/time.hpp"

namespace morva::sdk {

// The argument of the endpoints that take none; never sent.
struct emptyInterface {};

// The server's status word. Also the answer of login and of chain extension.
struct statusResponse {
  std::string Status;  // "status"
};
using loginResponse = statusResponse;
using addSigChainTransactionResponse = statusResponse;

// Rights of one recipient of a session. Always sent, all three members.
struct RecipientRights {
  bool Read = false;     // "read"
  bool Forward = false;  // "forward"
  bool Revoke = false;   // "revoke"
  bool operator==(const RecipientRights&) const = default;
};

// A device key state as the server writes it.
using deviceState = std::string;
// The state of a device the server lists as active (others: pending, revoked).
inline constexpr std::string_view kDeviceStateActive = "A";

struct serializedUser {
  std::string Id;           // "id"
  std::string DisplayName;  // "display_name"
};

struct serializedDevice {
  std::string DeviceName;                  // "device_name"
  std::string Id;                          // "id"
  asymkey::PublicKey EncryptionPublicKey;  // "encryption_pub_key"
  asymkey::PublicKey SigningPublicKey;     // "signing_pub_key"
  deviceState State;                       // "state"
  Time Created;                            // "created"
  Time Updated;                            // "updated"
};

// A device of a user as search returns it.
struct apiDevice {
  std::string Id;                          // "id"
  asymkey::PublicKey EncryptionPublicKey;  // "encryption_pub_key"
  asymkey::PublicKey SigningPublicKey;     // "signing_pub_key"
  deviceState State;                       // "state"
  Time Created;                            // "created"
  Time Updated;                            // "updated"
};

// A connector as the server holds it.
struct apiConnectorData {
  std::string Type;     // "type"
  std::string Value;    // "value"
  std::string Id;       // "id"
  std::string State;    // "state"
  std::string MorvaId;  // "tovanuser"
};

// The error of one item of a multi-status answer.
struct TovanError {
  std::string Id;    // "id"
  std::string Code;  // "code"
};

// One session key wrapped for one device (session creation and key adding).
struct encryptedMessageKey {
  std::string CreatedForKey;      // "created_for_key": device id
  std::string CreatedForKeyHash;  // "created_for_key_hash": hash of its encryption public key
  std::string Token;              // "token": base64 of the wrapped 64-byte session key
};

// One wrapped session key as the server returns it.
struct tokenRetrieved {
  std::string KeyId;              // "key_id"
  std::string Token;              // "token"
  std::string CreatedForKeyHash;  // "created_for_key_hash"
};

// One wrapped session key of the group endpoints: note "encrypted_message_key"
// where encryptedMessageKey says "token".
struct encryptedMessageKey2 {
  std::string CreatedForKey;      // "created_for_key"
  std::string CreatedForKeyHash;  // "created_for_key_hash"
  std::string Key;                // "encrypted_message_key"
};

JsonStatus apiDecode(const ApiJson& v, statusResponse& out);
JsonStatus apiDecode(const ApiJson& v, RecipientRights& out);
JsonStatus apiDecode(const ApiJson& v, serializedUser& out);
JsonStatus apiDecode(const ApiJson& v, serializedDevice& out);
JsonStatus apiDecode(const ApiJson& v, apiDevice& out);
JsonStatus apiDecode(const ApiJson& v, apiConnectorData& out);
JsonStatus apiDecode(const ApiJson& v, TovanError& out);
JsonStatus apiDecode(const ApiJson& v, tokenRetrieved& out);

ApiOutJson apiEncode(const RecipientRights& v);
ApiOutJson apiEncode(const encryptedMessageKey& v);
ApiOutJson apiEncode(const encryptedMessageKey2& v);

}  // namespace morva::sdk
