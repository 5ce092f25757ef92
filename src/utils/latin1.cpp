/*
 * Converts between ISO-8859-1 bytes and UTF-8. Bytes from 0x80 up take two UTF-8 bytes. Going
 * back, only characters up to U+00FF are accepted, and the error tells a valid character outside
 * that range from malformed input.
 */
#include "utils/latin1.hpp"

#include <fmt/format.h>

namespace morva::utils {

std::size_t Latin1UTF8Length(ByteView latin1) {
  std::size_t n = latin1.size();
  // Each byte with its high bit set adds one for its second byte; 0x41 0xE9 gives 3.
  for (std::uint8_t b : latin1) n += b >> 7;
  return n;
}

std::size_t Latin1ToUTF8(ByteView latin1, char* out) {
  char* p = out;
  for (std::uint8_t b : latin1) {
    // 0xE9 splits into 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    if (b < 0x80) {
      *p++ = static_cast<char>(b);
    } else {
      *p++ = static_cast<char>(0xC0 | (b >> 6));
      *p++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return static_cast<std::size_t>(p - out);
}

std::string Latin1ToUTF8(ByteView latin1) {
  // Sized exactly beforehand, so the pointer writer fills it without growing.
  std::string out(Latin1UTF8Length(latin1), '\0');
  Latin1ToUTF8(latin1, out.data());
  return out;
}

Result<std::size_t> UTF8ToLatin1(std::string_view utf8, std::uint8_t* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<std::uint8_t>(utf8[i]);
    if (b < 0x80) {
      out[n++] = b;
      i += 1;
      continue;
    }
    // 0xC2 and 0xC3 lead the two-byte forms of U+0080..U+00FF.
    if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      auto c = static_cast<std::uint8_t>(utf8[i + 1]);
      if ((c & 0xC0) == 0x80) {
        // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9.
        out[n++] = static_cast<std::uint8_t>(((b & 0x1F) << 6) | (c & 0x3F));
        i += 2;
        continue;
      }
    }
    // Tell a valid character outside ISO-8859-1 from malformed input.
    std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    bool wellFormed = len != 0 && i + len <= utf8.size();
    for (std::size_t k = 1; wellFormed && k < len; ++k)
      wellFormed = (static_cast<std::uint8_t>(utf8[i + k]) & 0xC0) == 0x80;
    if (wellFormed) {
      return Fail(Error::Plain(fmt::format("latin1: character at byte {} cannot be represented in ISO-8859-1", i)));
    }
    return Fail(Error::Plain(fmt::format("latin1: invalid UTF-8 at byte {}", i)));
  }
  return n;
}

Result<Bytes> UTF8ToLatin1(std::string_view utf8) {
  // Each UTF-8 byte yields at most one output byte, so the input size bounds the output.
  Bytes out(utf8.size());
  MORVA_ASSIGN_OR_RETURN(std::size_t n, UTF8ToLatin1(utf8, out.data()));
  out.resize(n);
  return out;
}

}  // namespace morva::utils
