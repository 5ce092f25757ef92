// Records of the device endpoints of the Tovan API client: key renewal,
// adding and validating a device, and the keys missing on new devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/sigchain/sigchain.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct renewKeysRequest {
  std::string DeviceId;                       // path
  std::string SerializedEncryptionPublicKey;  // "encryption_pub_key": key text
  std::string SerializedSigningPublicKey;     // "signing_pub_key": key text
  sigchain::Block Transaction;                // "transaction"
};

struct addDeviceRequest {
  asymkey::PublicKey EncryptionPubKey;  // "encryption_pub_key"
  asymkey::PublicKey SigningPubKey;     // "signing_pub_key"
  std::string DeviceName;               // "device_name"
};

struct validateDeviceRequest {
  std::string DeviceId;             // path
  sigchain::Block TransactionData;  // "transaction_data"
};

struct missingMessageKeyRequest {
  std::string DeviceId;               // path
  // Stop paging once this many keys are held; 0 = one page. Not sent.
  std::int64_t MaxResults = 0;
  bool ErrorIfNotProvisioned = false;  // query "error_if_not_provisioned"
};

struct reencryptedMessageKey {
  std::string MessageId;            // "message_id"
  std::string CreatedForKeyHash;    // "created_for_key_hash"
  std::string EncryptedMessageKey;  // "token"
};

struct addMissingKeysRequest {
  std::string DeviceId;                      // path
  std::vector<reencryptedMessageKey> Keys;  // "keys"
};

// ------------------------------------------------------------------ answers

struct renewKeysResponse {
  std::string StatusCode;   // "status"
  serializedDevice Device;  // "device"
};

struct addDeviceResponse {
  std::string Status;           // "status"
  std::string DeviceId;         // "device_id"
  serializedDevice DeviceData;  // "device_data"
};

struct validateDeviceResponse {
  std::string Status;           // "status"
  serializedDevice DeviceData;  // "device_data"
};

struct missingMessageKey {
  std::string MessageId;          // "message_id"
  std::string Token;              // "token"
  std::string CreatedForKeyHash;  // "created_for_key_hash"
};

// One page of missing keys; note the page count under "nb_page" here.
struct missingMessageKeysApiResponse {
  std::int64_t NbPage = 0;             // "nb_page"
  std::vector<missingMessageKey> Data;  // "data"
};

// Every page joined.
struct missingMessageKeyResponse {
  std::vector<missingMessageKey> MissingMessageKey;
};

struct addMissingKeysResponse {
  std::vector<std::string> Success;  // "success"
  std::vector<std::string> Errors;   // "errors"
};

// Only the member names (device ids) are used.
struct devicesMissingKeysApiResponse {
  std::map<std::string, ApiJson> DevicesMissingKeys;  // "devices_missing_keys"
};

JsonStatus apiDecode(const ApiJson& v, renewKeysResponse& out);
JsonStatus apiDecode(const ApiJson& v, addDeviceResponse& out);
JsonStatus apiDecode(const ApiJson& v, validateDeviceResponse& out);
JsonStatus apiDecode(const ApiJson& v, missingMessageKey& out);
JsonStatus apiDecode(const ApiJson& v, missingMessageKeysApiResponse& out);
JsonStatus apiDecode(const ApiJson& v, addMissingKeysResponse& out);
JsonStatus apiDecode(const ApiJson& v, devicesMissingKeysApiResponse& out);

ApiOutJson apiEncode(const renewKeysRequest& v);
ApiOutJson apiEncode(const addDeviceRequest& v);
ApiOutJson apiEncode(const validateDeviceRequest& v);
ApiOutJson apiEncode(const reencryptedMessageKey& v);
ApiOutJson apiEncode(const addMissingKeysRequest& v);

}  // namespace morva::sdk
