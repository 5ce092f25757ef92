// Exported identity documents from arbitrary bytes: reading never crashes; an
// identity that reads is written again, which fails only when one of its two
// current keys is absent, and what is written reads back to the same identity
// (ids and keys byte for byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "exported_identity/exported_identity.hpp"
#include "startup/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  morva::exported_identity::ExportedIdentity identity;
  if (!identity.UnmarshalBSON(morva::ByteView(data, size))) return 0;
  auto bytes = identity.MarshalBSON();
  if (!bytes) {
    if (!identity.EncryptionKey.IsEmpty() && !identity.SigningKey.IsEmpty()) std::abort();
    return 0;
  }
  morva::exported_identity::ExportedIdentity again;
  if (!again.UnmarshalBSON(morva::ByteView(bytes->data(), bytes->size()))) std::abort();
  if (!(again == identity)) std::abort();
  auto twice = again.MarshalBSON();
  if (!twice || *twice != *bytes) std::abort();
  return 0;
}
