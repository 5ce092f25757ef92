// The encrypting and decrypting pull streams.
//
// Each Read of L bytes (after the first) first hands out what an earlier Read
// kept back, then asks the source for exactly k bytes, k being the free room r
// rounded up to a whole block, and ciphers them straight into the caller's
// buffer; what does not fit (less than a block, plus the MAC at the end) is
// kept for the next Read.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "symmetric_key/evp.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::symmetric_key {
namespace {

using detail::CbcUpdate;
using detail::MacFinal;
using detail::MacUpdate;

std::size_t RoundUp(std::size_t n) { return (n + kBlockSize - 1) / kBlockSize * kBlockSize; }

// Copies as much of `pending` as fits into `buf`; returns the bytes written.
std::size_t Drain(std::span<const std::uint8_t>& pending, std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(pending.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), pending.data(), n);
  pending = pending.subspan(n);
  return n;
}

Status EnsureSize(SecureBytes& buf, std::size_t n) {
  if (buf.size() >= n) return Ok();
  try {
    buf.resize(n);
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- encrypting

Status EncryptingReader::Start() {
  MORVA_TRY(detail::CheckKeySize(key_.EncryptionKey(), key_.HmacKey()));
  MORVA_TRY(utils::FillRandom(std::span<std::uint8_t>(small_.data(), kIVSize)));
  MORVA_ASSIGN_OR_RETURN(detail::CipherCtx cbc, detail::NewCbc(key_.EncryptionKey(), small_.data(), true));
  MORVA_ASSIGN_OR_RETURN(detail::MacCtx mac, detail::NewHmac(key_.HmacKey()));
  MORVA_TRY(MacUpdate(mac.get(), small_.data(), kIVSize));
  cipher_ = cbc.release();
  mac_ = mac.release();
  return Ok();
}

Result<std::size_t> EncryptingReader::ReadImpl(std::span<std::uint8_t> buf) {
  const std::size_t total = buf.size();
  if (!started_) {
    // The first Read hands out the IV and nothing else.
    MORVA_TRY(Start());
    started_ = true;
    pending_ = std::span<const std::uint8_t>(small_.data(), kIVSize);
    return Drain(pending_, buf);
  }

  if (pending_.size() >= total) return Drain(pending_, buf);
  const std::size_t w = Drain(pending_, buf);
  if (finished_) return w;

  const std::span<std::uint8_t> dst = buf.subspan(w);
  const std::size_t r = dst.size();
  const std::size_t k = RoundUp(r);
  MORVA_TRY(EnsureSize(work_, k));
  MORVA_ASSIGN_OR_RETURN(const std::size_t n, io::ReadFull(*source_, std::span<std::uint8_t>(work_.data(), k)));

  if (n == k) {
    // Whole blocks that fit go straight to the caller; a block split by the
    // end of the buffer is ciphered aside and its surplus kept.
    const std::size_t direct = r / kBlockSize * kBlockSize;
    MORVA_TRY(CbcUpdate(cipher_, dst.data(), work_.data(), direct));
    MORVA_TRY(MacUpdate(mac_, dst.data(), direct));
    if (direct < r) {
      MORVA_TRY(CbcUpdate(cipher_, small_.data(), work_.data() + direct, kBlockSize));
      MORVA_TRY(MacUpdate(mac_, small_.data(), kBlockSize));
      pending_ = std::span<const std::uint8_t>(small_.data(), kBlockSize);
      Drain(pending_, dst.subspan(direct));
    }
    return total;
  }

  // The source ended: cipher the whole blocks, then the padded last block,
  // then append the MAC. Whole blocks always fit (n < k <= r + 15).
  finished_ = true;
  const std::size_t whole = n / kBlockSize * kBlockSize;
  MORVA_TRY(CbcUpdate(cipher_, dst.data(), work_.data(), whole));
  MORVA_TRY(MacUpdate(mac_, dst.data(), whole));
  std::uint8_t last[kBlockSize];
  const std::size_t rest = n - whole;
  if (rest > 0) std::memcpy(last, work_.data() + whole, rest);
  std::memset(last + rest, static_cast<int>(kBlockSize - rest), kBlockSize - rest);
  const Status st = CbcUpdate(cipher_, small_.data(), last, kBlockSize);
  OPENSSL_cleanse(last, sizeof last);
  MORVA_TRY(st);
  MORVA_TRY(MacUpdate(mac_, small_.data(), kBlockSize));
  MORVA_TRY(MacFinal(mac_, small_.data() + kBlockSize));
  pending_ = std::span<const std::uint8_t>(small_.data(), kBlockSize + kMacSize);
  return w + whole + Drain(pending_, dst.subspan(whole));
}

// ---------------------------------------------------------------- decrypting

Status DecryptingReader::Start() {
  MORVA_TRY(detail::CheckKeySize(key_.EncryptionKey(), key_.HmacKey()));
  constexpr std::size_t kHead = kIVSize + kBlockSize + kMacSize;  // IV + the 48-byte tail
  MORVA_TRY(EnsureSize(work_, kHead));
  MORVA_ASSIGN_OR_RETURN(const std::size_t n, io::ReadFull(*source_, std::span<std::uint8_t>(work_.data(), kHead)));
  if (n < kHead) return Fail(ErrUnexpectedEOF());
  MORVA_ASSIGN_OR_RETURN(detail::CipherCtx cbc, detail::NewCbc(key_.EncryptionKey(), work_.data(), false));
  MORVA_ASSIGN_OR_RETURN(detail::MacCtx mac, detail::NewHmac(key_.HmacKey()));
  MORVA_TRY(MacUpdate(mac.get(), work_.data(), kIVSize));
  cipher_ = cbc.release();
  mac_ = mac.release();
  std::memmove(work_.data(), work_.data() + kIVSize, kHead - kIVSize);
  return Ok();
}

Result<std::size_t> DecryptingReader::ReadImpl(std::span<std::uint8_t> buf) {
  // work_ starts with the 48 bytes held back: the last ciphertext block and
  // the 32 bytes that may be the MAC.
  constexpr std::size_t kTail = kBlockSize + kMacSize;
  const std::size_t total = buf.size();
  if (!started_) {
    MORVA_TRY(Start());
    started_ = true;
  }

  if (pending_.size() >= total) return Drain(pending_, buf);
  const std::size_t w = Drain(pending_, buf);
  if (finished_) return w;

  const std::span<std::uint8_t> dst = buf.subspan(w);
  const std::size_t r = dst.size();
  const std::size_t k = RoundUp(r);
  MORVA_TRY(EnsureSize(work_, kTail + k));
  MORVA_ASSIGN_OR_RETURN(const std::size_t n,
                         io::ReadFull(*source_, std::span<std::uint8_t>(work_.data() + kTail, k)));

  if (n == k) {
    // The first k bytes cannot be among the last 48 of the input: MAC them,
    // decrypt them into the caller's buffer and keep the new tail.
    MORVA_TRY(MacUpdate(mac_, work_.data(), k));
    const std::size_t direct = r / kBlockSize * kBlockSize;
    MORVA_TRY(CbcUpdate(cipher_, dst.data(), work_.data(), direct));
    if (direct < r) {
      MORVA_TRY(CbcUpdate(cipher_, small_.data(), work_.data() + direct, kBlockSize));
      pending_ = std::span<const std::uint8_t>(small_.data(), kBlockSize);
      Drain(pending_, dst.subspan(direct));
    }
    std::memmove(work_.data(), work_.data() + k, kTail);
    return total;
  }

  // The source ended: the last 32 bytes are the MAC, everything before it is
  // the rest of the ciphertext. Nothing of it is released unless the MAC of
  // the whole input matches.
  finished_ = true;
  const std::size_t ctLen = n + kBlockSize;
  std::uint8_t expected[kMacSize];
  MORVA_TRY(MacUpdate(mac_, work_.data(), ctLen));
  MORVA_TRY(MacFinal(mac_, expected));
  if (CRYPTO_memcmp(expected, work_.data() + ctLen, kMacSize) != 0) return Fail(ErrorDecryptMacMismatch);
  if (ctLen % kBlockSize != 0) return Fail(ErrorDecryptCipherInvalid);
  MORVA_TRY(CbcUpdate(cipher_, work_.data(), work_.data(), ctLen));
  MORVA_ASSIGN_OR_RETURN(const std::size_t plainLen,
                         Pkcs7Unpad(ByteView(work_.data(), ctLen), static_cast<int>(kBlockSize)));
  pending_ = std::span<const std::uint8_t>(work_.data(), plainLen);
  return w + Drain(pending_, dst);
}

}  // namespace morva::symmetric_key
