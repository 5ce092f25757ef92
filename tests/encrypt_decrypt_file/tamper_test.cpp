// Damaged encrypted files never decrypt, in memory or streamed: every changed
// byte, every cut and every extension fails.
#include <gtest/gtest.h>

#include <set>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "helpers.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::DecryptStreamed;
using testing::kSession;

class TamperTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = EncryptBytes(ToBytes("hello, world"), "a.txt", kSession, &key_).value(); }

  // Both ways of decrypting; true when either accepts the input.
  std::pair<bool, bool> Accepts(const Bytes& input) {
    return {DecryptBytes(input, kSession, &key_).has_value(), DecryptStreamed(input, kSession, key_, 7).has_value()};
  }

  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
  Bytes file_;
};

TEST_F(TamperTest, EveryChangedByteFails) {
  // The header's "v" field (its name at 18, its value at 24) is never read:
  // changing it changes nothing that decryption uses.
  const std::set<std::size_t> unread = {18, 24};
  for (std::size_t i = 0; i < file_.size(); ++i) {
    Bytes changed = file_;
    changed[i] ^= 0x01;
    auto [inMemory, streamed] = Accepts(changed);
    if (unread.contains(i)) {
      EXPECT_TRUE(inMemory && streamed) << i;
      continue;
    }
    EXPECT_FALSE(inMemory) << "in memory, byte " << i;
    EXPECT_FALSE(streamed) << "streamed, byte " << i;
  }
}

TEST_F(TamperTest, CutsAndExtensionsFail) {
  for (std::size_t len = 0; len < file_.size(); ++len) {
    Bytes cut(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(len));
    auto [inMemory, streamed] = Accepts(cut);
    EXPECT_FALSE(inMemory) << len;
    EXPECT_FALSE(streamed) << len;
  }
  for (std::size_t extra : {1, 15, 16, 32, 48, 4096}) {
    Bytes longer = file_;
    longer.resize(longer.size() + extra, 0);
    auto [inMemory, streamed] = Accepts(longer);
    EXPECT_FALSE(inMemory) << extra;
    EXPECT_FALSE(streamed) << extra;
  }
}

TEST_F(TamperTest, StreamedDamageIsReportedAsTheMacMismatchOrTheCut) {
  Bytes content = testing::Pattern(600 * 1024);
  Bytes file = EncryptBytes(content, "big", kSession, &key_).value();
  // Damage after the entry's content: only the drain at the end sees it.
  Bytes changed = file;
  changed[changed.size() - 40] ^= 0x80;
  auto r = DecryptStreamed(changed, kSession, key_, 65536);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(symmetric_key::ErrorDecryptMacMismatch)) << r.error().Text();

  Bytes cut(file.begin(), file.end() - 1000);
  r = DecryptStreamed(cut, kSession, key_, 65536);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(symmetric_key::ErrorDecryptMacMismatch) || r.error().Is(symmetric_key::ErrUnexpectedEOF()))
      << r.error().Text();

  // Damage in the middle of the content: the read that would complete the
  // entry fails, so no read reports the end.
  changed = file;
  changed[file.size() / 2] ^= 0x01;
  auto clear = DecryptReader(std::make_unique<io::BytesReader>(changed), kSession, &key_).value();
  Bytes buf(4096);
  std::size_t got = 0;
  Result<std::size_t> n;
  for (;;) {
    n = clear.Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(symmetric_key::ErrorDecryptMacMismatch));
  EXPECT_LT(got, content.size());
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
