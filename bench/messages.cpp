// Messages sealed and opened through the C exports against their limit, for
// 100 B, 1 KiB, 64 KiB, 1 MiB and 16 MiB.
//
// The limit is what the envelope itself needs: raw AES-256-CBC and
// HMAC-SHA256 with contexts keyed once, a random IV per message, one base64
// pass over the ciphertext (in cache-sized slices) and the one malloc'ed
// output that the C caller receives and frees (the envelope text when
// sealing, the clear text when opening; the C text is measured with strlen
// as any C text is).
//
// Each side of each measurement runs in a fresh process (this program run
// again with "--side"), so that neither inherits the other's allocator state;
// the two sides alternate, rep after rep, and the ratios are printed as
// min / median over the reps.
//
//   ninja -C build bench_messages && ./build/bench/bench_messages [reps]
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "morva.h"
#include "offline_sdk.hpp"
#include "spawn.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

using namespace morva;

namespace {

constexpr const char* kSessionId = "5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f";
constexpr std::string_view kPrefix = "{\"data\":\"";
constexpr std::string_view kMiddle = "\",\"sessionId\":\"";
constexpr std::string_view kEnd = "\"}";
// Slices of whole cipher blocks and whole base64 groups.
constexpr std::size_t kSlice = 48 * 341;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_messages: %s\n", what.c_str());
  std::exit(1);
}

// Printable text: a C message is a NUL-terminated string.
std::string Clear(std::size_t size) {
  std::string clear(size, 'a');
  std::vector<unsigned char> rnd(size);
  if (size != 0 && RAND_bytes(rnd.data(), static_cast<int>(size)) != 1) Die("RAND_bytes");
  for (std::size_t i = 0; i < size; ++i) clear[i] = static_cast<char>('!' + rnd[i] % 90);
  return clear;
}

// ------------------------------------------------------------------ limit

class Limit {
 public:
  explicit Limit(const symmetric_key::SymKey& key) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc_, EVP_aes_256_cbc(), nullptr, key.EncryptionKey().data(), nullptr);
    EVP_DecryptInit_ex(dec_, EVP_aes_256_cbc(), nullptr, key.EncryptionKey().data(), nullptr);
    EVP_CIPHER_CTX_set_padding(enc_, 0);
    EVP_CIPHER_CTX_set_padding(dec_, 0);
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hmac_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(hmac_, key.HmacKey().data(), key.HmacKey().size(), params);
  }
  ~Limit() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(hmac_);
    EVP_MAC_free(mac_);
  }

  // The envelope of `clear`, malloc'ed.
  char* Seal(const char* clear) {
    const std::size_t n = std::strlen(clear);
    const std::size_t ct = symmetric_key::CiphertextSize(n);
    const std::size_t data = utils::Base64EncodedSize(ct);
    const std::size_t total = kPrefix.size() + data + kMiddle.size() + 36 + kEnd.size();
    char* out = static_cast<char*>(std::malloc(total + 1));
    char* w = std::copy(kPrefix.begin(), kPrefix.end(), out);
    std::uint8_t* iv = buf_;
    RAND_bytes(iv, 16);
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
    EVP_MAC_init(hmac_, nullptr, 0, nullptr);
    EVP_MAC_update(hmac_, iv, 16);
    // buf_ holds the 16-byte IV first, so each slice is IV-shifted: kept
    // whole-group aligned by carrying the 0..2 bytes not yet encoded.
    std::size_t have = 16;
    const std::size_t whole = n / 16 * 16;
    auto flush = [&](bool last) {
      const std::size_t enc = last ? have : have / 3 * 3;
      utils::Base64EncodeInto(ByteView(buf_, enc), w);
      w += utils::Base64EncodedSize(enc);
      std::memmove(buf_, buf_ + enc, have - enc);
      have -= enc;
    };
    int len = 0;
    for (std::size_t pos = 0; pos < whole;) {
      const std::size_t k = std::min(kSlice - 16, whole - pos) / 16 * 16;
      EVP_EncryptUpdate(enc_, buf_ + have, &len, reinterpret_cast<const std::uint8_t*>(clear) + pos,
                        static_cast<int>(k));
      EVP_MAC_update(hmac_, buf_ + have, k);
      have += k;
      pos += k;
      flush(false);
    }
    std::uint8_t last[16];
    const std::size_t rest = n - whole;
    std::memcpy(last, clear + whole, rest);
    std::memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
    EVP_EncryptUpdate(enc_, buf_ + have, &len, last, 16);
    EVP_MAC_update(hmac_, buf_ + have, 16);
    std::size_t macLen = 0;
    EVP_MAC_final(hmac_, buf_ + have + 16, &macLen, 32);
    have += 48;
    flush(true);
    w = std::copy(kMiddle.begin(), kMiddle.end(), w);
    w = std::copy(kSessionId, kSessionId + 36, w);
    w = std::copy(kEnd.begin(), kEnd.end(), w);
    *w = '\0';
    return out;
  }

  // The clear text of an envelope `text`, malloc'ed (the layout is known).
  char* Open(const char* text) {
    const std::size_t len = std::strlen(text);
    const std::string_view data(text + kPrefix.size(), len - kPrefix.size() - kMiddle.size() - 36 - kEnd.size());
    const std::size_t pads = data.ends_with("==") ? 2 : data.ends_with('=') ? 1 : 0;
    const std::size_t ct = data.size() / 4 * 3 - pads;
    const std::size_t body = ct - 48;
    auto* out = static_cast<std::uint8_t*>(std::malloc(body + 1));
    // Decoded slices: the IV and MAC are cut from the first and last.
    std::uint8_t tag[32];
    std::size_t got = 0;       // ciphertext bytes decoded so far
    std::size_t written = 0;   // plaintext bytes
    std::size_t carry = 0;     // decoded bytes in buf_ not yet used
    int outLen = 0;
    bool started = false;
    for (std::size_t c = 0; c < data.size();) {
      const std::size_t chars = std::min(kSlice / 3 * 4, data.size() - c);
      const bool lastSlice = c + chars == data.size();
      const std::size_t full = lastSlice && pads > 0 ? chars - 4 : chars;
      utils::Base64DecodeGroupsInto(data.substr(c, full), buf_ + carry);
      std::size_t have = carry + full / 4 * 3;
      if (lastSlice && pads > 0) {
        char group[4] = {data[c + full], data[c + full + 1], pads == 2 ? 'A' : data[c + full + 2], 'A'};
        std::uint8_t b[3];
        utils::Base64DecodeGroupsInto(std::string_view(group, 4), b);
        std::memcpy(buf_ + have, b, 3 - pads);
        have += 3 - pads;
      }
      got += have - carry;
      c += chars;
      std::size_t from = 0;
      if (!started) {
        EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, buf_);
        EVP_MAC_init(hmac_, nullptr, 0, nullptr);
        EVP_MAC_update(hmac_, buf_, 16);
        from = 16;
        started = true;
      }
      // Body bytes here: whole blocks, not the MAC.
      const std::size_t macStart = ct - 32;
      const std::size_t sliceStart = got - have;  // ciphertext offset of buf_[0]
      std::size_t bodyEnd = std::min(got, macStart) - sliceStart;
      bodyEnd = from + (bodyEnd - from) / 16 * 16;
      EVP_MAC_update(hmac_, buf_ + from, bodyEnd - from);
      EVP_DecryptUpdate(dec_, out + written, &outLen, buf_ + from, static_cast<int>(bodyEnd - from));
      written += bodyEnd - from;
      carry = have - bodyEnd;
      std::memmove(buf_, buf_ + bodyEnd, carry);
    }
    std::memcpy(tag, buf_, 32);
    std::uint8_t expected[32];
    std::size_t macLen = 0;
    EVP_MAC_final(hmac_, expected, &macLen, 32);
    if (CRYPTO_memcmp(expected, tag, 32) != 0) Die("limit: MAC");
    const std::size_t plain = body - out[body - 1];
    out[plain] = 0;
    return reinterpret_cast<char*>(out);
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  EVP_MAC* mac_;
  EVP_MAC_CTX* hmac_;
  std::uint8_t buf_[kSlice + 64];
};

// ------------------------------------------------------------- one side

MorvaSdk* OpenOffline() {
  MorvaSdk* sdk = ::bench::OpenOfflineSdk();
  if (sdk == nullptr) Die("initialize");
  return sdk;
}

int Iterations(std::size_t size) {
  return static_cast<int>(std::max<std::size_t>(8, (96u << 20) / std::max<std::size_t>(size, 1024)));
}

// Seconds per operation of one side ("limit" or "c", "seal" or "open").
double RunSide(const std::string& side, const std::string& op, std::size_t size) {
  auto key = symmetric_key::Generate();
  if (!key) Die("key");
  const std::string clear = Clear(size);
  Limit limit(*key);
  MorvaSdk* sdk = nullptr;
  MorvaEncryptionSession* session = nullptr;
  MorvaError* err = nullptr;
  if (side == "c") {
    sdk = OpenOffline();
    auto text = sdk::SerializeSession({kSessionId, *key, {}});
    if (!text) Die("serialize");
    if (MorvaSdk_DeserializeEncryptionSession(sdk, text->c_str(), &session, &err) != 0) Die("deserialize");
  }
  auto seal = [&](const char* in) {
    if (session == nullptr) return limit.Seal(in);
    char* out = nullptr;
    if (MorvaEncryptionSession_EncryptMessage(session, in, &out, &err) != 0) Die("seal");
    return out;
  };
  auto open = [&](const char* in) {
    if (session == nullptr) return limit.Open(in);
    char* out = nullptr;
    if (MorvaEncryptionSession_DecryptMessage(session, in, &out, &err) != 0) Die("open");
    return out;
  };
  // Both sides must agree on the bytes: each opens what the other sealed.
  char* sealed = seal(clear.c_str());
  {
    char* mine = limit.Open(sealed);
    if (clear != mine) Die("sealed text does not open to the clear text");
    std::free(mine);
    char* theirs = limit.Seal(clear.c_str());
    char* back = open(theirs);
    if (clear != back) Die("limit's envelope does not open");
    std::free(theirs);
    std::free(back);
  }
  const int iters = Iterations(size);
  auto run = [&] {
    for (int i = 0; i < iters; ++i) std::free(op == "seal" ? seal(clear.c_str()) : open(sealed));
  };
  run();  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / iters;
  std::free(sealed);
  if (session != nullptr) MorvaEncryptionSession_Free(session);
  if (sdk != nullptr) MorvaSdk_Close(sdk, &err);
  return s;
}

double RunSideProcess(const char* self, const std::string& side, const std::string& op, std::size_t size) {
  const morva::bench::Run run = morva::bench::Spawn({self, "--side", side, op, std::to_string(size)});
  double s = 0;
  if (std::sscanf(run.output.c_str(), "%lf", &s) != 1) Die("no figure from the side " + side + " " + op);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--side") {
    std::printf("%.9f\n", RunSide(argv[2], argv[3], static_cast<std::size_t>(std::atoll(argv[4]))));
    return 0;
  }
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::printf("== messages through the C exports against the limit (%d reps, a fresh process per side)\n", reps);
  std::printf("%10s %5s %12s %12s %12s %12s\n", "size", "op", "limit MB/s", "C MB/s", "ratio min", "ratio median");
  for (std::size_t size : {std::size_t{100}, std::size_t{1024}, std::size_t{64} << 10, std::size_t{1} << 20,
                           std::size_t{16} << 20}) {
    for (const char* op : {"seal", "open"}) {
      std::vector<double> limit, c, ratio;
      for (int r = 0; r < reps; ++r) {
        limit.push_back(RunSideProcess(argv[0], "limit", op, size));
        c.push_back(RunSideProcess(argv[0], "c", op, size));
        ratio.push_back(limit.back() / c.back());
      }
      const double mb = static_cast<double>(size) / 1e6;
      std::printf("%10zu %5s %12.1f %12.1f %12.2f %12.2f\n", size, op, mb / Median(limit), mb / Median(c),
                  *std::min_element(ratio.begin(), ratio.end()), Median(ratio));
      std::fflush(stdout);
    }
  }
  return 0;
}
