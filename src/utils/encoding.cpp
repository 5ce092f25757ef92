/*
 * Implements base64 in padded, unpadded and short-id forms, hexadecimal, UUID short ids and secure
 * random bytes from OpenSSL. Base64 decoding runs a table-driven fast loop over whole groups of
 * valid symbols, then a symbol-by-symbol path for padding, a short final group and errors, which
 * reports the offset of the first bad byte. Short ids chain the other helpers: a UUID becomes hex,
 * then bytes, then base64 with '/' as '%' and no padding; the reverse re-pads, decodes and checks
 * the UUID form again.
 */
#include "utils/encoding.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "utils/validators.hpp"

namespace morva::utils {
namespace {

// Alphabet order: 'A'..'Z' give 0..25, 'a'..'z' give 26..51, digits give 52..61, '+' 62 and '/'
// 63; for example 'b' gives 27.
constexpr int decodeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error base64Error(std::size_t offset) {
  return Error::Plain("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes standard base64; `padded` requires '=' padding to a multiple of 4,
// otherwise no '=' may appear and a trailing group of 2 or 3 symbols is allowed.
// decodeValue as a table: -1 for every byte outside the alphabet.
constexpr auto kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(decodeValue(static_cast<char>(c)));
  return t;
}();

// One group of four alphabet symbols to its three bytes; false (nothing
// written) when a symbol is outside the alphabet.
inline bool decodeGroup(const unsigned char* in, std::uint8_t* out) {
  const int a = kDecodeTable[in[0]], b = kDecodeTable[in[1]], c = kDecodeTable[in[2]], d = kDecodeTable[in[3]];
  // A -1 from any symbol sets the sign bit of the OR, so one test rejects the whole group before
  // anything is written.
  if ((a | b | c | d) < 0) return false;
  // Four 6-bit values pack into 24 bits, high symbol first; for example "AAAB" gives 0,0,0,1 and
  // so the bytes 0,0,1.
  const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
  return true;
}

Result<Bytes> decodeBase64(std::string_view text, bool padded) {
  const std::size_t n = text.size();
  // Room for three bytes from every whole group, which is the most the fast loop can write.
  Bytes out(n / 4 * 3 + 3);
  std::size_t i = 0;
  std::size_t w = 0;
  // Whole groups of four valid symbols; the first group holding anything
  // else (padding, a bad byte) and what follows take the careful path below.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // A failed group writes nothing, so `w` counts only decoded bytes and the careful path below
  // reads that group again from `i`.
  while (i + 4 <= n && decodeGroup(in + i, out.data() + w)) {
    w += 3;
    i += 4;
  }
  // Trimmed to the decoded bytes so the push_back calls below append right after them.
  out.resize(w);
  while (i < n) {
    int vals[4];
    std::size_t got = 0;
    std::size_t groupStart = i;
    // Collects up to four symbols, stopping at '='; a byte outside the alphabet fails with its own
    // offset.
    while (got < 4 && i < n && text[i] != '=') {
      int v = decodeValue(text[i]);
      if (v < 0) return Fail(base64Error(i));
      vals[got++] = v;
      ++i;
    }
    if (got == 4) {
      out.push_back(static_cast<std::uint8_t>(vals[0] << 2 | vals[1] >> 4));
      out.push_back(static_cast<std::uint8_t>((vals[1] & 0xF) << 4 | vals[2] >> 2));
      out.push_back(static_cast<std::uint8_t>((vals[2] & 0x3) << 6 | vals[3]));
      continue;
    }
    // A short final group.
    if (got < 2) return Fail(base64Error(groupStart + got));
    std::size_t pads = 0;
    if (padded) {
      // The padding may only fill the group: 2 symbols need "==" and 3 need "=".
      while (i < n && text[i] == '=' && pads < 4 - got) {
        ++pads;
        ++i;
      }
      if (got + pads != 4) return Fail(base64Error(i));
    } else if (i < n) {
      return Fail(base64Error(i));
    }
    // A short group must end the text; anything after it fails.
    if (i != n) return Fail(base64Error(i));
    // Two symbols yield one byte and three yield two; the low bits of the last symbol are dropped.
    out.push_back(static_cast<std::uint8_t>(vals[0] << 2 | vals[1] >> 4));
    if (got == 3) out.push_back(static_cast<std::uint8_t>((vals[1] & 0xF) << 4 | vals[2] >> 2));
  }
  return out;
}

}  // namespace

Status FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so a larger buffer is filled in chunks of at most INT_MAX
    // bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail(Error::Plain("random source failure: " + std::to_string(ERR_get_error())));
    }
    done += chunk;
  }
  return Ok();
}

Result<Bytes> GenerateRandomBytes(std::size_t n) {
  Bytes out(n);
  MORVA_TRY(FillRandom(out));
  return out;
}

std::string Base64Encode(ByteView data) {
  std::string out;
  // Four characters for every started group of three bytes, so 4 bytes give 8 characters.
  out.resize(Base64EncodedSize(data.size()));
  Base64EncodeInto(data, out.data());
  return out;
}

void Base64EncodeInto(ByteView data, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One leftover byte gives 2 symbols and "=="; two give 3 symbols and "=".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
}

Result<Bytes> Base64Decode(std::string_view text) { return decodeBase64(text, true); }
Result<Bytes> Base64RawDecode(std::string_view text) { return decodeBase64(text, false); }

Result<Bytes> Base64DecodeString(std::string_view text) {
  // The presence of '=' anywhere chooses the strict padded decoder.
  return text.find('=') != std::string_view::npos ? Base64Decode(text) : Base64RawDecode(text);
}

bool Base64DecodeGroupsInto(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Only floor(size / 4) groups are decoded; 1 to 3 trailing characters are not read.
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4, out += 3)
    if (!decodeGroup(in + i, out)) return false;
  return true;
}

std::string B64toS64(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // '=' is dropped wherever it appears, not only at the end.
    if (c == '=') continue;
    out.push_back(c == '/' ? '%' : c);
  }
  return out;
}

std::string S64toB64(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '%', '/');
  // Pads to a multiple of 4: 22 characters get 2 '='.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Result<std::string> B64UUID(std::string_view uuid) {
  // Lowercased first, so an upper-case UUID passes the check and the hex decoding.
  const std::string lower = ToLowerASCII(uuid);
  if (!IsUUID(lower)) return Fail(ErrorInvalidUUID);
  std::string hex;
  hex.reserve(32);
  for (char c : lower) {
    if (c != '-') hex.push_back(c);
  }
  // 32 hex digits give 16 bytes, which encode to 24 characters ending in "=="; dropping those
  // leaves the 22-character short id.
  MORVA_ASSIGN_OR_RETURN(Bytes raw, HexDecode(hex));
  return B64toS64(Base64Encode(raw));
}

Result<std::string> UnB64UUID(std::string_view shortId) {
  if (!IsB64UUID(shortId)) return Fail(ErrorInvalidUUID);
  MORVA_ASSIGN_OR_RETURN(Bytes raw, Base64Decode(S64toB64(shortId)));
  std::string hex = HexEncode(raw);
  // Only 16 decoded bytes, 32 hex digits, make a UUID.
  if (hex.size() != 32) return Fail(ErrorInvalidUUID);
  // Grouped 8-4-4-4-12 with dashes.
  std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                     hex.substr(16, 4) + "-" + hex.substr(20);
  if (!IsUUID(uuid)) return Fail(ErrorInvalidUUID);
  return uuid;
}

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two lowercase digits per byte, high nibble first.
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length cannot pair its digits, so it fails before any decoding.
  if (text.size() % 2 != 0) return Fail(Error::Plain("encoding/hex: odd length hex string"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::Plain("encoding/hex: invalid byte in hex string"));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace morva::utils
