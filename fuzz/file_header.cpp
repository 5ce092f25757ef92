// The plain header of encrypted files from arbitrary bytes: parsing never
// crashes, and a header that parses names a canonical UUID, lies within the
// input, and is read from a stream without a byte more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "startup/startup.hpp"
#include "utils/validators.hpp"

namespace {

// Hands out the input two bytes at a time and counts what was taken.
class SlowReader final : public morva::io::Reader {
 public:
  explicit SlowReader(morva::ByteView data) : data_(data) {}
  morva::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min<std::size_t>({buf.size(), 2, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pos_ = 0;

 private:
  morva::ByteView data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  namespace edf = morva::encrypt_decrypt_file;
  morva::ByteView input(data, size);
  auto parsed = edf::ParseFileHeaderBytes(input);
  SlowReader reader(input);
  auto streamed = edf::ParseFileHeaderReader(reader);
  if (parsed.has_value() != streamed.has_value()) std::abort();
  if (parsed) {
    if (!morva::utils::IsUUID(parsed->SessionId)) std::abort();
    if (parsed->HeaderLength < 13 || static_cast<std::size_t>(parsed->HeaderLength) > size) std::abort();
    if (reader.pos_ != static_cast<std::size_t>(parsed->HeaderLength)) std::abort();
    if (streamed->SessionId != parsed->SessionId) std::abort();
  }
  return 0;
}
