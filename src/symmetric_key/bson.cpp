// BSON value form of a key: a binary value, subtype 0, with the 64 encoded bytes.
#include <cstring>
#include <string>

#include "symmetric_key/symmetric_key.hpp"

namespace morva::symmetric_key {
namespace {

// Reads four bytes as an unsigned little-endian 32-bit number, the byte order BSON uses for
// lengths; the bytes 40 00 00 00 give 64.
std::uint32_t ReadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Writes the type as two lower-case hex digits, so type 2 appears as "0x02".
Error WrongType(bson_type_t type) {
  return Error::Plain("cannot read a SymKey from a BSON value of type 0x" +
                      std::string(1, "0123456789abcdef"[(type >> 4) & 15]) + "0123456789abcdef"[type & 15] +
                      ", want binary");
}

// Decodes and, only on success, replaces both halves.
Status Assign(SymKey& target, ByteView encoded) {
  // The key is decoded into a temporary, so a failed decode leaves the target as it was.
  MORVA_ASSIGN_OR_RETURN(SymKey decoded, Decode(encoded));
  target = std::move(decoded);
  return Ok();
}

}  // namespace

// Builds a raw BSON binary value: a 4-byte little-endian length, a subtype byte, then the encoded
// key. A 64-byte encoding gives 69 bytes, starting 40 00 00 00 00.
Result<BSONValue> SymKey::MarshalBSONValue() const {
  const SecureBytes encoded = Encode();
  BSONValue value;
  value.Type = BSON_TYPE_BINARY;
  value.Data.resize(5 + encoded.size());
  const auto len = static_cast<std::uint32_t>(encoded.size());
  // The length is written byte by byte, so the result is little-endian whatever the host byte
  // order.
  for (int i = 0; i < 4; ++i) value.Data[i] = static_cast<std::uint8_t>(len >> (8 * i));
  value.Data[4] = BSON_SUBTYPE_BINARY;
  std::memcpy(value.Data.data() + 5, encoded.data(), encoded.size());
  return value;
}

Status SymKey::UnmarshalBSONValue(bson_type_t type, ByteView data) {
  if (type != BSON_TYPE_BINARY) return Fail(WrongType(type));
  // Fewer than 5 bytes cannot hold the length and the subtype.
  if (data.size() < 5) return Fail(Error::Plain("BSON binary value too short"));
  std::size_t len = ReadLE32(data.data());
  const std::uint8_t subtype = data[4];
  ByteView payload = data.subspan(5);
  // The declared length must match the remaining bytes exactly; both extra and missing bytes are
  // rejected.
  if (len != payload.size()) return Fail(Error::Plain("BSON binary value length mismatch"));
  if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {
    // The old binary subtype repeats the length inside the payload.
    if (payload.size() < 4 || ReadLE32(payload.data()) != payload.size() - 4) {
      return Fail(Error::Plain("BSON binary (old) value length mismatch"));
    }
    payload = payload.subspan(4);
  }
  // Any other subtype is passed to Decode as it is.
  return Assign(*this, payload);
}

Status SymKey::UnmarshalBSONValue(const bson_iter_t& iter) {
  const bson_type_t type = bson_iter_type(&iter);
  if (type != BSON_TYPE_BINARY) return Fail(WrongType(type));
  bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  // libbson fills in the subtype, length and data pointer from the iterator; only the pointer and
  // length are used below.
  bson_iter_binary(&iter, &subtype, &len, &data);
  // A zero length with no data becomes an empty view, and Decode judges whether it is a valid key.
  if (data == nullptr && len != 0) return Fail(Error::Plain("malformed BSON binary value"));
  return Assign(*this, ByteView(data, len));
}

Status SymKey::AppendToBSON(bson_t* doc, std::string_view key) const {
  const SecureBytes encoded = Encode();
  // Key names longer than int can hold, and a null document, fail with the same error as a failed
  // append.
  if (doc == nullptr || key.size() > static_cast<std::size_t>(INT32_MAX) ||
      !bson_append_binary(doc, key.data(), static_cast<int>(key.size()), BSON_SUBTYPE_BINARY, encoded.data(),
                          static_cast<std::uint32_t>(encoded.size()))) {
    return Fail(Error::Plain("cannot append SymKey to BSON document under \"" + std::string(key) + "\""));
  }
  return Ok();
}

Result<SymKey> ReadFromBSON(const bson_t* doc, std::string_view key) {
  bson_iter_t iter;
  if (doc == nullptr || key.size() > static_cast<std::size_t>(INT32_MAX) ||
      !bson_iter_init_find_w_len(&iter, doc, key.data(), static_cast<int>(key.size()))) {
    return Fail(Error::Plain("BSON document has no field \"" + std::string(key) + "\""));
  }
  SymKey out;
  MORVA_TRY(out.UnmarshalBSONValue(iter));
  return out;
}

}  // namespace morva::symmetric_key
