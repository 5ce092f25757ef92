// The JSON and BSON value forms of keys.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "asymkey/asymkey.hpp"
#include "utils/json.hpp"
#include "utils/latin1.hpp"

namespace morva::asymkey {
namespace {

// Only a JSON string is accepted. Any other value fails with an error that names its JSON type, so
// a number gives "cannot read a number as a key text".
Result<std::string> JsonString(const nlohmann::json& value) {
  if (!value.is_string()) {
    return Fail(
        Error::Plain(fmt::format("json: cannot read a {} as a key text, a string is expected", value.type_name())));
  }
  return value.get<std::string>();
}

// An empty result from utils::ParseJson becomes one plain error, with no detail on where the text
// went wrong.
Result<nlohmann::json> ParseJson(std::string_view text) {
  auto value = utils::ParseJson(text);
  if (!value) return Fail(Error::Plain("json: invalid JSON text"));
  return std::move(*value);
}

}  // namespace

// ------------------------------------------------------------------ JSON

nlohmann::json PublicKey::ToJSON() const { return IsEmpty() ? nlohmann::json(nullptr) : nlohmann::json(ToB64()); }

// JSON null reads back as the empty key, matching ToJSON, which writes null for an empty key. Any
// other value must be a string of the base64 text that FromB64 reads.
Result<PublicKey> PublicKey::FromJSON(const nlohmann::json& value) {
  if (value.is_null()) return PublicKey();
  MORVA_ASSIGN_OR_RETURN(std::string text, JsonString(value));
  return FromB64(text);
}

std::string PublicKey::MarshalJSON() const { return ToJSON().dump(); }

// The text is parsed and decoded into a local key first, and *this is assigned only after both
// succeed. A failed call leaves the current key as it was.
Status PublicKey::UnmarshalJSON(std::string_view json) {
  MORVA_ASSIGN_OR_RETURN(nlohmann::json value, ParseJson(json));
  MORVA_ASSIGN_OR_RETURN(PublicKey key, FromJSON(value));
  *this = std::move(key);
  return Ok();
}

nlohmann::json PrivateKey::ToJSON() const { return IsEmpty() ? nlohmann::json(nullptr) : nlohmann::json(ToB64()); }

// This mirrors PublicKey::FromJSON, but the copied text holds the secret. It is wiped once FromB64
// returns, whether or not decoding succeeded.
Result<PrivateKey> PrivateKey::FromJSON(const nlohmann::json& value) {
  if (value.is_null()) return PrivateKey();
  MORVA_ASSIGN_OR_RETURN(std::string text, JsonString(value));
  auto key = FromB64(text);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

std::string PrivateKey::MarshalJSON() const { return ToJSON().dump(); }

// As with the public key, *this changes only when parsing and decoding both succeed.
Status PrivateKey::UnmarshalJSON(std::string_view json) {
  MORVA_ASSIGN_OR_RETURN(nlohmann::json value, ParseJson(json));
  MORVA_ASSIGN_OR_RETURN(PrivateKey key, FromJSON(value));
  *this = std::move(key);
  return Ok();
}

// The DER from Encode is taken as Latin-1 and widened to UTF-8, so each byte above 0x7F becomes
// two bytes. The output is sized by Latin1UTF8Length and then filled in place. An empty key is an
// error here, whereas ToJSON gives it null.
Result<SecureString> PrivateKey::ToBSONString() const {
  if (IsEmpty()) return Fail(Error::Plain("asymkey: empty key"));
  SecureBytes bytes = Encode();
  ByteView der(bytes.data(), bytes.size());
  SecureString out(utils::Latin1UTF8Length(der), '\0');
  utils::Latin1ToUTF8(der, out.data());
  return out;
}

// A buffer of utf8.size() bytes always suffices, because each Latin-1 byte takes at least one
// UTF-8 byte. n is the count actually written, and only those bytes are decoded as DER.
Result<PrivateKey> PrivateKey::FromBSONString(std::string_view utf8) {
  SecureBytes der(utf8.size());
  MORVA_ASSIGN_OR_RETURN(std::size_t n, utils::UTF8ToLatin1(utf8, der.data()));
  return Decode(ByteView(der.data(), n));
}

// Builds the body of a BSON string: a little-endian int32 length that counts the text plus its
// closing zero, then the text, then that zero. For a 10-byte text the length is 11 and Data holds
// 4 + 10 + 1 = 15 bytes.
Result<BSONValue> PrivateKey::MarshalBSONValue() const {
  MORVA_ASSIGN_OR_RETURN(SecureString text, ToBSONString());
  BSONValue v;
  v.Type = kBSONTypeString;
  auto len = static_cast<std::uint32_t>(text.size() + 1);
  v.Data.reserve(4 + text.size() + 1);
  for (int i = 0; i < 4; ++i) v.Data.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  v.Data.insert(v.Data.end(), text.begin(), text.end());
  v.Data.push_back(0);
  return v;
}

// The first four bytes are read little-endian as an int32. A length with its top bit set is
// negative, so it is refused along with zero. For a 15-byte value whose length is 11, the text
// passed on is bytes 4 to 13, with the final zero left off.
Result<PrivateKey> PrivateKey::FromBSONValue(std::uint8_t type, ByteView data) {
  if (type != kBSONTypeString) return Fail(ErrorUnmarshalBSONValueInvalidType);
  if (data.size() < 4) return Fail(ErrorUnmarshalBSONValueTooShort);
  auto length =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24);
  if (length <= 0 || data.size() - 4 < static_cast<std::size_t>(length)) return Fail(ErrorUnmarshalBSONValueTooShort);
  return FromBSONString(AsText(data.subspan(4, static_cast<std::size_t>(length) - 1)));
}

// *this is replaced only when FromBSONValue succeeds.
Status PrivateKey::UnmarshalBSONValue(std::uint8_t type, ByteView data) {
  MORVA_ASSIGN_OR_RETURN(PrivateKey key, FromBSONValue(type, data));
  *this = std::move(key);
  return Ok();
}

// ------------------------------------------------------------ nlohmann::json

void to_json(nlohmann::json& j, const PublicKey& key) { j = key.ToJSON(); }
// nlohmann::json finds these to_json and from_json overloads by argument-dependent lookup, so a
// key converts to and from a json value directly.
void to_json(nlohmann::json& j, const PrivateKey& key) { j = key.ToJSON(); }

// Inside nlohmann's conversions failures must be exceptions. A value that is neither null nor a
// string raises type_error 302 before decoding, and a decoding failure raises other_error 501
// carrying the Error's text.
void from_json(const nlohmann::json& j, PublicKey& key) {
  if (!j.is_null() && !j.is_string())
    throw nlohmann::json::type_error::create(302, "a public key must be a JSON string", &j);
  auto r = PublicKey::FromJSON(j);
  if (!r) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  key = std::move(*r);
}

void from_json(const nlohmann::json& j, PrivateKey& key) {
  if (!j.is_null() && !j.is_string())
    throw nlohmann::json::type_error::create(302, "a private key must be a JSON string", &j);
  auto r = PrivateKey::FromJSON(j);
  if (!r) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  key = std::move(*r);
}

}  // namespace morva::asymkey
