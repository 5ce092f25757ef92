/*
 * Builds the exact string a chain transaction is signed over, and checks keys and signatures
 * against it. CanonicalTransaction reads the known members through textMember, intMember and
 * objectMember, then writes them by hand in byte order, passing every text through appendText. For
 * textMember and intMember an absent or null member means its default; objectMember gives an empty
 * object then, and any other wrong type fails. Sha256Hex hashes that string. VerifyPSS checks an
 * RSA-PSS signature over whatever data it is given, and PublicKeyHash gives the hash a block must
 * name for a key. Both parse keys through readKey.
 */
#include "fake_server/chain_check.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "utils/encoding.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// Appends a text in the canonical escaping; false on invalid UTF-8.
bool appendText(std::string& out, const std::string& s) {
  // The quotes wrap the whole text. On failure, out keeps whatever was already appended, and every
  // caller then returns nullopt, so the partial output is dropped.
  out.push_back('"');
  char buf[8];
  // Records whether the previous sequence was an escaped high surrogate, the only place a low
  // surrogate is accepted. Any ASCII byte or ordinary sequence resets it.
  bool afterHigh = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      afterHigh = false;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The lead byte fixes the length and its payload bits: 0xC2–0xDF start two bytes, 0xE0–0xEF
    // three, 0xF0–0xF4 four. Lone continuation bytes, 0xC0, 0xC1 and 0xF5 and above fall to the
    // error branch.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused rather than read past the end.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      // Each following byte must have the form 10xxxxxx and adds six bits; for example, C3 A9
      // gives (0x03<<6)|0x29 = 0xE9.
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms and anything above U+10FFFF. Two-byte forms
    // cannot be overlong once the lead byte is at least 0xC2.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Three-byte forms of UTF-16 surrogates are written as escapes; a low
      // surrogate only right after a high one.
      const bool high = cp < 0xDC00;
      if (!high && !afterHigh) return false;
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
      afterHigh = high;
    } else {
      // Valid sequences that are not surrogates are copied as raw UTF-8, not escaped.
      out.append(s, i, n);
      afterHigh = false;
    }
    i += n;
  }
  out.push_back('"');
  return true;
}

// Leaves out untouched when the member is absent or null, so the caller's empty default stands.
// Only a present non-string fails.
bool textMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same rule as textMember: a float or text value fails, while an absent or null member keeps the
// caller's 0.
bool intMember(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Gives a shared empty object for absent, null or non-object members, so callers can look inside
// without checks. Only the non-object case clears ok, which callers test once after several calls.
const json& objectMember(const json& obj, const char* key, bool& ok) {
  static const json empty = json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) ok = false;
  return it->is_object() ? *it : empty;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Parses DER SubjectPublicKeyInfo. A key followed by trailing bytes is freed and refused, so only
// a buffer that is exactly one key passes; a parse failure gives null.
std::unique_ptr<EVP_PKEY, PKeyFree> readKey(const Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key != nullptr && p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PKeyFree>(key);
}

std::vector<unsigned char> sha256(std::string_view data) {
  // Starts at SHA-256's 32 bytes and is trimmed to the length OpenSSL reports.
  std::vector<unsigned char> digest(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  digest.resize(len);
  return digest;
}

}  // namespace

std::optional<std::string> CanonicalTransaction(const json& t) {
  if (!t.is_object()) return std::nullopt;
  bool ok = true;
  // signer and operation may be missing, but when present they must be objects.
  const json& signer = objectMember(t, "signer", ok);
  const json& operation = objectMember(t, "operation", ok);
  if (!ok) return std::nullopt;

  std::string signerUser, signerDevice, previousHash, type;
  std::int64_t position = 0, createdAt = 0, expireAt = 0;
  // All scalar members are read before anything is written, so a wrong type anywhere gives
  // nullopt. Absent members stay empty text or 0, so even a transaction holding only
  // operation.type still produces all six top-level keys.
  ok = textMember(signer, "user", signerUser) && textMember(signer, "device_id", signerDevice) &&
       textMember(t, "previous_hash", previousHash) && intMember(t, "position", position) &&
       intMember(t, "created_at", createdAt) && intMember(t, "expire_at", expireAt) &&
       textMember(operation, "type", type);
  if (!ok) return std::nullopt;

  // Top-level keys are written in byte order: created_at, expire_at, operation, position,
  // previous_hash, signer. Integers go through to_string, so -5 prints as -5.
  std::string out = "{\"created_at\":" + std::to_string(createdAt) + ",\"expire_at\":" + std::to_string(expireAt) +
                    ",\"operation\":{";
  // first tells whether the next member of operation needs a leading comma. device and members are
  // optional, and type always closes the object.
  bool first = true;
  auto device = operation.find("device");
  if (device != operation.end() && !device->is_null()) {
    if (!device->is_object()) return std::nullopt;
    std::string id, enc, sig;
    if (!textMember(*device, "id", id) || !textMember(*device, "encryption_pubkey_hash", enc) ||
        !textMember(*device, "signing_pubkey_hash", sig)) {
      return std::nullopt;
    }
    // Inside device the order is encryption_pubkey_hash, id, signing_pubkey_hash: byte order, not
    // the order in which they were read.
    out += "\"device\":{\"encryption_pubkey_hash\":";
    if (!appendText(out, enc)) return std::nullopt;
    out += ",\"id\":";
    if (!appendText(out, id)) return std::nullopt;
    out += ",\"signing_pubkey_hash\":";
    if (!appendText(out, sig)) return std::nullopt;
    out += "}";
    first = false;
  }
  auto members = operation.find("members");
  if (members != operation.end() && !members->is_null()) {
    if (!members->is_array()) return std::nullopt;
    out += first ? "\"members\":[" : ",\"members\":[";
    bool firstMember = true;
    // Entries keep their array order and may repeat. Any entry that is not a string fails the
    // whole transaction.
    for (const auto& m : *members) {
      if (!m.is_string()) return std::nullopt;
      if (!firstMember) out += ",";
      if (!appendText(out, m.get<std::string>())) return std::nullopt;
      firstMember = false;
    }
    out += "]";
    first = false;
  }
  out += first ? "\"type\":" : ",\"type\":";
  if (!appendText(out, type)) return std::nullopt;
  out += "},\"position\":" + std::to_string(position) + ",\"previous_hash\":";
  if (!appendText(out, previousHash)) return std::nullopt;
  out += ",\"signer\":{\"device_id\":";
  if (!appendText(out, signerDevice)) return std::nullopt;
  out += ",\"user\":";
  if (!appendText(out, signerUser)) return std::nullopt;
  out += "}}";
  return out;
}

std::string Sha256Hex(std::string_view data) { return utils::HexEncode(sha256(data)); }

std::string PublicKeyHash(const std::string& keyText) {
  // Hashes the decoded DER bytes, not the base64 text, and returns base64 of the 32 raw digest
  // bytes. An empty decode, or bytes that are not exactly one public key, give "".
  auto der = utils::Base64Decode(keyText);
  if (!der || der->empty() || !readKey(*der)) return "";
  const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
  return utils::Base64Encode(digest);
}

bool VerifyPSS(const std::string& keyText, std::string_view data, const std::string& signatureB64) {
  auto der = utils::Base64Decode(keyText);
  auto signature = utils::Base64Decode(signatureB64);
  // Any decode, key or setup failure also gives false, the same answer as a bad signature. An
  // empty signature is refused before OpenSSL is called.
  if (!der || !signature || signature->empty()) return false;
  auto key = readKey(*der);
  // Only RSA keys go further, since the padding settings below apply only to them.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // The padding, MGF1 digest and salt-length settings go on the key context that
  // EVP_DigestVerifyInit filled in, so they must come after that call and before the verify. AUTO
  // accepts whatever salt length the signature carries.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
    return false;
  }
  // One-shot verify: SHA-256 is applied inside the call, so callers pass the message itself, not
  // its digest.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace morva::fake_server
