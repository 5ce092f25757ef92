/*
 * Checks the file envelope in its byte form (EncryptBytes, DecryptBytes) against its stream form
 * (EncryptReader, DecryptReader): whatever the read sizes or how few bytes a source hands out per
 * Read, both give the same length and the same content and stored name back. FileEnvelopeTest
 * gives each test its own generated key, and its EncryptStreamed drains an encrypting stream
 * through ReadAllBy. Further tests pin the order in which bad arguments are refused, require the
 * declared size to match the content, and follow source errors and abandoned streams.
 * ScriptedReader stands in for a source that fails after a set byte count and reports its own
 * destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/tar.hpp"
#include "helpers.hpp"
#include "utils/validators.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::DecryptStreamed;
using testing::kOtherSession;
using testing::kSession;
using testing::Pattern;
using testing::ReadAllBy;

class FileEnvelopeTest : public ::testing::Test {
 protected:
  // Wraps the content in a BytesReader and builds the encrypting stream with the declared `size`,
  // which some tests set apart from the content's length on purpose, then reads it to the end in
  // `chunk`-byte reads. An error from either step comes back as the Result.
  Result<Bytes> EncryptStreamed(Bytes content, std::int64_t size, std::string_view name, std::size_t chunk = 4096) {
    MORVA_ASSIGN_OR_RETURN(auto stream, EncryptReader(std::make_unique<io::BytesReader>(std::move(content)), size,
                                                      name, kSession, &key_));
    return ReadAllBy(*stream, chunk);
  }

  // gtest builds a new fixture for each test, so no two tests share a key.
  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
};

TEST_F(FileEnvelopeTest, EmptyFileIs1659BytesAndNamesComeBackAsBaseNames) {
  for (const char* name : {"", "a", "notes.txt"}) {
    Bytes encrypted = EncryptBytes(ByteView{}, name, kSession, &key_).value();
    // The size is the same for names of 0, 1 and 9 characters. With the 1536-byte tar below, 1659
    // is 59 header bytes, the 1536 tar bytes and 64 further bytes.
    EXPECT_EQ(encrypted.size(), 1659u) << name;
    auto streamed = EncryptStreamed({}, 0, name).value();
    EXPECT_EQ(streamed.size(), 1659u) << name;
    // Only the first 59 bytes are compared between the two forms: the part ChecksComeInOrder
    // treats as the header alone.
    EXPECT_EQ(Bytes(streamed.begin(), streamed.begin() + 59), Bytes(encrypted.begin(), encrypted.begin() + 59));
  }
  // Three 512-byte records for an empty file.
  EXPECT_EQ(detail::TarBytes({}, "a").value().size(), 1536u);

  // Stored names come back as base names. "" and "/" read as ".", ".." stays, "../x" reads as "x"
  // and a trailing slash is dropped. Non-UTF-8 bytes and names longer than ustar's 100-byte name
  // field survive whole.
  struct Case {
    std::string stored;
    std::string read;
  } cases[] = {
      {"", "."},
      {"a/b.txt", "b.txt"},
      {"dir/", "dir"},
      {"/", "."},
      {"..", ".."},
      {"../x", "x"},
      {"h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac.txt", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac.txt"},
      {"bytes \xff\xfe.bin", "bytes \xff\xfe.bin"},
      {std::string(150, 'n') + ".txt", std::string(150, 'n') + ".txt"},
      {std::string(40, 'd') + "/" + std::string(120, 'e'), std::string(120, 'e')},
  };
  const Bytes content = ToBytes("content");
  for (const auto& c : cases) {
    Bytes encrypted = EncryptBytes(content, c.stored, kSession, &key_).value();
    auto clear = DecryptBytes(encrypted, kSession, &key_);
    ASSERT_TRUE(clear) << c.stored << ": " << clear.error().Text();
    EXPECT_EQ(clear->Filename, c.read);
    EXPECT_EQ(clear->SessionId, kSession);
    EXPECT_EQ(clear->FileContent, content);
    // The declared 7 is the length of "content", so the streamed form sees the same names.
    auto streamed = DecryptStreamed(EncryptStreamed(content, 7, c.stored).value(), kSession, key_);
    ASSERT_TRUE(streamed) << c.stored << ": " << streamed.error().Text();
    EXPECT_EQ(streamed->Filename, c.read);
    EXPECT_EQ(streamed->FileContent, content);
  }
}

TEST_F(FileEnvelopeTest, RoundTripsBetweenBytesAndStreams) {
  // Sizes around the tar record and the pipeline's chunk boundaries.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                           std::size_t{256 * 1024 - 600}, std::size_t{3 * 256 * 1024 + 77}}) {
    // Seeding by size gives each size different bytes.
    const Bytes content = Pattern(size, static_cast<std::uint32_t>(size));
    // Bytes in, stream out (read with awkward buffer sizes).
    Bytes encrypted = EncryptBytes(content, "f.bin", kSession, &key_).value();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 20}}) {
      // One-byte reads of the larger sizes would take up to about 786,000 Read calls, so they are
      // skipped.
      if (chunk == 1 && size > 4096) continue;
      auto clear = DecryptStreamed(encrypted, kSession, key_, chunk);
      ASSERT_TRUE(clear) << size << "/" << chunk << ": " << clear.error().Text();
      EXPECT_EQ(clear->FileContent, content) << size;
      EXPECT_EQ(clear->Filename, "f.bin");
    }
    // Stream in, bytes out; same length as the in-memory form.
    Bytes streamed = EncryptStreamed(content, static_cast<std::int64_t>(size), "f.bin", size > 4096 ? 65536 : 5).value();
    // The stream form, which knows the size only as declared, must come out exactly as long as the
    // in-memory form.
    EXPECT_EQ(streamed.size(), encrypted.size()) << size;
    auto clear = DecryptBytes(streamed, kSession, &key_);
    ASSERT_TRUE(clear) << size << ": " << clear.error().Text();
    EXPECT_EQ(clear->FileContent, content);
  }
}

TEST_F(FileEnvelopeTest, SourcesThatTrickle) {
  // Sources handing out a few bytes per Read: the MAC's held-back tail and the
  // last block cross many source reads.
  const Bytes content = Pattern(5000);
  Bytes encrypted = EncryptBytes(content, "t", kSession, &key_).value();
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{31}, std::size_t{33}, std::size_t{47}}) {
    // A step of 1 feeds the decryptor one byte per source Read.
    auto clear = DecryptReader(std::make_unique<testing::TrickleReader>(encrypted, step), kSession, &key_);
    ASSERT_TRUE(clear) << step << ": " << clear.error().Text();
    EXPECT_EQ(ReadAllBy(*clear, 333).value(), content) << step;
    auto stream = EncryptReader(std::make_unique<testing::TrickleReader>(content, step), 5000, "t", kSession, &key_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(DecryptBytes(ReadAllBy(**stream, 100).value(), kSession, &key_).value().FileContent, content) << step;
  }
  // Damage still fails with a trickling source.
  Bytes changed = encrypted;
  // The last byte lies in the MAC. DecryptReader still succeeds; the mismatch shows only when the
  // content is read to its end.
  changed[changed.size() - 1] ^= 1;
  auto clear = DecryptReader(std::make_unique<testing::TrickleReader>(changed, 7), kSession, &key_).value();
  EXPECT_TRUE(ReadAllBy(clear, 100).error().Is(symmetric_key::ErrorDecryptMacMismatch));
}

TEST_F(FileEnvelopeTest, ClearFileReaderReportsSizeAndEndsAfterIt) {
  const Bytes content = Pattern(1000);
  Bytes encrypted = EncryptBytes(content, "x", kSession, &key_).value();
  auto clear = DecryptReader(std::make_unique<io::BytesReader>(encrypted), kSession, &key_).value();
  // Size is known from the entry before any content is read.
  EXPECT_EQ(clear.Size, 1000);
  EXPECT_EQ(clear.Filename, "x");
  EXPECT_EQ(clear.SessionId, kSession);
  EXPECT_EQ(ReadAllBy(clear, 999).value(), content);
  Bytes buf(10);
  // Once the content is done, a further Read keeps returning 0.
  EXPECT_EQ(clear.Read(buf).value(), 0u);
}

TEST_F(FileEnvelopeTest, ChecksComeInOrder) {
  const Bytes content = ToBytes("x");
  // No key first, then no content, then the session id.
  EXPECT_TRUE(EncryptBytes(std::nullopt, "x", "bad", nullptr).error().Is(ErrorEncryptFileNoSymKey));
  EXPECT_TRUE(EncryptBytes(std::nullopt, "x", "bad", &key_).error().Is(ErrorTarFileNoFile));
  EXPECT_TRUE(EncryptBytes(content, "x", "bad", &key_).error().Is(utils::ErrorInvalidUUID));
  EXPECT_TRUE(EncryptReader(nullptr, 1, "x", "bad", nullptr).error().Is(ErrorEncryptFileNoSymKey));
  EXPECT_TRUE(EncryptReader(nullptr, 1, "x", "bad", &key_).error().Is(ErrorTarFileNoFile));
  EXPECT_TRUE(EncryptReader(std::make_unique<io::BytesReader>(content), 1, "x", "bad", &key_)
                  .error()
                  .Is(utils::ErrorInvalidUUID));
  // A default SymKey holds no key; it gets past the argument checks and is refused for its size.
  symmetric_key::SymKey empty;
  EXPECT_TRUE(EncryptReader(std::make_unique<io::BytesReader>(content), 1, "x", kSession, &empty)
                  .error()
                  .Is(symmetric_key::ErrorInvalidKeySize));
  // A negative declared size is refused.
  EXPECT_FALSE(EncryptReader(std::make_unique<io::BytesReader>(content), -1, "x", kSession, &key_));

  Bytes encrypted = EncryptBytes(content, "x", kSession, &key_).value();
  EXPECT_TRUE(DecryptBytes({}, kSession, nullptr).error().Is(ErrorDecryptFileNoSymKey));
  EXPECT_TRUE(DecryptReader(nullptr, kSession, nullptr).error().Is(ErrorDecryptFileNoSymKey));
  // The upper-case spelling of kSession counts as another session.
  for (const char* other : {kOtherSession, "123E4567-E89B-42D3-A456-426614174000"}) {
    // The wrong key too: the session is checked before anything is decrypted.
    auto otherKey = symmetric_key::Generate().value();
    // With the wrong key the error is still the session mismatch, not a MAC failure.
    EXPECT_TRUE(DecryptBytes(encrypted, other, &otherKey).error().Is(ErrorDecryptUnexpectedSessionId));
    EXPECT_TRUE(DecryptReader(std::make_unique<io::BytesReader>(encrypted), other, &otherKey)
                    .error()
                    .Is(ErrorDecryptUnexpectedSessionId));
  }
  // 59 bytes: the header without any ciphertext, which both forms report as an unexpected end.
  Bytes headerOnly(encrypted.begin(), encrypted.begin() + 59);
  EXPECT_TRUE(DecryptBytes(headerOnly, kSession, &key_).error().Is(symmetric_key::ErrUnexpectedEOF()));
  EXPECT_TRUE(DecryptReader(std::make_unique<io::BytesReader>(headerOnly), kSession, &key_)
                  .error()
                  .Is(symmetric_key::ErrUnexpectedEOF()));
  EXPECT_TRUE(DecryptReader(std::make_unique<io::BytesReader>(encrypted), kSession, &empty)
                  .error()
                  .Is(symmetric_key::ErrorInvalidKeySize));
}

TEST_F(FileEnvelopeTest, DeclaredSizeMustMatchTheContent) {
  const Bytes content = Pattern(3000);
  // One byte more, one byte less, zero, and 2^40 bytes where the content has 3000.
  for (std::int64_t declared : {std::int64_t{3001}, std::int64_t{2999}, std::int64_t{0}, std::int64_t{1} << 40}) {
    auto out = EncryptStreamed(content, declared, "f");
    EXPECT_FALSE(out) << declared;
    // Whatever was read before the failure is not a file anyone accepts.
    auto stream = EncryptReader(std::make_unique<io::BytesReader>(content), declared, "f", kSession, &key_).value();
    Bytes partial;
    Bytes buf(100);
    for (;;) {
      auto n = stream->Read(buf);
      // The loop stops on an error or on a clean end of 0; only an error is expected.
      if (!n || *n == 0) {
        EXPECT_FALSE(n) << declared;
        break;
      }
      partial.insert(partial.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The bytes produced before the failure must not decrypt into a file.
    EXPECT_FALSE(DecryptBytes(partial, kSession, &key_)) << declared;
    // The error stays.
    EXPECT_FALSE(stream->Read(buf));
  }
}

// A content source that fails after some bytes, or never ends.
class ScriptedReader final : public io::Reader {
 public:
  // `destroyed` may be null, and the destructor then sets nothing.
  ScriptedReader(std::size_t failAfter, std::atomic<bool>* destroyed) : failAfter_(failAfter), destroyed_(destroyed) {}
  ~ScriptedReader() override {
    if (destroyed_) *destroyed_ = true;
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Each Read from failAfter_ on fails, so the source never recovers.
    if (pos_ >= failAfter_) return Fail(Error::Plain("disk on fire"));
    const std::size_t n = std::min(buf.size(), failAfter_ - pos_);
    // Content is the byte 'z', `n` at a time, never past failAfter_.
    std::fill_n(buf.data(), n, 'z');
    pos_ += n;
    return n;
  }

 private:
  std::size_t failAfter_;
  std::size_t pos_ = 0;
  std::atomic<bool>* destroyed_;
};

TEST_F(FileEnvelopeTest, ProducerErrorsReachTheReaderAndAbandonedStreamsStop) {
  auto stream =
      EncryptReader(std::make_unique<ScriptedReader>(5000, nullptr), 10000, "f", kSession, &key_).value();
  auto all = ReadAllBy(*stream, 1000);
  ASSERT_FALSE(all);
  // The source's own error text reaches the caller unchanged.
  EXPECT_EQ(all.error().Text(), "disk on fire");

  // A huge declared size, abandoned after a few bytes: destruction stops and
  // joins the producer before the source goes.
  std::atomic<bool> destroyed{false};
  {
    // Neither the declared size nor the source ends within reach, so the stream only stops when it
    // is destroyed.
    auto big = EncryptReader(std::make_unique<ScriptedReader>(std::size_t{1} << 40, &destroyed), std::int64_t{1} << 40,
                             "f", kSession, &key_)
                   .value();
    Bytes buf(70000);
    // The whole 70000-byte buffer is filled by one Read.
    EXPECT_EQ(big->Read(buf).value(), buf.size());
  }
  // The flag shows that the source is destroyed by the time the stream's scope has ended.
  EXPECT_TRUE(destroyed);
  // A decryption abandoned in the middle stops as well.
  Bytes encrypted = EncryptBytes(Pattern(2 << 20), "f", kSession, &key_).value();
  // 2 MiB of content, read only 1000 bytes before `clear` goes out of scope with the test.
  auto clear = DecryptReader(std::make_unique<io::BytesReader>(encrypted), kSession, &key_).value();
  Bytes buf(1000);
  EXPECT_EQ(clear.Read(buf).value(), 1000u);
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
