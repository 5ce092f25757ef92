// Helpers shared by the sigchain sources; not part of the component's API.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sdk/sigchain/sigchain.hpp"

namespace morva::sigchain::detail {

// Length of a transaction hash: 64 lower-case hexadecimal digits.
inline constexpr std::size_t kHashLength = 64;
using HashText = std::array<char, kHashLength>;

// The canonical form of one members list (its "[...]"), kept across the
// blocks of a chain: a group's blocks mostly list the same members again.
// `List` is the list it was written from; the caller points it at another
// list only when that list is equal, to have its form taken from `Text`.
struct MembersText {
  const std::vector<std::string>* List = nullptr;
  std::string Text;
};

// Appends the canonical form of `t` to `out`; false on invalid UTF-8. Makes
// no error value (validation calls it for every block). With `members`, the
// form of t's members list comes from it when `members->List` is that list,
// else it is written and kept there.
bool appendCanonical(std::string& out, const Transaction& t, MembersText* members = nullptr);

// Hashes `t` using `scratch` as the serialisation buffer (cleared first, its
// capacity kept for the next call). False on invalid UTF-8.
bool hashTransaction(std::string& scratch, const Transaction& t, HashText& out, MembersText* members = nullptr);

// Standard padded base64 of SHA-256 of `data` (44 characters).
std::string sha256Base64(ByteView data);

}  // namespace morva::sigchain::detail
