// Identifier forms and encodings: base64 (padded, unpadded, S64), short ids,
// hexadecimal and random bytes.
#pragma once

#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::utils {

// Exactly n bytes from the operating system's secure random source.
Result<Bytes> GenerateRandomBytes(std::size_t n);
// Fills `out` with secure random bytes.
Status FillRandom(std::span<std::uint8_t> out);

// Standard base64 with padding.
std::string Base64Encode(ByteView data);
// The length of that text, and the text written to `out` (which has room
// for Base64EncodedSize(data.size()) characters; nothing else is written).
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
void Base64EncodeInto(ByteView data, char* out);
// Strict standard base64 with padding (length a multiple of 4).
Result<Bytes> Base64Decode(std::string_view text);
// Standard base64 without padding.
Result<Bytes> Base64RawDecode(std::string_view text);
// Padded decoding when the text holds "=" anywhere, unpadded decoding otherwise.
Result<Bytes> Base64DecodeString(std::string_view text);
// Decodes whole groups of four alphabet characters (`text.size()` a multiple
// of 4, no padding) into `out`, which has room for text.size() / 4 * 3 bytes.
// False at a character outside the alphabet, with `out` partly written.
bool Base64DecodeGroupsInto(std::string_view text, std::uint8_t* out);

// "/" -> "%", "=" removed.
std::string B64toS64(std::string_view text);
// "%" -> "/", then "=" appended up to a multiple of 4.
std::string S64toB64(std::string_view text);

// The 22-character short id of a canonical UUID (upper case accepted).
Result<std::string> B64UUID(std::string_view uuid);
// The canonical UUID of a short id.
Result<std::string> UnB64UUID(std::string_view shortId);

std::string HexEncode(ByteView data);
Result<Bytes> HexDecode(std::string_view text);

}  // namespace morva::utils
