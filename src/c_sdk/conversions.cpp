/*
 * Converts between C arguments and results and C++ values: saturating narrowings of milliseconds
 * and 64-bit counts, validation of a pre-generated key pair, and malloc'ed copies of texts and
 * byte buffers. A failed allocation throws std::bad_alloc for the calling frame to turn into an
 * error, while a buffer too long for a C int length comes back as a failed Result. WriteCBytes
 * builds on ToCBytes and writes its out-pointers only after ToCBytes succeeds.
 */
#include "c_sdk/conversions.hpp"

#include <climits>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "c_sdk/frame.hpp"

namespace morva::c_sdk {

std::int64_t MillisToNanos(long long ms) {
  constexpr std::int64_t kFactor = 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The bounds are divided by the factor first so the check cannot overflow: kMax / 1'000'000 is
  // 9'223'372'036'854, so 9'223'372'036'855 ms returns kMax.
  if (ms > kMax / kFactor) return kMax;
  if (ms < kMin / kFactor) return kMin;
  return static_cast<std::int64_t>(ms) * kFactor;
}

Result<std::optional<sdk::PreGeneratedKeys>> ResolvePreGeneratedKeys(const char* encryptionKey,
                                                                     const char* signingKey) {
  if (encryptionKey == nullptr && signingKey == nullptr) return std::nullopt;
  if (encryptionKey == nullptr || signingKey == nullptr) return Fail(ErrorInvalidPregeneratedKey);
  // Only the both-empty case is skipped; a single empty text goes on to decoding.
  if (encryptionKey[0] == '\0' && signingKey[0] == '\0') return std::nullopt;
  MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey encryption, asymkey::PrivateKeyFromB64(encryptionKey));
  MORVA_ASSIGN_OR_RETURN(asymkey::PrivateKey signing, asymkey::PrivateKeyFromB64(signingKey));
  for (const auto& [name, key, role] : {std::tuple{"encryption", &encryption, asymkey::KeyRole::Encryption},
                                         std::tuple{"signing", &signing, asymkey::KeyRole::Signing}}) {
    // The encryption key is checked before the signing key; the first refusal returns, its details
    // naming that key.
    if (auto st = key->CheckPair(role); !st) {
      return Fail(ErrorInvalidPregeneratedKey.AddDetails(std::string("the ") + name + " key: " + st.error().Text()));
    }
  }
  return sdk::PreGeneratedKeys{.EncryptionKey = std::move(encryption), .SigningKey = std::move(signing)};
}

char* ToCString(std::string_view s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  // memcpy is skipped for an empty view, whose data pointer may be null; the terminator alone is
  // written.
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

Result<char*> ToCBytes(ByteView data, int* len) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(Error::Plain("result of " + std::to_string(data.size()) + " bytes is too large for a C int length"));
  }
  // An empty buffer still gets one byte so the pointer is never NULL; *len is written only after
  // the size check and allocation succeed.
  char* out = static_cast<char*>(std::malloc(data.empty() ? 1 : data.size()));
  if (out == nullptr) throw std::bad_alloc();
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  *len = static_cast<int>(data.size());
  return out;
}

Status WriteCBytes(ByteView data, unsigned char** out, int* outLen) {
  int len = 0;
  MORVA_ASSIGN_OR_RETURN(char* buffer, ToCBytes(data, &len));
  *out = reinterpret_cast<unsigned char*>(buffer);
  *outLen = len;
  return Ok();
}

int ToCInt(std::int64_t v) {
  // A value of 3'000'000'000 gives INT_MAX instead of a wrapped negative number.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace morva::c_sdk
