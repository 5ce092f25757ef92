// Stored stores from arbitrary bytes: the first byte picks the store, the
// rest is its JSON text. Reading ends in a store or a plain error; a store
// that was read is written again, and that text must read back to the same
// store. A contacts store that the direct reader takes must be what the
// general reader (the tree, then each contact) reads from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sdk/storage/contacts_reader.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/models_json.hpp"
#include "startup/startup.hpp"
#include "utils/bytes.hpp"
#include "utils/json.hpp"

namespace {

using namespace morva;
using namespace morva::sdk;

template <class Store>
void roundTrip(ByteView text) {
  Store first{};
  if (!DecodeStore(text, first)) return;
  auto encoded = EncodeStore(first);
  if (!encoded) return;  // e.g. a text that is not valid UTF-8 has no JSON form
  Store second{};
  if (!DecodeStore(AsBytes(std::string_view(encoded->data(), encoded->size())), second)) std::abort();
  if (!(second == first)) std::abort();
}

void directContacts(ByteView text) {
  sharedContactsMap direct;
  if (!ScanContactsStore(AsText(text), direct)) return;
  auto tree = utils::ParseJson(AsText(text));
  if (!tree) std::abort();
  if (tree->is_null()) {
    if (!direct.empty()) std::abort();
    return;
  }
  if (!tree->is_object() || tree->size() != direct.size()) std::abort();
  auto d = direct.begin();
  for (auto it = tree->begin(); it != tree->end(); ++it, ++d) {
    auto c = ContactFromJSON(it.value());
    if (!c || d->first != it.key() || !(*c == *d->second)) std::abort();
  }
}

using Reader = void (*)(ByteView);

constexpr Reader kReaders[] = {
    roundTrip<currentDevice>, roundTrip<contactsMap>, roundTrip<connectorsMap>,
    roundTrip<groupsMap>,     roundTrip<encryptionSessionsMap>, directContacts,
};
constexpr std::size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  if (size == 0) return 0;
  kReaders[data[0] % kReaderCount](ByteView(data + 1, size - 1));
  return 0;
}
