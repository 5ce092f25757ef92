// The serialised session: standard base64 of one BSON document
//   {"id": string, "key": binary (subtype 0, 64 bytes),
//    "retrievalDetails": {"flow": int32, "groupId": string, "proxySessionId": string,
//                         "symEncKeyId": string, "fromCache": boolean}}
// with every element present, in this order. The document is written by hand
// into a buffer wiped when freed (it holds the key); it is read with libbson.
#include <bson/bson.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "utils/bson_depth.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {
namespace {

// ---------------------------------------------------------------- writing

class BsonWriter {
 public:
  // Starts a document; returns the offset of its length field.
  std::size_t begin() {
    // Records where the length field starts and writes four zero bytes there; end() later
    // overwrites them with the real length once the document's size is known.
    const std::size_t at = out_.size();
    put32(0);
    return at;
  }
  void end(std::size_t at) {
    // The terminating zero byte is appended first so that the length includes it. For example, an
    // empty document begun at offset 0 ends with 5 bytes, written as 05 00 00 00 00.
    out_.push_back(0);
    const auto len = static_cast<std::uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  // Writes an element header: the type byte, then the key as a NUL-terminated name. A key must
  // therefore hold no NUL byte.
  void name(std::uint8_t type, std::string_view key) {
    out_.push_back(type);
    out_.insert(out_.end(), key.begin(), key.end());
    out_.push_back(0);
  }
  void text(std::string_view key, std::string_view value) {
    name(BSON_TYPE_UTF8, key);
    // The length of a BSON string counts its trailing NUL, so "ab" is written with length 3
    // followed by 'a' 'b' 0.
    put32(static_cast<std::uint32_t>(value.size() + 1));
    out_.insert(out_.end(), value.begin(), value.end());
    out_.push_back(0);
  }
  void binary(std::string_view key, ByteView value) {
    name(BSON_TYPE_BINARY, key);
    // The length of a binary element counts only the data bytes. The subtype byte comes after the
    // length and is not counted.
    put32(static_cast<std::uint32_t>(value.size()));
    out_.push_back(BSON_SUBTYPE_BINARY);
    out_.insert(out_.end(), value.begin(), value.end());
  }
  void int32(std::string_view key, std::int32_t value) {
    name(BSON_TYPE_INT32, key);
    // The cast keeps the two's-complement bit pattern, so -1 is written as FF FF FF FF.
    put32(static_cast<std::uint32_t>(value));
  }
  void boolean(std::string_view key, bool value) {
    name(BSON_TYPE_BOOL, key);
    out_.push_back(value ? 1 : 0);
  }
  // Meant to be read after the outermost end(). Before that, the length fields still hold zero.
  SecureBytes& bytes() { return out_; }

 private:
  // Writes little-endian, as BSON requires: 0x01020304 becomes 04 03 02 01.
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  SecureBytes out_;
};

// ---------------------------------------------------------------- reading

Error TypeError(std::string_view field, bson_type_t found, std::string_view want) {
  // The type is shown as its numeric code, so a found int32 reads "has type 16".
  return Error::Plain("bson: \"" + std::string(field) + "\" has type " + std::to_string(static_cast<int>(found)) +
                      ", want " + std::string(want));
}

// The length comes from libbson and excludes the terminator. Building the string from it keeps any
// embedded NUL bytes.
Result<std::string> ReadText(const bson_iter_t* it, std::string_view field) {
  if (bson_iter_type(it) != BSON_TYPE_UTF8) return Fail(TypeError(field, bson_iter_type(it), "string"));
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

// Unknown members are ignored, and absent ones leave the matching field of `out` unchanged. A
// repeated member overwrites the earlier value.
Status ReadDetails(const bson_iter_t* parent, EncryptionSessionRetrievalDetails& out) {
  if (bson_iter_type(parent) != BSON_TYPE_DOCUMENT)
    return Fail(TypeError("retrievalDetails", bson_iter_type(parent), "document"));
  bson_iter_t it;
  if (!bson_iter_recurse(parent, &it)) return Fail(Error::Plain("bson: malformed \"retrievalDetails\""));
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "flow") {
      if (bson_iter_type(&it) == BSON_TYPE_INT32) {
        out.Flow = bson_iter_int32(&it);
      } else if (bson_iter_type(&it) == BSON_TYPE_INT64) {
        // Also accepts an int64 that fits in 32 bits: 2 stored as int64 gives flow 2, while
        // 2147483648 is rejected.
        const std::int64_t v = bson_iter_int64(&it);
        if (v < INT32_MIN || v > INT32_MAX) return Fail(Error::Plain("bson: \"flow\" out of range"));
        out.Flow = static_cast<EncryptionSessionRetrievalFlow>(v);
      } else {
        return Fail(TypeError(key, bson_iter_type(&it), "int32"));
      }
    } else if (key == "groupId") {
      MORVA_ASSIGN_OR_RETURN(out.GroupId, ReadText(&it, key));
    } else if (key == "proxySessionId") {
      MORVA_ASSIGN_OR_RETURN(out.ProxySessionId, ReadText(&it, key));
    } else if (key == "symEncKeyId") {
      MORVA_ASSIGN_OR_RETURN(out.SymEncKeyId, ReadText(&it, key));
    } else if (key == "fromCache") {
      if (bson_iter_type(&it) != BSON_TYPE_BOOL) return Fail(TypeError(key, bson_iter_type(&it), "boolean"));
      out.FromCache = bson_iter_bool(&it);
    }
  }
  return Ok();
}

}  // namespace

Result<SecureString> SerializeSession(const SerializedSession& s) {
  BsonWriter w;
  const std::size_t doc = w.begin();
  w.text("id", s.Id);
  // A session without a key is written as a null "key" element, and the reader maps null back to
  // no key.
  if (s.Key) {
    const SecureBytes encoded = s.Key->Encode();
    w.binary("key", encoded);
  } else {
    // A session without a key keeps having none once read back.
    w.name(BSON_TYPE_NULL, "key");
  }
  // The element header goes before begin(), so the nested length field follows it. Closing the
  // details before the outer document makes the outer length include them.
  w.name(BSON_TYPE_DOCUMENT, "retrievalDetails");
  const std::size_t details = w.begin();
  w.int32("flow", s.RetrievalDetails.Flow);
  w.text("groupId", s.RetrievalDetails.GroupId);
  w.text("proxySessionId", s.RetrievalDetails.ProxySessionId);
  w.text("symEncKeyId", s.RetrievalDetails.SymEncKeyId);
  w.boolean("fromCache", s.RetrievalDetails.FromCache);
  w.end(details);
  w.end(doc);

  // The intermediate string holds the key in base64, so it is wiped once it has been copied into
  // the SecureString.
  std::string b64 = utils::Base64Encode(w.bytes());
  SecureString out(b64.data(), b64.size());
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

Result<SerializedSession> ParseSerializedSession(std::string_view text) {
  // The decoded bytes are copied into a SecureBytes and the plain buffer is wiped, leaving the key
  // only in memory that is wiped when freed.
  auto raw = utils::Base64Decode(text);
  if (!raw) return Forward(raw.error());
  const SecureBytes data(raw->begin(), raw->end());
  OPENSSL_cleanse(raw->data(), raw->size());

  bson_t doc;
  bson_iter_t it;
  MORVA_TRY(utils::OpenBson(data, doc, it));

  SerializedSession out;
  // Elements are matched by name in any order, and unknown names are skipped. A repeated name
  // overwrites the earlier value.
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == "id") {
      MORVA_ASSIGN_OR_RETURN(out.Id, ReadText(&it, key));
    } else if (key == "key") {
      if (bson_iter_type(&it) == BSON_TYPE_NULL) {
        out.Key.reset();
        continue;
      }
      symmetric_key::SymKey k;
      // Any decoding error from the key's own BSON reader is returned unchanged.
      MORVA_TRY(k.UnmarshalBSONValue(it));
      out.Key = std::move(k);
    } else if (key == "retrievalDetails") {
      MORVA_TRY(ReadDetails(&it, out.RetrievalDetails));
    }
  }
  // The id reaches URLs, file headers and the cache: only a canonical UUID
  // goes any further.
  if (!utils::IsUUID(out.Id)) return Fail(utils::ErrorInvalidUUID.AddDetails(out.Id));
  return out;
}

Result<std::shared_ptr<EncryptionSession>> sessions::DeserializeEncryptionSession(State& state, std::string_view serialized) {
  MORVA_ASSIGN_OR_RETURN(SerializedSession parts, ParseSerializedSession(serialized));
  // The parsed id, key and details are moved into the session. shared_from_this requires the State
  // to be owned by a shared_ptr.
  return std::make_shared<EncryptionSession>(state.shared_from_this(), std::move(parts.Id), std::move(parts.Key),
                                             std::move(parts.RetrievalDetails));
}

}  // namespace morva::sdk
