/*
 * Tests SymKey end to end: its registered errors, its 64-byte encoding, and message encryption as
 * a 16-byte IV, an AES-CBC body with PKCS#7 padding and a 32-byte HMAC over IV and body. Expected
 * ciphertexts are rebuilt independently with the Seal, RefCbc and RefHmac helpers and compared
 * byte for byte. Decryption failures are checked for the exact error and its position in the order
 * of checks: key size, minimum length, MAC, whole blocks, padding. Further tests cover reuse of
 * one key across messages, copies and threads, the Pkcs7 helpers, and BSON marshalling with its
 * rule that a rejected value leaves the key unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "symmetric_key/symmetric_key.hpp"
#include "symmetric_key/test_helpers.hpp"
#include "utils/errors.hpp"

namespace morva::symmetric_key {
namespace {

using testing::FailsWith;
using testing::FixedKey;
using testing::Pattern;

// Each error must carry exactly its code and description, with empty details, and its code must be
// known to the utils registry.
TEST(SymKeyErrors, RegisteredWithTheirTexts) {
  struct Case {
    // Held by reference, so the checks read the registered objects themselves.
    const utils::MorvaError& err;
    const char* code;
    const char* description;
  } cases[] = {
      {ErrorDecodeInvalidLength, "SYMKEY_DECODE_INVALID_LENGTH", "can't decode SymKey, invalid length"},
      {ErrorPadInvalidBlockLen, "SYMKEY_PAD_INVALID_BLOCK_LEN", "invalid padding block length"},
      {ErrorUnpadInvalidBlockLen, "SYMKEY_UNPAD_INVALID_BLOCK_LEN", "invalid unpadding block length"},
      {ErrorUnpadInvalidDataLen, "SYMKEY_UNPAD_INVALID_DATA_LEN", "invalid data length"},
      {ErrorUnpadInvalidPadLen, "SYMKEY_UNPAD_INVALID_PAD_LEN", "invalid padding length"},
      {ErrorUnpadInvalidPad, "SYMKEY_UNPAD_INVALID_PAD", "invalid padding"},
      {ErrorInvalidKeySize, "SYMKEY_INVALID_KEY_SIZE", "invalid key size"},
      {ErrorDecryptCipherInvalid, "SYMKEY_DECRYPT_CIPHER_INVALID", "ciphertext is invalid"},
      {ErrorDecryptMacMismatch, "SYMKEY_DECRYPT_MAC_MISMATCH", "macs do not match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code, c.code);
    EXPECT_EQ(c.err.Description, c.description);
    EXPECT_EQ(c.err.Details, "");
    EXPECT_TRUE(utils::IsKnownErrorCode(c.code));
  }
}

// Encode writes the HMAC key (0x22) first and the encryption key (0x11) last, and Decode must
// reverse that order; two Generate calls must give 32-byte keys that differ.
TEST(SymKeyEncoding, HmacKeyFirstAndRoundTrip) {
  const SymKey key = FixedKey(0x11, 0x22);
  const SecureBytes enc = key.Encode();
  ASSERT_EQ(enc.size(), 64u);
  EXPECT_EQ(SecureBytes(enc.begin(), enc.begin() + 32), SecureBytes(32, 0x22));
  EXPECT_EQ(SecureBytes(enc.begin() + 32, enc.end()), SecureBytes(32, 0x11));
  auto back = Decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EncryptionKey(), key.EncryptionKey());
  EXPECT_EQ(back->HmacKey(), key.HmacKey());
  EXPECT_TRUE(*back == key);

  auto a = Generate();
  auto b = Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->EncryptionKey().size(), 32u);
  EXPECT_EQ(a->HmacKey().size(), 32u);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*Decode(a->Encode()) == *a);
}

TEST(SymKeyEncoding, DecodeRefusesOtherLengths) {
  // Only exactly 64 bytes decodes: one byte short, one over, half and double all fail, with empty
  // details.
  for (std::size_t n : {0u, 32u, 63u, 65u, 128u}) {
    auto r = Decode(Pattern(n));
    EXPECT_TRUE(FailsWith(r, ErrorDecodeInvalidLength)) << n;
    if (!r) {
      // Guarded so that an unexpected success does not read error() from a successful Result.
      EXPECT_EQ(r.error().AsMorva()->Details, "");
    }
  }
}

TEST(SymKeyEncrypt, RoundTripsAndLengths) {
  auto key = Generate();
  ASSERT_TRUE(key);
  // Lengths just under, on and over the 16- and 32-byte block boundaries, plus one just past 1
  // MiB.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, (1u << 20) + 7}) {
    const Bytes plain = Pattern(n, static_cast<std::uint8_t>(n));
    auto ct = key->Encrypt(plain);
    ASSERT_TRUE(ct) << n;
    // CiphertextSize(n) is the 16-byte IV plus n rounded up to the next multiple of 16, plus the
    // 32-byte MAC.
    EXPECT_EQ(ct->size(), CiphertextSize(n)) << n;
    EXPECT_EQ(ct->capacity(), ct->size()) << n;  // one allocation of the exact size
    auto back = key->Decrypt(*ct);
    ASSERT_TRUE(back) << n << ": " << back.error().Text();
    EXPECT_EQ(*back, plain) << n;
    // DecryptSecure returns SecureBytes, so it is compared element by element with std::equal
    // rather than with ==.
    auto secure = key->DecryptSecure(*ct);
    ASSERT_TRUE(secure);
    EXPECT_TRUE(std::equal(secure->begin(), secure->end(), plain.begin(), plain.end()));
  }
  // Empty input still gets a full padding block: 16 + 16 + 32 = 64. Sixteen bytes get a second
  // block: 16 + 32 + 32 = 80.
  EXPECT_EQ(CiphertextSize(0), 64u);
  EXPECT_EQ(CiphertextSize(16), 80u);
  // A fresh IV each time.
  EXPECT_NE(*key->Encrypt(Pattern(5)), *key->Encrypt(Pattern(5)));
}

TEST(SymKeyEncrypt, LayoutMatchesReferenceCbcAndHmac) {
  const SymKey key = FixedKey(0x01, 0x02);
  for (std::size_t n : {0u, 5u, 16u, 40u}) {
    const Bytes plain = Pattern(n, 9);
    auto ct = key.Encrypt(plain);
    ASSERT_TRUE(ct);
    const ByteView all(*ct);
    // The IV is taken from the ciphertext itself, so Seal can redo CBC and the HMAC with the same
    // IV and must match every byte.
    const ByteView iv = all.first(16);
    Bytes padded = plain;
    // For n = 40 this gives 8 bytes of value 8; for n = 16 and n = 0 it gives a whole block of
    // 16s.
    const std::size_t pad = 16 - n % 16;
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    EXPECT_EQ(testing::Seal(key, iv, padded), *ct) << n;
  }
}

TEST(SymKeyDecrypt, ErrorsInTheirOrder) {
  const SymKey key = FixedKey();
  const Bytes iv = Pattern(16, 100);

  // Too short: no code.
  auto shortInput = key.Decrypt(Pattern(47));
  // 47 bytes is one short of IV plus MAC, which is reported as ErrUnexpectedEOF rather than as a
  // SymKey error.
  ASSERT_FALSE(shortInput);
  EXPECT_TRUE(shortInput.error().Is(ErrUnexpectedEOF()));
  EXPECT_EQ(shortInput.error().AsMorva(), nullptr);

  // 48 bytes: a wrong MAC, then a right MAC with no block at all.
  EXPECT_TRUE(FailsWith(key.Decrypt(Pattern(48)), ErrorDecryptMacMismatch));
  // Seal over no blocks gives IV plus a valid MAC only, so unpadding sees zero data bytes and
  // reports "0".
  auto empty = key.Decrypt(testing::Seal(key, iv, {}));
  ASSERT_TRUE(FailsWith(empty, ErrorUnpadInvalidDataLen));
  EXPECT_EQ(empty.error().AsMorva()->Details, "0");

  // A body that is not whole blocks, under a valid MAC.
  Bytes odd = iv;
  const Bytes body = Pattern(20);
  odd.insert(odd.end(), body.begin(), body.end());
  const Bytes mac = testing::RefHmac(key.HmacKey(), odd);
  odd.insert(odd.end(), mac.begin(), mac.end());
  EXPECT_TRUE(FailsWith(key.Decrypt(odd), ErrorDecryptCipherInvalid));

  // Bad padding under a valid MAC.
  struct PadCase {
    std::uint8_t last;
    std::uint8_t beforeLast;
    const utils::MorvaError& want;
  } pads[] = {
      {0, 0, ErrorUnpadInvalidPadLen},
      {17, 17, ErrorUnpadInvalidPadLen},
      {2, 3, ErrorUnpadInvalidPad},
      {16, 16, ErrorUnpadInvalidPad},  // only the last two bytes are 16
  };
  for (const auto& p : pads) {
    Bytes block = Pattern(32);
    block[31] = p.last;
    block[30] = p.beforeLast;
    EXPECT_TRUE(FailsWith(key.Decrypt(testing::Seal(key, iv, block)), p.want)) << int(p.last);
  }
  // Full block of padding is fine.
  Bytes fullPad = Pattern(16);
  fullPad.insert(fullPad.end(), 16, 16);
  auto ok = key.Decrypt(testing::Seal(key, iv, fullPad));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Pattern(16));
}

TEST(SymKeyDecrypt, AnyFlippedBitIsAMacMismatch) {
  const SymKey key = FixedKey();
  auto ct = key.Encrypt(Pattern(40));
  ASSERT_TRUE(ct);
  // Every byte of IV, body and MAC, one bit each.
  for (std::size_t i = 0; i < ct->size(); ++i) {
    Bytes bad = *ct;
    // Bit i % 8 of byte i is flipped. The MAC covers IV and body, so flips in the IV, the body and
    // the MAC itself must all be caught before decryption.
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_TRUE(FailsWith(key.Decrypt(bad), ErrorDecryptMacMismatch)) << i;
  }
  // Truncated or extended input too.
  EXPECT_TRUE(FailsWith(key.Decrypt(ByteView(*ct).first(ct->size() - 1)), ErrorDecryptMacMismatch));
  Bytes longer = *ct;
  longer.push_back(0);
  EXPECT_TRUE(FailsWith(key.Decrypt(longer), ErrorDecryptMacMismatch));
  // Another HMAC key.
  EXPECT_TRUE(FailsWith(FixedKey(0xA5, 0x00).Decrypt(*ct), ErrorDecryptMacMismatch));
}

// The HMAC key is shared, so the MAC passes and the wrong AES key garbles the last block. Random
// bytes rarely end in valid PKCS#7 padding, so more than 30 of the 40 trials must fail in
// unpadding, and any that pass must not return the plaintext.
TEST(SymKeyDecrypt, WrongAesKeyFailsInUnpaddingOrYieldsGarbage) {
  const SymKey right = FixedKey(0x01, 0x02);
  int unpadFailures = 0;
  for (std::uint8_t b = 0; b < 40; ++b) {
    const SymKey wrong = FixedKey(static_cast<std::uint8_t>(0x80 + b), 0x02);
    auto ct = right.Encrypt(Pattern(21));
    ASSERT_TRUE(ct);
    auto r = wrong.Decrypt(*ct);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorUnpadInvalidPadLen) || r.error().Is(ErrorUnpadInvalidPad)) << r.error().Text();
      ++unpadFailures;
    } else {
      EXPECT_NE(*r, Pattern(21));
    }
  }
  EXPECT_GT(unpadFailures, 30);
}

// A key keeps its keyed contexts for later messages: each message must still
// get its own IV and a fresh MAC, in both directions, also after messages
// that failed half-way (whose contexts are dropped).
TEST(SymKeyContexts, EveryMessageIsSealedAfresh) {
  const SymKey key = FixedKey(0x11, 0x22);
  const SymKey copy = key;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : {0u, 1u, 16u, 100u, 1024u, 70000u}) {
      const Bytes plain = Pattern(n, static_cast<std::uint8_t>(n + round));
      // Among these lengths only 1 is odd, so only that length goes through the copy.
      const SymKey& k = n % 2 == 0 ? key : copy;
      auto ct = k.Encrypt(plain);
      ASSERT_TRUE(ct);
      Bytes padded = plain;
      padded.insert(padded.end(), 16 - n % 16, static_cast<std::uint8_t>(16 - n % 16));
      // Each ciphertext must equal a fresh reference seal under its own IV, so no CBC or MAC state
      // carries over from the message before.
      EXPECT_EQ(testing::Seal(key, ByteView(*ct).first(16), padded), *ct) << n;
      auto back = k.Decrypt(*ct);
      ASSERT_TRUE(back) << n << ": " << back.error().Text();
      EXPECT_EQ(*back, plain) << n;

      Bytes forged = *ct;
      // Flips one bit halfway along, which falls in the IV, the body or the MAC depending on
      // length.
      forged[forged.size() / 2] ^= 1;
      EXPECT_TRUE(FailsWith(key.Decrypt(forged), ErrorDecryptMacMismatch)) << n;
      // A valid MAC over bad padding: the decryption ran to its end and failed.
      Bytes badPad = testing::Seal(key, Pattern(16, 3), Pattern(32, 0));
      EXPECT_FALSE(copy.Decrypt(badPad)) << n;
    }
  }
}

// One key used by several threads at once (a shared session), directly and
// through copies.
TEST(SymKeyContexts, ConcurrentMessagesOnOneKey) {
  auto generated = Generate();
  ASSERT_TRUE(generated);
  const SymKey key = *generated;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each of the 6 threads makes its own copy and alternates between it and the shared key; plain
    // lengths i * 37 % 300 + t run from 0 to 304.
    threads.emplace_back([&, t] {
      const SymKey copy = key;
      for (int i = 0; i < 150; ++i) {
        const SymKey& k = (i + t) % 3 == 0 ? copy : key;
        const Bytes plain = Pattern(static_cast<std::size_t>(i * 37 % 300 + t), static_cast<std::uint8_t>(i));
        auto ct = k.Encrypt(plain);
        if (!ct) {
          // The counter is atomic because every thread updates it.
          ++failures;
          continue;
        }
        auto back = key.Decrypt(*ct);
        if (!back || *back != plain) ++failures;
        (*ct)[16] ^= 0x80;
        if (copy.Decrypt(*ct)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SymKeyKeySize, CheckedBeforeAnythingElse) {
  // A default key, a 31-byte encryption key and a 33-byte HMAC key must each fail on every entry
  // point before any other check.
  const SymKey cases[] = {
      SymKey(),
      SymKey(SecureBytes(31, 1), SecureBytes(32, 2)),
      SymKey(SecureBytes(32, 1), SecureBytes(33, 2)),
  };
  io::BytesReader source(Pattern(100));
  for (const SymKey& key : cases) {
    EXPECT_TRUE(FailsWith(key.Encrypt(Pattern(3)), ErrorInvalidKeySize));
    // Three bytes would otherwise fail the minimum-length check with ErrUnexpectedEOF.
    EXPECT_TRUE(FailsWith(key.Decrypt(Pattern(3)), ErrorInvalidKeySize));  // before the length check
    EXPECT_TRUE(FailsWith(key.EncryptReader(source), ErrorInvalidKeySize));
    EXPECT_TRUE(FailsWith(key.DecryptReader(source), ErrorInvalidKeySize));
    EXPECT_TRUE(FailsWith(key.DecryptReader(std::make_unique<io::BytesReader>(Bytes{})), ErrorInvalidKeySize));
  }
}

TEST(Pkcs7, PadAndUnpadRules) {
  // Five bytes padded to 8 get three 3s. Four bytes at block size 4 get a whole extra block of 4s.
  // Unpad returns the kept length, not the bytes.
  auto padded = Pkcs7Pad(Pattern(5), 8);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, (Bytes{1, 2, 3, 4, 5, 3, 3, 3}));
  auto full = Pkcs7Pad(Pattern(4), 4);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Bytes{1, 2, 3, 4, 4, 4, 4, 4}));
  EXPECT_EQ(*Pkcs7Unpad(*padded, 8), 5u);
  EXPECT_EQ(*Pkcs7Unpad(*full, 4), 4u);

  // Block-length and data-length errors carry the rejected number as decimal text; padding-byte
  // errors carry no details.
  struct Case {
    Result<std::size_t> got;
    const utils::MorvaError& want;
    const char* details;
  } cases[] = {
      {Pkcs7Unpad(*padded, 0), ErrorUnpadInvalidBlockLen, "0"},
      {Pkcs7Unpad(*padded, -3), ErrorUnpadInvalidBlockLen, "-3"},
      {Pkcs7Unpad({}, 16), ErrorUnpadInvalidDataLen, "0"},
      {Pkcs7Unpad(Pattern(17), 16), ErrorUnpadInvalidDataLen, "17"},
      {Pkcs7Unpad(Bytes{1, 2, 3, 0}, 4), ErrorUnpadInvalidPadLen, ""},
      {Pkcs7Unpad(Bytes{1, 2, 3, 5}, 4), ErrorUnpadInvalidPadLen, ""},
      {Pkcs7Unpad(Bytes{1, 2, 2, 3}, 4), ErrorUnpadInvalidPad, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FailsWith(c.got, c.want));
    EXPECT_EQ(c.got.error().AsMorva()->Details, c.details);
  }
  // Non-positive block sizes are refused, with the size echoed in the details.
  for (int bs : {0, -1}) {
    auto r = Pkcs7Pad(Pattern(3), bs);
    ASSERT_TRUE(FailsWith(r, ErrorPadInvalidBlockLen));
    EXPECT_EQ(r.error().AsMorva()->Details, std::to_string(bs));
  }
}

// The binary value is a little-endian int32 length of 64, subtype byte 0, then the 64 encoded
// bytes, giving 69.
TEST(SymKeyBSON, ValueFormRoundTrip) {
  const SymKey key = FixedKey(0x33, 0x44);
  auto value = key.MarshalBSONValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Type, BSON_TYPE_BINARY);
  ASSERT_EQ(value->Data.size(), 69u);
  EXPECT_EQ(SecureBytes(value->Data.begin(), value->Data.begin() + 5), (SecureBytes{64, 0, 0, 0, 0}));
  const SecureBytes enc = key.Encode();
  EXPECT_TRUE(std::equal(enc.begin(), enc.end(), value->Data.begin() + 5));

  SymKey back;
  ASSERT_TRUE(back.UnmarshalBSONValue(value->Type, value->Data));
  EXPECT_TRUE(back == key);

  // The old binary subtype (inner length) reads the same.
  SecureBytes old = {68, 0, 0, 0, 2, 64, 0, 0, 0};
  old.insert(old.end(), enc.begin(), enc.end());
  SymKey fromOld;
  ASSERT_TRUE(fromOld.UnmarshalBSONValue(BSON_TYPE_BINARY, old));
  EXPECT_TRUE(fromOld == key);
}

TEST(SymKeyBSON, BadValuesLeaveTheKeyUnchanged) {
  const SymKey original = FixedKey(0x01, 0x02);
  SecureBytes len63 = {63, 0, 0, 0, 0};
  len63.insert(len63.end(), 63, 7);
  // Claims 64 bytes but only two follow.
  SecureBytes lying = {64, 0, 0, 0, 0, 1, 2};
  struct Case {
    bson_type_t type;
    SecureBytes data;
    // nullptr means only failure and the unchanged key are checked, not which error.
    const utils::MorvaError* code;
  } cases[] = {
      {BSON_TYPE_UTF8, {5, 0, 0, 0, 'a', 'b', 'c', 'd', 0}, nullptr},
      {BSON_TYPE_BINARY, len63, &ErrorDecodeInvalidLength},
      {BSON_TYPE_BINARY, lying, nullptr},
      {BSON_TYPE_BINARY, {1, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SymKey key = original;
    auto st = key.UnmarshalBSONValue(c.type, c.data);
    ASSERT_FALSE(st);
    if (c.code != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.code)) << st.error().Text();
    }
    EXPECT_TRUE(key == original);
  }
}

TEST(SymKeyBSON, InsideADocument) {
  const SymKey key = FixedKey(0x55, 0x66);
  bson_t* doc = bson_new();
  // AppendToBSON writes a subtype-0 binary field holding exactly the 64 encoded bytes.
  ASSERT_TRUE(key.AppendToBSON(doc, "key"));
  BSON_APPEND_UTF8(doc, "text", "x");
  bson_append_binary(doc, "short", -1, BSON_SUBTYPE_BINARY, Pattern(63).data(), 63);

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "key"));
  bson_subtype_t subtype;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
  ASSERT_EQ(len, 64u);
  EXPECT_EQ(std::memcmp(data, key.Encode().data(), 64), 0);

  auto read = ReadFromBSON(doc, "key");
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == key);
  SymKey viaIter;
  // it still points at "key" after bson_iter_binary, so the iterator overload reads the same
  // field.
  ASSERT_TRUE(viaIter.UnmarshalBSONValue(it));
  EXPECT_TRUE(viaIter == key);

  // Missing fields and non-binary fields fail; a 63-byte binary fails on decode length.
  EXPECT_FALSE(ReadFromBSON(doc, "missing"));
  EXPECT_FALSE(ReadFromBSON(doc, "text"));
  EXPECT_TRUE(FailsWith(ReadFromBSON(doc, "short"), ErrorDecodeInvalidLength));
  bson_destroy(doc);
}

}  // namespace
}  // namespace morva::symmetric_key
