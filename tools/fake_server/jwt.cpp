/*
 * Mints and checks HS256 JSON web tokens with a shared secret, using OpenSSL's HMAC and the
 * project's standard base64 turned into the unpadded URL alphabet. MintJWT and VerifyJWT both sign
 * the literal "header.payload" text as it stands in the token, so verification never re-encodes
 * anything. LooksLikeJWT is the shape gate VerifyJWT runs first, and VerifyFactorBearer adds
 * header parsing and factor extraction on top of VerifyJWT.
 */
#include "fake_server/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <exception>
#include <string_view>

#include "utils/encoding.hpp"

namespace morva::fake_server {
namespace {

bool isBase64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Five bytes encode to eight characters ending in one '=', which is dropped to leave seven; '+'
// and '/' become '-' and '_'.
std::string base64URL(ByteView data) {
  std::string s = utils::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<Bytes> unBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto out = utils::Base64Decode(s);
  if (!out) return std::nullopt;
  return std::move(*out);
}

Bytes hmac(const Bytes& secret, std::string_view data) {
  // Sized for the largest digest, then trimmed to the length HMAC reports, 32 bytes for SHA-256.
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len);
  mac.resize(len);
  return mac;
}

}  // namespace

bool LooksLikeJWT(const std::string& token) {
  int parts = 1;
  std::size_t segment = 0;
  for (char c : token) {
    if (c == '.') {
      // A dot at the start or right after another dot fails at once, as in "a..c"; the final test
      // rejects a trailing dot, as in "a.b.".
      if (segment == 0) return false;
      ++parts;
      segment = 0;
    } else if (isBase64URLChar(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return parts == 3 && segment > 0;
}

std::string MintJWT(const Bytes& secret, const nlohmann::json& payload) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string body = payload.dump();
  const std::string signingInput = base64URL(AsBytes(header)) + "." + base64URL(AsBytes(body));
  return signingInput + "." + base64URL(hmac(secret, signingInput));
}

std::optional<nlohmann::json> VerifyJWT(const Bytes& secret, const std::string& token) {
  if (!LooksLikeJWT(token)) return std::nullopt;
  // LooksLikeJWT allows exactly two dots, so the first and last dot bound the payload segment.
  const auto lastDot = token.rfind('.');
  const std::string signingInput = token.substr(0, lastDot);
  auto signature = unBase64URL(token.substr(lastDot + 1));
  const Bytes expected = hmac(secret, signingInput);
  // The signature is checked in constant time before the payload is decoded; the header segment is
  // never read, so its alg plays no part.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto payloadBytes = unBase64URL(token.substr(token.find('.') + 1, lastDot - token.find('.') - 1));
  if (!payloadBytes) return std::nullopt;
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(payloadBytes->begin(), payloadBytes->end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!payload.is_object()) return std::nullopt;
  auto exp = payload.find("exp");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // exp counts whole seconds; a token whose exp equals the current second passes, while a missing
  // or non-integer exp fails.
  if (exp == payload.end() || !exp->is_number_integer() || exp->get<std::int64_t>() < now) return std::nullopt;
  return payload;
}

std::optional<FactorClaim> VerifyFactorBearer(const Bytes& secret, const std::optional<std::string>& header) {
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  // 7 is the length of "Bearer ", matched case-sensitively.
  auto payload = VerifyJWT(secret, header->substr(7));
  if (!payload) return std::nullopt;
  FactorClaim f;
  auto type = payload->find("factor_type");
  auto value = payload->find("factor_value");
  if (type == payload->end() || !type->is_string() || value == payload->end() || !value->is_string()) {
    return std::nullopt;
  }
  f.Type = type->get<std::string>();
  f.Value = value->get<std::string>();
  if (f.Value.empty()) return std::nullopt;
  return f;
}

}  // namespace morva::fake_server
