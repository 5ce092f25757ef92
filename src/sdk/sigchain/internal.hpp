// Helpers shared by the sigchain sources; not part of the component's API.
#pragma once

#include <array>
#include <string>

#include "sdk/sigchain/sigchain.hpp"

namespace morva::sigchain::detail {

// Length of a transaction hash: 64 lower-case hexadecimal digits.
inline constexpr std::size_t kHashLength = 64;
using HashText = std::array<char, kHashLength>;

// Appends the canonical form of `t` to `out`; false on invalid UTF-8. Makes
// no error value (validation calls it for every block).
bool appendCanonical(std::string& out, const Transaction& t);

// Hashes `t` using `scratch` as the serialisation buffer (cleared first, its
// capacity kept for the next call). False on invalid UTF-8.
bool hashTransaction(std::string& scratch, const Transaction& t, HashText& out);

// Standard padded base64 of SHA-256 of `data` (44 characters).
std::string sha256Base64(ByteView data);

}  // namespace morva::sigchain::detail
