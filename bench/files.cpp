// Encrypted files through the streaming path against their limits, in the
// same run and on the same bytes:
//   - raw AES-256-CBC encryption (the limit of streamed encryption, whose MAC
//     runs beside it in another thread),
//   - raw HMAC-SHA256 (the limit of streamed decryption, whose CBC decryption
//     runs beside it),
//   - the `age` command encrypting and decrypting the same file.
// Prints MB/s, the peak resident memory of each phase and the ratios.
//
//   bench_files [size-in-MiB ...]      (default: 1024 4096; files under /tmp)
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace {

using namespace morva;
namespace edf = morva::encrypt_decrypt_file;

constexpr const char* kSession = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::size_t kBuf = 1 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_files: %s\n", what.c_str());
  std::exit(1);
}

// Resets the peak resident size of the process (Linux: clear_refs 5).
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double PeakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
};

Measure Time(const std::function<void()>& f) {
  ResetPeak();
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), PeakMiB()};
}

double MBps(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

void MakeFile(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("create " + path);
  std::vector<std::uint8_t> buf(kBuf);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size;) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    done += n;
  }
  ::close(fd);
}

// Copies a stream to the descriptor; returns the bytes copied.
std::uint64_t Drain(io::Reader& r, int fd) {
  std::vector<std::uint8_t> buf(kBuf);
  std::uint64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) Die("stream: " + n.error().Text());
    if (*n == 0) return total;
    if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) Die("write");
    total += *n;
  }
}

// Raw limits over the same bytes as the files, read from the page cache in
// the same 1 MiB pieces.
double RawAes(const std::string& path, const symmetric_key::SymKey& key, std::uint64_t size) {
  std::vector<std::uint8_t> in(kBuf), out(kBuf + 16);
  std::uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto m = Time([&] {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.EncryptionKey().data(), iv);
    int fd = ::open(path.c_str(), O_RDONLY);
    for (;;) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      int outLen = 0;
      EVP_EncryptUpdate(ctx, out.data(), &outLen, in.data(), static_cast<int>(n));
    }
    ::close(fd);
  });
  EVP_CIPHER_CTX_free(ctx);
  return MBps(size, m.seconds);
}

double RawHmac(const std::string& path, const symmetric_key::SymKey& key, std::uint64_t size) {
  std::vector<std::uint8_t> in(kBuf);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  auto m = Time([&] {
    EVP_MAC_init(ctx, key.HmacKey().data(), key.HmacKey().size(), params);
    int fd = ::open(path.c_str(), O_RDONLY);
    for (;;) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      EVP_MAC_update(ctx, in.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::uint8_t tag[32];
    std::size_t len = 0;
    EVP_MAC_final(ctx, tag, &len, sizeof(tag));
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return MBps(size, m.seconds);
}

// How much of two cores the machine gives now: AES-256-CBC and HMAC-SHA256
// alone and then at the same time in two threads, over a buffer in cache.
// When the two slow down together (a shared or overcommitted host), no
// two-thread pipeline can reach the single-thread limits above.
void MachineCheck(const symmetric_key::SymKey& key) {
  constexpr std::size_t kTotal = std::size_t{512} << 20;
  std::vector<std::uint8_t> a(256 * 1024, 1), b(256 * 1024, 2), out(a.size() + 32);
  auto aes = [&] {
    std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.EncryptionKey().data(), iv);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t d = 0; d < kTotal; d += a.size()) {
      int outLen = 0;
      EVP_EncryptUpdate(ctx, out.data(), &outLen, a.data(), static_cast<int>(a.size()));
    }
    EVP_CIPHER_CTX_free(ctx);
    return MBps(kTotal, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto hmac = [&] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.HmacKey().data(), key.HmacKey().size(), params);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t d = 0; d < kTotal; d += b.size()) EVP_MAC_update(ctx, b.data(), b.size());
    const double r = MBps(kTotal, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return r;
  };
  const double aesAlone = aes();
  const double hmacAlone = hmac();
  double aesTogether = 0;
  std::thread t([&] { aesTogether = aes(); });
  const double hmacTogether = hmac();
  t.join();
  fmt::print("machine check (in cache): alone AES {:.0f} / HMAC {:.0f} MB/s; at once in two threads AES {:.0f} ({:.2f}) / "
             "HMAC {:.0f} ({:.2f})\n",
             aesAlone, hmacAlone, aesTogether, aesTogether / aesAlone, hmacTogether, hmacTogether / hmacAlone);
}

double RunCommand(const std::string& cmd) {
  auto m = Time([&] {
    if (std::system(cmd.c_str()) != 0) Die("command failed: " + cmd);
  });
  return m.seconds;
}

void Run(const std::string& dir, std::uint64_t mib, const symmetric_key::SymKey& key, bool withAge) {
  const std::uint64_t size = mib << 20;
  const std::string clear = dir + "/clear.bin";
  MakeFile(clear, size);
  fmt::print("\n== {} MiB file\n", mib);

  const double aes = RawAes(clear, key, size);
  const double hmac = RawHmac(clear, key, size);
  fmt::print("raw AES-256-CBC encrypt        {:8.0f} MB/s\n", aes);
  fmt::print("raw HMAC-SHA256                {:8.0f} MB/s\n", hmac);

  // The limit of the "-> file" rows: a plain copy of the file beside it.
  auto copy = Time([&] {
    auto input = edf::detail::FdReader::Open(clear);
    if (!input) Die(input.error().Text());
    int fd = ::open((dir + "/copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Drain(*input, fd);
    ::close(fd);
  });
  std::filesystem::remove(dir + "/copy.bin");
  fmt::print("raw file copy                  {:8.0f} MB/s\n", MBps(size, copy.seconds));
  const double copyMBps = MBps(size, copy.seconds);

  int devnull = ::open("/dev/null", O_WRONLY);
  // Encryption to /dev/null through EncryptReader.
  auto encNull = Time([&] {
    auto input = edf::detail::FdReader::Open(clear);
    if (!input) Die(input.error().Text());
    auto stream = edf::EncryptReader(std::make_unique<edf::detail::FdReader>(std::move(*input)),
                                     static_cast<std::int64_t>(size), "clear.bin", kSession, &key);
    if (!stream) Die(stream.error().Text());
    Drain(**stream, devnull);
  });
  // Encryption to a file beside the source.
  std::string encrypted;
  auto encFile = Time([&] {
    auto out = edf::EncryptFileFromPath(clear, kSession, &key);
    if (!out) Die(out.error().Text());
    encrypted = *out;
  });
  // Decryption to /dev/null through DecryptReader.
  auto decNull = Time([&] {
    auto input = edf::detail::FdReader::Open(encrypted);
    if (!input) Die(input.error().Text());
    auto stream = edf::DecryptReader(std::make_unique<edf::detail::FdReader>(std::move(*input)), kSession, &key);
    if (!stream) Die(stream.error().Text());
    if (Drain(*stream, devnull) != size) Die("short decryption");
  });
  // Decryption to a file (the clear file is still there: a numbered name).
  std::string decrypted;
  auto decFile = Time([&] {
    auto out = edf::DecryptFileFromPath(encrypted, kSession, &key);
    if (!out) Die(out.error().Text());
    decrypted = *out;
  });
  ::close(devnull);
  std::filesystem::remove(decrypted);

  auto row = [&](const char* what, const Measure& m, double limit, const char* limitName) {
    fmt::print("{:<30} {:8.0f} MB/s  peak RSS {:6.1f} MiB  {:.2f} of {}\n", what, MBps(size, m.seconds), m.peakMiB,
               MBps(size, m.seconds) / limit, limitName);
  };
  row("ours encrypt -> /dev/null", encNull, aes, "raw AES");
  row("ours encrypt -> file", encFile, std::min(aes, copyMBps), "min(raw AES, copy)");
  row("ours decrypt -> /dev/null", decNull, hmac, "raw HMAC");
  row("ours decrypt -> file", decFile, std::min(hmac, copyMBps), "min(raw HMAC, copy)");

  if (withAge) {
    const std::string keyFile = dir + "/age.key";
    const std::string ageOut = dir + "/clear.bin.age";
    if (!std::filesystem::exists(keyFile)) RunCommand("age-keygen -o " + keyFile + " 2>/dev/null");
    const std::string recipient = "$(age-keygen -y " + keyFile + ")";
    const double ageEncNull = RunCommand("age -r " + recipient + " -o /dev/null " + clear);
    RunCommand("age -r " + recipient + " -o " + ageOut + " " + clear);
    const double ageDecNull = RunCommand("age -d -i " + keyFile + " -o /dev/null " + ageOut);
    std::filesystem::remove(ageOut);
    fmt::print("age encrypt -> /dev/null       {:8.0f} MB/s  ours/age {:.2f}\n", MBps(size, ageEncNull),
               MBps(size, encNull.seconds) / MBps(size, ageEncNull));
    fmt::print("age decrypt -> /dev/null       {:8.0f} MB/s  ours/age {:.2f}\n", MBps(size, ageDecNull),
               MBps(size, decNull.seconds) / MBps(size, ageDecNull));
  }
  std::filesystem::remove(encrypted);
  std::filesystem::remove(clear);
}

}  // namespace

int main(int argc, char** argv) {
  morva::EnsureStarted();
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1024, 4096};
  const bool haveAge = std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1") == 0;
  if (!haveAge) fmt::print("age not found: its rows are skipped\n");

  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  auto key = symmetric_key::Generate();
  if (!key) Die(key.error().Text());
  MachineCheck(*key);
  for (std::uint64_t mib : sizes) Run(dir, mib, *key, haveAge && mib <= 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
