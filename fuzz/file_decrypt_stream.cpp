// Streamed decryption of arbitrary bytes with a fixed key. The first input
// byte picks what the rest is:
//   even: a whole encrypted file (header, ciphertext) as it may come from disk;
//   odd:  an archive, sealed here with the key behind a valid header, so the
//         tar reader sees arbitrary plaintext.
// Streamed and in-memory decryption must agree: both fail, or both give the
// same name and content; a streamed success never yields more or fewer bytes
// than the declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "startup/startup.hpp"

namespace {
constexpr const char* kSession = "123e4567-e89b-42d3-a456-426614174000";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  namespace edf = morva::encrypt_decrypt_file;
  static const morva::symmetric_key::SymKey key = [] {
    morva::Bytes raw(64);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return morva::symmetric_key::Decode(raw).value();
  }();
  if (size == 0) return 0;
  morva::Bytes file;
  if (data[0] % 2 == 0) {
    file.assign(data + 1, data + size);
  } else {
    file = edf::GenerateFileHeader(kSession).value();
    morva::Bytes sealed = key.Encrypt(morva::ByteView(data + 1, size - 1)).value();
    file.insert(file.end(), sealed.begin(), sealed.end());
  }

  auto inMemory = edf::DecryptBytes(file, kSession, &key);
  auto clear = edf::DecryptReader(std::make_unique<morva::io::BytesReader>(file), kSession, &key);
  morva::Result<morva::Bytes> content = clear ? morva::io::ReadAll(*clear, 4096) : morva::Result<morva::Bytes>(
                                                                                         std::unexpected(clear.error()));
  if (inMemory.has_value() != content.has_value()) std::abort();
  if (inMemory) {
    if (clear->Filename != inMemory->Filename || *content != inMemory->FileContent) std::abort();
    if (static_cast<std::int64_t>(content->size()) != clear->Size) std::abort();
  }
  return 0;
}
