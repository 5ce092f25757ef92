#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "symmetric_key/symmetric_key.hpp"
#include "symmetric_key/test_helpers.hpp"
#include "utils/io.hpp"

namespace morva::symmetric_key {
namespace {

using testing::FailsWith;
using testing::FixedKey;
using testing::Pattern;

const Error& SourceBroke() {
  static const Error err = Error::Plain("source broke");
  return err;
}

// A source that records every request, hands out at most `chunk` bytes per
// Read, and fails once `failAt` bytes have been handed out.
class ProbeReader final : public io::Reader {
 public:
  explicit ProbeReader(Bytes data, std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                       std::optional<std::size_t> failAt = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    requests.push_back(buf.size());
    if (failAt_ && pos_ >= *failAt_) return Fail(SourceBroke());
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    if (failAt_) n = std::min(n, *failAt_ - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::vector<std::size_t> requests;

 private:
  Bytes data_;
  std::size_t chunk_;
  std::optional<std::size_t> failAt_;
  std::size_t pos_ = 0;
};

struct Drained {
  Bytes data;
  std::vector<std::size_t> counts;  // every count returned, the final 0 included
  std::optional<Error> err;
};

// Reads with a buffer of `size` bytes until end of stream or an error.
Drained ReadWith(io::Reader& r, std::size_t size) {
  Drained out;
  Bytes buf(size);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    out.counts.push_back(*n);
    if (*n == 0) return out;
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ADD_FAILURE() << "stream never ended";
  return out;
}

constexpr std::size_t kBufferSizes[] = {1, 10, 15, 16, 17, 4096};
constexpr std::size_t kPlainSizes[] = {0, 1, 15, 16, 17, 1000};

// Every Read fills the caller's buffer except the first (IV only), the last
// one with data, and the final end of stream.
void ExpectFullReads(const std::vector<std::size_t>& counts, std::size_t size, bool encrypting) {
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts.back(), 0u);
  const std::size_t first = encrypting ? 1 : 0;
  if (encrypting) {
    EXPECT_EQ(counts[0], std::min<std::size_t>(size, 16));
  }
  for (std::size_t i = first; i + 2 < counts.size(); ++i) EXPECT_EQ(counts[i], size) << "read " << i;
  EXPECT_GT(counts[counts.size() - 2], 0u);
}

TEST(SymKeyStreams, BufferSizesAgainstPlaintextSizes) {
  auto key = Generate();
  ASSERT_TRUE(key);
  for (std::size_t size : kBufferSizes) {
    for (std::size_t n : kPlainSizes) {
      SCOPED_TRACE(::testing::Message() << "buffer " << size << ", plaintext " << n);
      const Bytes plain = Pattern(n, static_cast<std::uint8_t>(size));

      // Encrypting stream over a source that trickles 7 bytes at a time.
      ProbeReader encSource(plain, 7);
      auto enc = key->EncryptReader(encSource);
      ASSERT_TRUE(enc);
      const Drained ct = ReadWith(**enc, size);
      ASSERT_FALSE(ct.err) << ct.err->Text();
      EXPECT_EQ(ct.data.size(), CiphertextSize(n));
      ExpectFullReads(ct.counts, size, true);
      auto opened = key->Decrypt(ct.data);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, plain);
      // Each fetch from the source asks for whole blocks, no more than the
      // caller's buffer rounded up (a trickling source is asked again for
      // the rest).
      for (std::size_t req : encSource.requests) EXPECT_LE(req, (size + 15) / 16 * 16);
      // A later Read after the end still reports the end.
      Bytes one(1);
      EXPECT_EQ((*enc)->Read(one).value(), 0u);

      // Decrypting stream over what Encrypt made.
      const Bytes sealed = key->Encrypt(plain).value();
      ProbeReader decSource(sealed, 7);
      auto dec = key->DecryptReader(decSource);
      ASSERT_TRUE(dec);
      const Drained pt = ReadWith(**dec, size);
      ASSERT_FALSE(pt.err) << pt.err->Text();
      EXPECT_EQ(pt.data, plain);
      if (n > 0) {
        ExpectFullReads(pt.counts, size, false);
      }
      EXPECT_EQ((*dec)->Read(one).value(), 0u);

      // And the two streams chained.
      io::SpanReader chainSource(plain);
      auto chainEnc = key->EncryptReader(chainSource);
      ASSERT_TRUE(chainEnc);
      auto chainDec = key->DecryptReader(std::move(*chainEnc));
      ASSERT_TRUE(chainDec);
      const Drained chained = ReadWith(**chainDec, size);
      ASSERT_FALSE(chained.err) << chained.err->Text();
      EXPECT_EQ(chained.data, plain);
    }
  }
}

// Reads with a buffer whose size changes on every Read.
Drained ReadVarying(io::Reader& r, const std::vector<std::size_t>& sizes) {
  Drained out;
  Bytes buf(*std::max_element(sizes.begin(), sizes.end()));
  for (std::size_t i = 0; i < 1'000'000; ++i) {
    auto n = r.Read(std::span<std::uint8_t>(buf.data(), sizes[i % sizes.size()]));
    if (!n) {
      out.err = n.error();
      return out;
    }
    out.counts.push_back(*n);
    if (*n == 0) return out;
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ADD_FAILURE() << "stream never ended";
  return out;
}

TEST(SymKeyStreams, BufferSizeChangingBetweenReads) {
  const SymKey key = FixedKey();
  const std::vector<std::vector<std::size_t>> patterns = {
      {1, 10, 15, 16, 17, 33, 4096}, {4096, 1, 17}, {7, 100, 3}, {47, 48, 49, 1}};
  for (std::size_t n : {0u, 15u, 16u, 999u, 5000u}) {
    const Bytes plain = Pattern(n, 77);
    for (const auto& sizes : patterns) {
      SCOPED_TRACE(::testing::Message() << "plaintext " << n << ", first size " << sizes[0]);
      ProbeReader encSource(plain, 5);
      auto enc = key.EncryptReader(encSource);
      ASSERT_TRUE(enc);
      const Drained ct = ReadVarying(**enc, sizes);
      ASSERT_FALSE(ct.err);
      ASSERT_EQ(key.Decrypt(ct.data).value(), plain);

      ProbeReader decSource(ct.data, 5);
      auto dec = key.DecryptReader(decSource);
      ASSERT_TRUE(dec);
      const Drained pt = ReadVarying(**dec, sizes);
      ASSERT_FALSE(pt.err);
      EXPECT_EQ(pt.data, plain);
      // Nothing but the final Read comes back short of its buffer, except
      // the encrypting stream's first (IV) and last data Reads.
      for (std::size_t i = 0; i + 2 < pt.counts.size(); ++i) EXPECT_EQ(pt.counts[i], sizes[i % sizes.size()]);
    }
  }
}

TEST(SymKeyStreams, EncryptingReadStepsWithSmallBuffers) {
  const SymKey key = FixedKey();
  const Bytes plain = Pattern(40);
  {
    // 10-byte buffer: 10 IV bytes, then the other 6 and 4 ciphertext bytes.
    ProbeReader source(plain);
    auto enc = key.EncryptReader(source);
    ASSERT_TRUE(enc);
    Bytes a(10), b(10);
    EXPECT_EQ((*enc)->Read(a).value(), 10u);
    EXPECT_TRUE(source.requests.empty());
    EXPECT_EQ((*enc)->Read(b).value(), 10u);
    EXPECT_EQ(source.requests, std::vector<std::size_t>{16});
    Drained rest = ReadWith(**enc, 10);
    ASSERT_FALSE(rest.err);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), rest.data.begin(), rest.data.end());
    EXPECT_EQ(key.Decrypt(all).value(), plain);
  }
  {
    // 1-byte buffer: the IV a byte at a time without touching the source,
    // then one 16-byte fetch per block.
    ProbeReader source(plain);
    auto enc = key.EncryptReader(source);
    ASSERT_TRUE(enc);
    Bytes one(1);
    for (int i = 0; i < 16; ++i) ASSERT_EQ((*enc)->Read(one).value(), 1u);
    EXPECT_TRUE(source.requests.empty());
    for (int i = 0; i < 16; ++i) ASSERT_EQ((*enc)->Read(one).value(), 1u);
    EXPECT_EQ(source.requests, std::vector<std::size_t>{16});
    // An empty buffer neither reads nor changes anything.
    EXPECT_EQ((*enc)->Read({}).value(), 0u);
    EXPECT_EQ(source.requests.size(), 1u);
  }
  {
    // A large buffer still gets only the IV from the first Read.
    ProbeReader source(plain);
    auto enc = key.EncryptReader(source);
    ASSERT_TRUE(enc);
    Bytes big(4096);
    EXPECT_EQ((*enc)->Read(big).value(), 16u);
    EXPECT_EQ((*enc)->Read(big).value(), CiphertextSize(40) - 16);
    EXPECT_EQ(source.requests, (std::vector<std::size_t>{4096, 4096 - 40}));  // then asked for the rest
    EXPECT_EQ((*enc)->Read(big).value(), 0u);
  }
}

TEST(SymKeyStreams, DecryptingShortAndEmptyInputs) {
  const SymKey key = FixedKey();
  {
    ProbeReader source(Pattern(63));
    auto dec = key.DecryptReader(source);
    ASSERT_TRUE(dec);
    Bytes buf(100);
    for (int i = 0; i < 2; ++i) {  // the error is kept
      auto r = (*dec)->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
    }
  }
  {
    ProbeReader source(key.Encrypt({}).value());
    auto dec = key.DecryptReader(source);
    ASSERT_TRUE(dec);
    Bytes buf(100);
    EXPECT_EQ((*dec)->Read(buf).value(), 0u);
    EXPECT_EQ(source.requests.front(), 64u);
  }
}

TEST(SymKeyStreams, TamperingNeverEndsInSuccess) {
  const SymKey key = FixedKey();
  const Bytes good = key.Encrypt(Pattern(100)).value();  // 16 + 112 + 32 bytes
  struct Case {
    const char* what;
    Bytes input;
    const utils::MorvaError& want;
  };
  auto flip = [&](std::size_t i) {
    Bytes b = good;
    b[i] ^= 0x40;
    return b;
  };
  const Case cases[] = {
      {"IV", flip(3), ErrorDecryptMacMismatch},
      {"first block", flip(16), ErrorDecryptMacMismatch},
      {"last block", flip(good.size() - 33), ErrorDecryptMacMismatch},
      {"MAC", flip(good.size() - 1), ErrorDecryptMacMismatch},
      {"one byte short", Bytes(good.begin(), good.end() - 1), ErrorDecryptMacMismatch},
      {"one block short", Bytes(good.begin(), good.end() - 16), ErrorDecryptMacMismatch},
      {"one byte more", [&] {
         Bytes b = good;
         b.push_back(1);
         return b;
       }(),
       ErrorDecryptMacMismatch},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {1u, 16u, 17u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", buffer " << size);
      ProbeReader source(c.input);
      auto dec = key.DecryptReader(source);
      ASSERT_TRUE(dec);
      const Drained d = ReadWith(**dec, size);
      ASSERT_TRUE(d.err);
      EXPECT_TRUE(d.err->Is(c.want)) << d.err->Text();
      EXPECT_EQ(std::count(d.counts.begin(), d.counts.end(), 0u), 0);
      Bytes buf(size);
      auto again = (*dec)->Read(buf);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(c.want));
    }
  }

  // A right MAC under a wrong AES key gives garbage: it fails in unpadding
  // unless the garbage happens to end in valid padding (the IV is random). The
  // stream must come to the same outcome as the one-shot Decrypt.
  const SymKey wrongAes = FixedKey(0x01, 0x5A);
  ProbeReader source(good);
  auto dec = wrongAes.DecryptReader(source);
  ASSERT_TRUE(dec);
  const Drained d = ReadWith(**dec, 4096);
  const auto whole = wrongAes.Decrypt(good);
  if (whole) {
    ASSERT_FALSE(d.err) << d.err->Text();
    EXPECT_EQ(d.data, Bytes(whole->begin(), whole->end()));
  } else {
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(whole.error().Is(ErrorUnpadInvalidPadLen) || whole.error().Is(ErrorUnpadInvalidPad));
    EXPECT_TRUE(d.err->Is(*whole.error().AsMorva())) << d.err->Text();
  }
}

TEST(SymKeyStreams, ValidMacOverBadLayoutIsRefused) {
  const SymKey key = FixedKey();
  const Bytes iv = Pattern(16, 50);
  // Whole blocks are not whole: 20 body bytes under a valid MAC.
  Bytes odd = iv;
  const Bytes body = Pattern(20);
  odd.insert(odd.end(), body.begin(), body.end());
  const Bytes mac = testing::RefHmac(key.HmacKey(), odd);
  odd.insert(odd.end(), mac.begin(), mac.end());
  // Bad padding under a valid MAC.
  Bytes block = Pattern(16);
  block[15] = 0;
  const Bytes badPad = testing::Seal(key, iv, block);
  const struct {
    const Bytes& input;
    const utils::MorvaError& want;
  } cases[] = {{odd, ErrorDecryptCipherInvalid}, {badPad, ErrorUnpadInvalidPadLen}};
  for (const auto& c : cases) {
    for (std::size_t size : {1u, 4096u}) {
      ProbeReader source(c.input);
      auto dec = key.DecryptReader(source);
      ASSERT_TRUE(dec);
      const Drained d = ReadWith(**dec, size);
      ASSERT_TRUE(d.err);
      EXPECT_TRUE(d.err->Is(c.want)) << d.err->Text();
    }
  }
}

TEST(SymKeyStreams, SourceErrorsAreKept) {
  const SymKey key = FixedKey();
  {
    ProbeReader source(Pattern(100), 1000, 40);
    auto enc = key.EncryptReader(source);
    ASSERT_TRUE(enc);
    const Drained d = ReadWith(**enc, 16);
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(d.err->Is(SourceBroke()));
    EXPECT_EQ(d.data.size(), 16u + 32u);  // IV and the two blocks read before the failure
    const std::size_t asked = source.requests.size();
    Bytes buf(16);
    EXPECT_TRUE((*enc)->Read(buf).error().Is(SourceBroke()));
    EXPECT_EQ(source.requests.size(), asked);  // not asked again
  }
  {
    ProbeReader source(key.Encrypt(Pattern(100)).value(), 1000, 70);
    auto dec = key.DecryptReader(source);
    ASSERT_TRUE(dec);
    const Drained d = ReadWith(**dec, 16);
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(d.err->Is(SourceBroke()));
  }
  {
    ProbeReader source(Pattern(10), 1000, 0);
    auto dec = key.DecryptReader(source);
    ASSERT_TRUE(dec);
    Bytes buf(16);
    EXPECT_TRUE((*dec)->Read(buf).error().Is(SourceBroke()));
  }
}

TEST(SymKeyStreams, LargeDataThroughOwnedSources) {
  auto key = Generate();
  ASSERT_TRUE(key);
  const Bytes plain = Pattern((1u << 20) + 5, 3);
  auto enc = key->EncryptReader(std::make_unique<io::BytesReader>(plain));
  ASSERT_TRUE(enc);
  const Drained ct = ReadWith(**enc, 65539);
  ASSERT_FALSE(ct.err);
  EXPECT_EQ(key->Decrypt(ct.data).value(), plain);

  auto dec = key->DecryptReader(std::make_unique<io::BytesReader>(ct.data));
  ASSERT_TRUE(dec);
  auto all = io::ReadAll(**dec);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, plain);
}

}  // namespace
}  // namespace morva::symmetric_key
