/*
 * Reads the shared answer records out of a JSON tree and writes the shared request records as
 * bodies. Each decoder passes ReadRecord the record's name and its members, marking some with Need
 * and the rest with Field. Each encoder chains BodyWriter::Put calls in the order the keys are
 * written and ends with Take to get the finished body.
 */
#include "sdk/api/api_records.hpp"

namespace morva::sdk {

JsonStatus apiDecode(const ApiJson& v, statusResponse& out) {
  return ReadRecord(v, "statusResponse", Need{"status", out.Status});
}

// None of the three rights is marked Need, so each one may be left out of an answer.
JsonStatus apiDecode(const ApiJson& v, RecipientRights& out) {
  return ReadRecord(v, "RecipientRights", Field{"read", out.Read}, Field{"forward", out.Forward},
                    Field{"revoke", out.Revoke});
}

JsonStatus apiDecode(const ApiJson& v, serializedUser& out) {
  return ReadRecord(v, "serializedUser", Need{"id", out.Id}, Field{"display_name", out.DisplayName});
}

JsonStatus apiDecode(const ApiJson& v, serializedDevice& out) {
  return ReadRecord(v, "serializedDevice", Field{"device_name", out.DeviceName}, Field{"id", out.Id},
                    Field{"encryption_pub_key", out.EncryptionPublicKey},
                    Field{"signing_pub_key", out.SigningPublicKey}, Field{"state", out.State},
                    Field{"created", out.Created}, Field{"updated", out.Updated});
}

JsonStatus apiDecode(const ApiJson& v, apiDevice& out) {
  // The keys are checked against the chain's hashes by their users.
  return ReadRecord(v, "apiDevice", Need{"id", out.Id}, Field{"encryption_pub_key", out.EncryptionPublicKey},
                    Field{"signing_pub_key", out.SigningPublicKey}, Field{"state", out.State},
                    Field{"created", out.Created}, Field{"updated", out.Updated});
}

JsonStatus apiDecode(const ApiJson& v, apiConnectorData& out) {
  return ReadRecord(v, "apiConnectorData", Field{"type", out.Type}, Field{"value", out.Value}, Field{"id", out.Id},
                    Field{"state", out.State}, Field{"tovanuser", out.MorvaId});
}

// Of the two members, only "code" is marked Need. The item's "id" goes through Field like the
// members an answer may leave out.
JsonStatus apiDecode(const ApiJson& v, TovanError& out) {
  return ReadRecord(v, "TovanError", Field{"id", out.Id}, Need{"code", out.Code});
}

// Only "token" is marked Need here; "key_id" and "created_for_key_hash" go through Field.
JsonStatus apiDecode(const ApiJson& v, tokenRetrieved& out) {
  return ReadRecord(v, "tokenRetrieved", Field{"key_id", out.KeyId}, Need{"token", out.Token},
                    Field{"created_for_key_hash", out.CreatedForKeyHash});
}

// All three rights are written with Put, not PutOmitEmpty, so false values are sent as well.
ApiOutJson apiEncode(const RecipientRights& v) {
  return BodyWriter().Put("read", v.Read).Put("forward", v.Forward).Put("revoke", v.Revoke).Take();
}

ApiOutJson apiEncode(const encryptedMessageKey& v) {
  return BodyWriter()
      .Put("created_for_key", v.CreatedForKey)
      .Put("created_for_key_hash", v.CreatedForKeyHash)
      .Put("token", v.Token)
      .Take();
}

// The member order follows encryptedMessageKey. Only the third key differs:
// "encrypted_message_key" here in place of "token".
ApiOutJson apiEncode(const encryptedMessageKey2& v) {
  return BodyWriter()
      .Put("created_for_key", v.CreatedForKey)
      .Put("created_for_key_hash", v.CreatedForKeyHash)
      .Put("encrypted_message_key", v.Key)
      .Take();
}

}  // namespace morva::sdk
