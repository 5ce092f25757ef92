// Message envelopes from arbitrary text: reading never throws or crashes; a
// record that reads is written back to an envelope that reads the same; and
// decryption with a fixed key fails cleanly on anything not sealed with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/messages.hpp"
#include "startup/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  static const morva::symmetric_key::SymKey key = [] {
    morva::Bytes raw(64);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return morva::symmetric_key::Decode(raw).value();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = morva::messages::UnmarshalMessage(text);
  if (message) {
    // Members are valid UTF-8 (the JSON parser checks it), so they survive.
    auto again = morva::messages::UnmarshalMessage(morva::messages::MarshalMessage(*message));
    if (!again || *again != *message) std::abort();
    auto clear = morva::messages::DecryptMessage(text, message->SessionId, &key);
    (void)clear;
  }
  return 0;
}
