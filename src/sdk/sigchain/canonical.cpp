// Canonical JSON form of a transaction and its hash.
//
// The hash input must be byte-exact, so the serialiser is written by hand:
// member names in ascending byte order at every level, no white space,
// integers in plain decimal, texts with minimal escaping. Valid multi-byte
// UTF-8 is copied as it is; the three-byte forms of UTF-16 surrogates
// (ED A0 80 .. ED BF BF) are written as \uXXXX, a low surrogate only directly
// after a high one; any other invalid UTF-8 fails.
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>

#include "sdk/sigchain/internal.hpp"
#include "utils/encoding.hpp"
#include "utils/json.hpp"

namespace morva::sigchain {
namespace detail {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

void appendUnicodeEscape(std::string& out, unsigned value) {
  const char esc[6] = {'\\', 'u', kUpperHex[(value >> 12) & 0xF], kUpperHex[(value >> 8) & 0xF],
                       kUpperHex[(value >> 4) & 0xF], kUpperHex[value & 0xF]};
  out.append(esc, sizeof esc);
}

// The escape of '"', '\\' or a byte below 0x20: its short form where JSON
// has one, else \u00XX.
void appendEscape(std::string& out, std::uint8_t b) {
  switch (b) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case 0x08: out.append("\\b"); break;
    case 0x09: out.append("\\t"); break;
    case 0x0A: out.append("\\n"); break;
    case 0x0C: out.append("\\f"); break;
    case 0x0D: out.append("\\r"); break;
    default: appendUnicodeEscape(out, b); break;
  }
}

// Length of the multi-byte UTF-8 sequence at the start of `s` (n > 0 bytes,
// the first 0x80 or above), or 0 when it is not a valid one. The three-byte
// forms of surrogates count as valid here; the caller pairs them.
std::size_t multiByteLength(const std::uint8_t* s, std::size_t n) {
  const std::uint8_t b = s[0];
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!isContinuation(s[k])) return 0;
  }
  return len;
}

// Appends `text` in quotes. Runs of bytes that need no escape are copied in
// one append.
bool appendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  bool afterHigh = false;  // the previous sequence was a high-surrogate form
  auto flush = [&](std::size_t end) {
    if (end > run) out.append(text.data() + run, end - run);
  };
  while (i < n) {
    if (const std::size_t plain = utils::PlainJsonRun<0x7f>(text.substr(i)); plain > 0) {
      afterHigh = false;
      i += plain;
      continue;
    }
    const std::uint8_t b = p[i];
    if (b == '"' || b == '\\' || b < 0x20) {
      afterHigh = false;
      flush(i);
      appendEscape(out, b);
      run = ++i;
      continue;
    }
    const std::size_t len = multiByteLength(p + i, n - i);
    if (len == 0) return false;
    if (b == 0xED && p[i + 1] >= 0xA0) {
      // A surrogate in its three-byte form.
      const unsigned unit = 0xD000u | (unsigned(p[i + 1] & 0x3F) << 6) | unsigned(p[i + 2] & 0x3F);
      const bool high = unit < 0xDC00;
      if (!high && !afterHigh) return false;
      flush(i);
      appendUnicodeEscape(out, unit);
      i += 3;
      run = i;
      afterHigh = high;
      continue;
    }
    afterHigh = false;
    i += len;
  }
  flush(n);
  out.push_back('"');
  return true;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool appendCanonical(std::string& out, const Transaction& t, MembersText* members) {
  out.append("{\"created_at\":");
  appendInt(out, t.CreatedAt);
  out.append(",\"expire_at\":");
  appendInt(out, t.ExpireAt);
  out.append(",\"operation\":{");
  bool first = true;
  if (const auto& d = t.Operation.Device) {
    out.append("\"device\":{\"encryption_pubkey_hash\":");
    if (!appendString(out, d->EncryptionPublicKeyHash)) return false;
    out.append(",\"id\":");
    if (!appendString(out, d->Id)) return false;
    out.append(",\"signing_pubkey_hash\":");
    if (!appendString(out, d->SigningPublicKeyHash)) return false;
    out.push_back('}');
    first = false;
  }
  if (const auto& m = t.Operation.Members) {
    if (!first) out.push_back(',');
    out.append("\"members\":");
    if (members != nullptr && members->List == &*m) {
      out.append(members->Text);
    } else {
      const std::size_t start = out.size();
      out.push_back('[');
      for (std::size_t k = 0; k < m->size(); ++k) {
        if (k) out.push_back(',');
        if (!appendString(out, (*m)[k])) return false;
      }
      out.push_back(']');
      if (members != nullptr) {
        members->List = &*m;
        members->Text.assign(out, start);
      }
    }
    first = false;
  }
  if (!first) out.push_back(',');
  out.append("\"type\":");
  if (!appendString(out, t.Operation.Type)) return false;
  out.append("},\"position\":");
  appendInt(out, t.Position);
  out.append(",\"previous_hash\":");
  if (!appendString(out, t.PreviousHash)) return false;
  out.append(",\"signer\":{\"device_id\":");
  if (!appendString(out, t.Signer.DeviceId)) return false;
  out.append(",\"user\":");
  if (!appendString(out, t.Signer.User)) return false;
  out.append("}}");
  return true;
}

namespace {

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch on every digest costs a lookup.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

bool digest(ByteView data, unsigned char (&out)[32]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

bool hashTransaction(std::string& scratch, const Transaction& t, HashText& out, MembersText* members) {
  scratch.clear();
  if (!appendCanonical(scratch, t, members)) return false;
  unsigned char md[32];
  if (!digest(AsBytes(scratch), md)) return false;
  for (std::size_t k = 0; k < 32; ++k) {
    out[2 * k] = kLowerHex[md[k] >> 4];
    out[2 * k + 1] = kLowerHex[md[k] & 0xF];
  }
  return true;
}

std::string sha256Base64(ByteView data) {
  unsigned char md[32];
  if (!digest(data, md)) return {};
  return utils::Base64Encode(ByteView(md, sizeof md));
}

}  // namespace detail

Status AppendCanonicalString(std::string& out, std::string_view text) {
  if (!detail::appendString(out, text)) return Fail(Error::Plain("canonical JSON: text is not valid UTF-8"));
  return Ok();
}

Status AppendCanonicalJSON(std::string& out, const Transaction& t) {
  if (!detail::appendCanonical(out, t)) return Fail(Error::Plain("canonical JSON: text is not valid UTF-8"));
  return Ok();
}

Result<std::string> CanonicalJSON(const Transaction& t) {
  std::string out;
  out.reserve(512);
  MORVA_TRY(AppendCanonicalJSON(out, t));
  return out;
}

Result<std::string> Transaction::Hash() const {
  std::string scratch;
  scratch.reserve(512);
  detail::HashText h;
  if (!detail::hashTransaction(scratch, *this, h)) {
    return Fail(Error::Plain("canonical JSON: text is not valid UTF-8"));
  }
  return std::string(h.data(), h.size());
}

}  // namespace morva::sigchain
