// ISO-8859-1 <-> UTF-8 transcoding: byte b is the character with code point b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::utils {

// Length of the UTF-8 form of `latin1` (1 byte per 0x00-0x7F, 2 per 0x80-0xFF).
std::size_t Latin1UTF8Length(ByteView latin1);
// Writes the UTF-8 form of `latin1` to `out`, which holds Latin1UTF8Length
// bytes; returns the number written.
std::size_t Latin1ToUTF8(ByteView latin1, char* out);
std::string Latin1ToUTF8(ByteView latin1);

// Writes the ISO-8859-1 bytes of `utf8` to `out` (room for utf8.size() bytes
// is enough) and returns their number. Fails with a plain error on malformed
// UTF-8 (overlong, truncated or stray bytes) or a character above U+00FF.
Result<std::size_t> UTF8ToLatin1(std::string_view utf8, std::uint8_t* out);
Result<Bytes> UTF8ToLatin1(std::string_view utf8);

}  // namespace morva::utils
