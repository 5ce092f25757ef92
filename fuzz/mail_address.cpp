// The single mail address check on arbitrary text: it never crashes, and an
// accepted address stays accepted with a comment after it (both forms allow
// trailing comments and white space), while a second address after a comma
// is always refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/mail_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!morva::utils::IsSingleMailAddress(text)) return 0;
  const std::string s(text);
  if (!morva::utils::IsSingleMailAddress(s + " (note)")) std::abort();
  if (morva::utils::IsSingleMailAddress(s + ", jo@x")) std::abort();
  return 0;
}
