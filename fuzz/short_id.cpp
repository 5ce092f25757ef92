// Short ids and base64 forms of arbitrary text: decoding never crashes, and a
// decoded short id is a canonical UUID whose short id decodes to it again
// (base64 decoding ignores non-zero trailing bits, so the text may differ).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "startup/startup.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto uuid = morva::utils::UnB64UUID(text)) {
    auto back = morva::utils::B64UUID(*uuid);
    if (!morva::utils::IsUUID(*uuid) || !back) std::abort();
    auto again = morva::utils::UnB64UUID(*back);
    if (!again || *again != *uuid) std::abort();
  }
  if (auto bytes = morva::utils::Base64DecodeString(text)) {
    (void)morva::utils::Base64Encode(*bytes);
  }
  return 0;
}
