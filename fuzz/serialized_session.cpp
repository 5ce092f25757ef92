// Serialised sessions from arbitrary text: reading never crashes (deeply
// nested documents included); a session that reads names a canonical UUID and
// is written back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/sessions/encryption_session.hpp"
#include "startup/startup.hpp"
#include "utils/validators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = morva::sdk::ParseSerializedSession(text);
  if (!session) return 0;
  if (!morva::utils::IsUUID(session->Id)) std::abort();
  auto again = morva::sdk::SerializeSession(*session);
  if (!again) std::abort();
  auto back = morva::sdk::ParseSerializedSession(std::string_view(again->data(), again->size()));
  if (!back || back->Id != session->Id || back->Key.has_value() != session->Key.has_value()) std::abort();
  if (back->Key && back->Key->Encode() != session->Key->Encode()) std::abort();
  return 0;
}
