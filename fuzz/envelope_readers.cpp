// The envelope readers against each other, on arbitrary text: the compact
// fast path reads only what the general reader reads the same way; the
// session id retrieval reads is the one decryption checks; and decryption's
// fast path gives what its general path gives (same text or same error),
// also on the input sealed as a message and cut short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/messages.hpp"
#include "sdk/sessions/sessions.hpp"
#include "startup/startup.hpp"

namespace {

const morva::symmetric_key::SymKey& Key() {
  static const morva::symmetric_key::SymKey key = [] {
    morva::Bytes raw(64);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return morva::symmetric_key::Decode(raw).value();
  }();
  return key;
}

struct Kept final : morva::messages::TextSink {
  std::string Text;
  char* Room(std::size_t n) override {
    Text.assign(n, '\0');
    return Text.data();
  }
};

std::string CodeOf(const morva::Error& e) {
  if (const auto* m = e.AsMorva()) return m->Code;
  return e.Text();
}

void SameOutcome(const morva::Result<std::string>& a, const morva::Result<std::string>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (a && *a != *b) std::abort();
  if (!a && CodeOf(a.error()) != CodeOf(b.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  namespace messages = morva::messages;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto general = messages::detail::ReadEnvelope(text);
  if (auto compact = messages::detail::ReadCompactEnvelope(text)) {
    if (!general || *general != *compact) std::abort();
  }
  const auto read = messages::UnmarshalMessage(text);
  if (read.has_value() != general.has_value() || (read && *read != *general)) std::abort();

  auto retrieved = morva::sdk::sessions::ParseSessionIdFromMessage(text);
  if (retrieved.has_value() != read.has_value() || (retrieved && *retrieved != read->SessionId)) std::abort();

  // Decryption for the id the text names, and for an id cut from the text
  // itself (where a quote could hide a member from the fast path).
  std::string ids[2] = {read ? read->SessionId : std::string(), std::string(text.substr(text.size() / 2))};
  for (const std::string& id : ids) {
    auto full = messages::DecryptMessage(text, id, &Key());
    SameOutcome(full, messages::detail::DecryptEnvelope(text, id, Key()));
    Kept out;
    if (auto fast = messages::detail::OpenCompactEnvelope(text, id, Key(), out)) {
      if (!full || *full != out.Text.substr(0, *fast)) std::abort();
    }
  }

  // The input sealed as a message, its data then cut to every length near
  // the end: each path opens or refuses it as the other does.
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  auto sealed = messages::EncryptMessage(text, id, &Key());
  if (!sealed) std::abort();
  if (messages::detail::DecryptEnvelope(*sealed, id, Key()).value_or("") != text) std::abort();
  const auto envelope = messages::UnmarshalMessage(*sealed).value();
  for (std::size_t cut = 0; cut < 6 && cut <= envelope.Data.size(); ++cut) {
    const std::string shorter =
        messages::MarshalMessage({envelope.Data.substr(0, envelope.Data.size() - cut), envelope.SessionId});
    auto full = messages::DecryptMessage(shorter, id, &Key());
    SameOutcome(full, messages::detail::DecryptEnvelope(shorter, id, Key()));
    if (cut == 0 && (!full || *full != text)) std::abort();
  }
  return 0;
}
