// The sealer: a plaintext handed over in pieces of any size comes out as the
// ciphertext layout of Encrypt, in slices, whatever the piece sizes and the
// slice boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "symmetric_key/symmetric_key.hpp"
#include "symmetric_key/test_helpers.hpp"

namespace morva::symmetric_key {
namespace {

using testing::FixedKey;
using testing::Pattern;

constexpr std::size_t kSlice = 64 * 1024;

struct Sealed {
  Bytes all;
  std::vector<std::size_t> slices;  // sizes handed to the sink, in order
};

Result<Sealed> SealInPieces(const SymKey& key, ByteView plain, std::size_t piece) {
  Sealed out;
  Sealer sealer(key, [&](ByteView slice) -> Status {
    out.all.insert(out.all.end(), slice.begin(), slice.end());
    out.slices.push_back(slice.size());
    return Ok();
  });
  for (std::size_t pos = 0; pos < plain.size(); pos += piece) {
    sealer.Append(plain.subspan(pos, std::min(piece, plain.size() - pos)));
  }
  MORVA_TRY(sealer.Finish());
  return out;
}

TEST(Sealer, AnyPiecesGiveTheLayoutOfEncrypt) {
  const SymKey key = FixedKey(0x11, 0x22);
  const std::size_t lengths[] = {0, 1, 15, 16, 17, kSlice - 17, kSlice - 16, kSlice - 1, kSlice, kSlice + 1,
                                 3 * kSlice + 5};
  const std::size_t pieces[] = {1, 7, 16, 4093, kSlice, 5 * kSlice};
  for (std::size_t n : lengths) {
    const Bytes plain = Pattern(n, 3);
    for (std::size_t piece : pieces) {
      if (piece == 1 && n > kSlice + 1) continue;  // byte by byte only where it matters
      SCOPED_TRACE(::testing::Message() << "length " << n << ", pieces of " << piece);
      auto sealed = SealInPieces(key, plain, piece);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
      ASSERT_EQ(sealed->all.size(), CiphertextSize(n));
      // Byte for byte what Encrypt gives with the same IV.
      Bytes padded = plain;
      const std::size_t pad = kBlockSize - n % kBlockSize;
      padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
      EXPECT_EQ(testing::Seal(key, ByteView(sealed->all).first(kIVSize), padded), sealed->all);
      auto back = key.Decrypt(sealed->all);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, plain);
      // Whole slices (IV included in the first), then the rest with the MAC.
      for (std::size_t i = 0; i + 1 < sealed->slices.size(); ++i) EXPECT_EQ(sealed->slices[i], kSlice);
      EXPECT_LE(sealed->slices.back(), kSlice + kBlockSize + kMacSize);
    }
  }
}

TEST(Sealer, EveryRunHasItsOwnIv) {
  const SymKey key = FixedKey();
  const Bytes plain = Pattern(100);
  auto a = SealInPieces(key, plain, 10);
  auto b = SealInPieces(key, plain, 10);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Bytes(a->all.begin(), a->all.begin() + kIVSize), Bytes(b->all.begin(), b->all.begin() + kIVSize));
}

TEST(Sealer, ErrorsAreKeptAndNothingFollowsThem) {
  // A key of the wrong size: nothing reaches the sink.
  {
    int calls = 0;
    Sealer sealer(SymKey(SecureBytes(16, 1), SecureBytes(32, 2)), [&](ByteView) -> Status {
      ++calls;
      return Ok();
    });
    sealer.Append(ByteView(Pattern(3 * kSlice)));
    EXPECT_TRUE(testing::FailsWith(sealer.Finish(), ErrorInvalidKeySize));
    EXPECT_EQ(calls, 0);
  }
  // The sink fails on its second slice: its error comes out of Finish, and
  // the sink is not called again.
  {
    const SymKey key = FixedKey();
    int calls = 0;
    Sealer sealer(key, [&](ByteView) -> Status {
      if (++calls == 2) return Fail(Error::Plain("disk full"));
      return Ok();
    });
    const Bytes plain = Pattern(5 * kSlice);
    for (std::size_t pos = 0; pos < plain.size(); pos += 1000) {
      sealer.Append(ByteView(plain).subspan(pos, std::min<std::size_t>(1000, plain.size() - pos)));
    }
    auto st = sealer.Finish();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("disk full"), std::string::npos);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(sealer.Finish().has_value());
  }
}

}  // namespace
}  // namespace morva::symmetric_key
