/*
 * Converts an ExportedIdentity to and from one BSON document. MarshalBSON turns both ids into
 * short-id form, copies the keys into a private record and lets Encode append its fields in a
 * fixed order to a libbson document; the document's buffer only ever grows through WipingRealloc
 * and is cleansed once its bytes are copied out. UnmarshalBSON runs Decode, which walks the
 * top-level keys and fills only the known ones with strict type checks. It then turns the ids back
 * and assigns the members only after every step has succeeded.
 */
#include "exported_identity/exported_identity.hpp"

#include <bson/bson.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "utils/bson_depth.hpp"
#include "utils/encoding.hpp"

namespace morva::exported_identity {
namespace {

// The same record with the two ids in short-id form (the byte form's fields).
struct B64UUIDExportedIdentity {
  std::string UserId;
  std::string KeyId;
  asymkey::PrivateKey EncryptionKey;
  asymkey::PrivateKey SigningKey;
  std::optional<asymkey::PrivateKey> NewEncryptionKey;
  std::optional<asymkey::PrivateKey> NewSigningKey;
  std::vector<asymkey::PrivateKey> SerializedOldEncryptionKeys;
  std::vector<asymkey::PrivateKey> SerializedOldSigningKeys;
};

// ---------------------------------------------------------------- writing

// libbson grows its buffer with this function: the old buffer, which holds
// key material, is wiped before it is freed.
struct WipingBuffer {
  // Size of the buffer most recently handed out; it bounds the copy into the next buffer and the
  // final wipe of the last one.
  std::size_t capacity = 0;
};

void* WipingRealloc(void* mem, std::size_t size, void* ctx) {
  auto* state = static_cast<WipingBuffer*>(ctx);
  void* fresh = bson_malloc(size);
  if (mem != nullptr) {
    // Copies the smaller of the two sizes. Growing from 128 to 256 bytes copies 128; a smaller
    // request copies only `size` bytes.
    std::memcpy(fresh, mem, std::min(state->capacity, size));
    OPENSSL_cleanse(mem, state->capacity);
    bson_free(mem);
  }
  // Recorded so the next growth, and the cleanse after encoding, cover this buffer's whole length.
  state->capacity = size;
  return fresh;
}

Status AppendKey(bson_t* doc, std::string_view name, const asymkey::PrivateKey& key) {
  // Every key goes through here, including new and old keys, so an empty key anywhere is refused.
  // For a list element the message names its index, e.g. "0 is missing".
  if (key.IsEmpty()) return Fail(Error::Plain(fmt::format("exported identity: {} is missing", name)));
  MORVA_ASSIGN_OR_RETURN(SecureString text, key.ToBSONString());
  if (!bson_append_utf8(doc, name.data(), static_cast<int>(name.size()), text.data(), static_cast<int>(text.size())))
    return Fail(Error::Plain(fmt::format("bson: cannot append {}", name)));
  return Ok();
}

Status AppendKeyList(bson_t* doc, std::string_view name, const std::vector<asymkey::PrivateKey>& keys) {
  bson_t child;
  if (!bson_append_array_begin(doc, name.data(), static_cast<int>(name.size()), &child))
    return Fail(Error::Plain(fmt::format("bson: cannot append {}", name)));
  Status st = Ok();
  // BSON arrays use the element keys "0", "1", and so on. The loop stops at the first failure.
  for (std::size_t i = 0; i < keys.size() && st; ++i) st = AppendKey(&child, std::to_string(i), keys[i]);
  // The array is closed even after a failure. Its own failure is reported only when nothing failed
  // before, so the first error is the one returned.
  if (!bson_append_array_end(doc, &child) && st) st = Fail(Error::Plain(fmt::format("bson: cannot append {}", name)));
  return st;
}

// Absent optional keys and empty lists are left out. Reading such a document back gives nullopt
// and empty vectors, so the round trip compares equal.
Status Encode(const B64UUIDExportedIdentity& rec, bson_t* doc) {
  auto appendId = [doc](const char* name, const std::string& id) -> Status {
    if (!bson_append_utf8(doc, name, -1, id.data(), static_cast<int>(id.size())))
      return Fail(Error::Plain(fmt::format("bson: cannot append {}", name)));
    return Ok();
  };
  MORVA_TRY(appendId("userId", rec.UserId));
  MORVA_TRY(appendId("keyId", rec.KeyId));
  MORVA_TRY(AppendKey(doc, "encryptionKey", rec.EncryptionKey));
  MORVA_TRY(AppendKey(doc, "signingKey", rec.SigningKey));
  if (rec.NewEncryptionKey) MORVA_TRY(AppendKey(doc, "newEncryptionKey", *rec.NewEncryptionKey));
  if (rec.NewSigningKey) MORVA_TRY(AppendKey(doc, "newSigningKey", *rec.NewSigningKey));
  if (!rec.SerializedOldEncryptionKeys.empty())
    MORVA_TRY(AppendKeyList(doc, "serializedOldEncryptionKeys", rec.SerializedOldEncryptionKeys));
  if (!rec.SerializedOldSigningKeys.empty())
    MORVA_TRY(AppendKeyList(doc, "serializedOldSigningKeys", rec.SerializedOldSigningKeys));
  return Ok();
}

// ---------------------------------------------------------------- reading

Error TypeError(std::string_view field, bson_type_t found, std::string_view expected) {
  // For example, "userId" holding an int32 gives "BSON type 0x10 is not a string".
  return Error::Plain(fmt::format("bson: cannot decode field \"{}\": BSON type 0x{:02x} is not {}", field,
                                  static_cast<unsigned>(found), expected));
}

// A text field: string, or null for the empty text.
Result<std::string> ReadText(const bson_iter_t* it, std::string_view field) {
  bson_type_t t = bson_iter_type(it);
  // A null id reads as the empty text, which is then handed to UnB64UUID like any other.
  if (t == BSON_TYPE_NULL) return std::string();
  if (t != BSON_TYPE_UTF8) return Fail(TypeError(field, t, "a string"));
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

// One key: the key's BSON value reading (a non-string type gives
// ASYMKEY_UNMARSHALL_BSON_VALUE_INVALID_TYPE).
Result<asymkey::PrivateKey> ReadKey(const bson_iter_t* it) {
  bson_type_t t = bson_iter_type(it);
  // The type byte is passed with no value bytes, so the error comes from the key's own BSON
  // reading.
  if (t != BSON_TYPE_UTF8) return asymkey::PrivateKey::FromBSONValue(static_cast<std::uint8_t>(t), {});
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  // The length comes from the iterator, so the text is not cut at an embedded zero byte.
  return asymkey::PrivateKey::FromBSONString(std::string_view(s, len));
}

// A present key field: a key, never null (a null is another type, refused
// as any other; an absent field is the way to leave a key out).
Result<std::optional<asymkey::PrivateKey>> ReadOptionalKey(const bson_iter_t* it) {
  MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey key, ReadKey(it));
  return std::optional<asymkey::PrivateKey>(std::move(key));
}

// A list of keys: an array of strings (null is refused like any other type).
Result<std::vector<asymkey::PrivateKey>> ReadKeyList(const bson_iter_t* it, std::string_view field) {
  std::vector<asymkey::PrivateKey> keys;
  bson_type_t t = bson_iter_type(it);
  if (t != BSON_TYPE_ARRAY) return Fail(TypeError(field, t, "an array"));
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Fail(Error::Plain(fmt::format("bson: malformed array \"{}\"", field)));
  // Element keys are not checked; elements are kept in stored order.
  while (bson_iter_next(&child)) {
    MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey key, ReadKey(&child));
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<B64UUIDExportedIdentity> Decode(ByteView data) {
  bson_t doc;
  bson_iter_t it;
  MORVA_TRY(utils::OpenBson(data, doc, it));

  B64UUIDExportedIdentity rec;
  // A key that appears twice is read twice and the later value wins; a list is replaced whole.
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "userId") {
      MORVA_ASSIGN_OR_RETURN(rec.UserId, ReadText(&it, key));
    } else if (key == "keyId") {
      MORVA_ASSIGN_OR_RETURN(rec.KeyId, ReadText(&it, key));
    } else if (key == "encryptionKey") {
      MORVA_ASSIGN_OR_RETURN(rec.EncryptionKey, ReadKey(&it));
    } else if (key == "signingKey") {
      MORVA_ASSIGN_OR_RETURN(rec.SigningKey, ReadKey(&it));
    } else if (key == "newEncryptionKey") {
      MORVA_ASSIGN_OR_RETURN(rec.NewEncryptionKey, ReadOptionalKey(&it));
    } else if (key == "newSigningKey") {
      MORVA_ASSIGN_OR_RETURN(rec.NewSigningKey, ReadOptionalKey(&it));
    } else if (key == "serializedOldEncryptionKeys") {
      MORVA_ASSIGN_OR_RETURN(rec.SerializedOldEncryptionKeys, ReadKeyList(&it, key));
    } else if (key == "serializedOldSigningKeys") {
      MORVA_ASSIGN_OR_RETURN(rec.SerializedOldSigningKeys, ReadKeyList(&it, key));
    }
    // Other keys are ignored.
  }
  return rec;
}

}  // namespace

Result<SecureBytes> ExportedIdentity::MarshalBSON() const {
  B64UUIDExportedIdentity rec;
  // The ids are converted first, so a bad id fails before any buffer holding key material exists.
  MORVA_ASSIGN_OR_RETURN(rec.UserId, utils::B64UUID(UserId));
  MORVA_ASSIGN_OR_RETURN(rec.KeyId, utils::B64UUID(KeyId));
  rec.EncryptionKey = EncryptionKey;
  rec.SigningKey = SigningKey;
  rec.NewEncryptionKey = NewEncryptionKey;
  rec.NewSigningKey = NewSigningKey;
  rec.SerializedOldEncryptionKeys = SerializedOldEncryptionKeys;
  rec.SerializedOldSigningKeys = SerializedOldSigningKeys;

  WipingBuffer state;
  std::uint8_t* buf = nullptr;
  std::size_t bufLen = 0;
  // Starting from a null buffer of length 0 makes libbson allocate through WipingRealloc too, so
  // every buffer passes through it.
  bson_t* doc = bson_new_from_buffer(&buf, &bufLen, WipingRealloc, &state);
  if (doc == nullptr) return Fail(Error::Plain("bson: cannot allocate a document"));
  Status st = Encode(rec, doc);
  SecureBytes out;
  if (st) {
    const std::uint8_t* bytes = bson_get_data(doc);
    // Bytes are copied out only on success; on failure the partial document is just wiped.
    out.assign(bytes, bytes + doc->len);
  }
  bson_destroy(doc);  // leaves `buf` to its owner
  if (buf != nullptr) {
    // The whole capacity is wiped, not only the document's length, since bytes past the end may
    // also be key material.
    OPENSSL_cleanse(buf, state.capacity);
    bson_free(buf);
  }
  // The error is returned only after the buffer has been wiped and freed.
  if (!st) return Forward(st.error());
  return out;
}

Status ExportedIdentity::UnmarshalBSON(ByteView data) {
  MORVA_ASSIGN_OR_RETURN(B64UUIDExportedIdentity rec, Decode(data));
  // Both ids are converted before any member is assigned, so a bad id leaves *this unchanged.
  MORVA_ASSIGN_OR_RETURN(std::string userId, utils::UnB64UUID(rec.UserId));
  MORVA_ASSIGN_OR_RETURN(std::string keyId, utils::UnB64UUID(rec.KeyId));
  UserId = std::move(userId);
  KeyId = std::move(keyId);
  EncryptionKey = std::move(rec.EncryptionKey);
  SigningKey = std::move(rec.SigningKey);
  NewEncryptionKey = std::move(rec.NewEncryptionKey);
  NewSigningKey = std::move(rec.NewSigningKey);
  SerializedOldEncryptionKeys = std::move(rec.SerializedOldEncryptionKeys);
  SerializedOldSigningKeys = std::move(rec.SerializedOldSigningKeys);
  return Ok();
}

}  // namespace morva::exported_identity
