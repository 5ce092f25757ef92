// Encrypted files through the streaming path against their limits and
// against `age`, on the same bytes in the same run.
//
// Every phase runs as a process of its own (this program started again with
// "--child"), the `age` phases as `age` processes: both sides pay the same
// process start, and each phase's peak resident memory is the child's
// (wait4). The phases of one repetition run in turn, the limits interleaved
// with the phases they bound, and the repetitions follow each other (at least
// 3); each figure is given as min / median / max, the ratios from the
// medians of this run.
//   - limits: raw AES-256-CBC encryption of the file (the limit of streamed
//     encryption, whose MAC runs beside it in another thread), raw
//     HMAC-SHA256 of the file (the limit of streamed decryption, whose CBC
//     runs beside it), and a plain copy of the file (the limit of the
//     "-> file" rows);
//   - ours: encryption and decryption to /dev/null and to a file;
//   - age: the same four, with an X25519 recipient. Its format (ChaCha20-
//     Poly1305) is faster than AES-256-CBC here: our format cannot reach it,
//     so the target is the raw AES limit and the age ratio is given beside it.
// Sources are read from the page cache (each file was just written) and
// outputs are written without fsync. Decrypted files (ours and age's) are
// compared byte for byte with the source; decryption to /dev/null checks the
// byte count.
//
//   bench_files [repetitions, default 3] [size-in-MiB ...]   (default 256 1024; files under $TMPDIR)
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"
#include "spawn.hpp"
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

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kBuf), bb(kBuf);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

// ------------------------------------------------------------ child phases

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

// Reads `path` in 1 MiB chunks, handing each to `f`.
template <class F>
void ReadChunks(const std::string& path, F&& f) {
  std::vector<std::uint8_t> in(kBuf);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path);
  for (;;) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) Die("read " + path);
    if (n == 0) break;
    f(in.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// One phase, in this process: prints a line for the parent (a path or a count).
int Child(const std::string& phase, const std::string& keyPath, const std::string& in, const std::string& out) {
  morva::EnsureStarted();
  std::ifstream kf(keyPath, std::ios::binary);
  Bytes encoded((std::istreambuf_iterator<char>(kf)), std::istreambuf_iterator<char>());
  auto key = symmetric_key::Decode(encoded);
  if (!key) Die("key: " + key.error().Text());

  if (phase == "copy") {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ReadChunks(in, [&](const std::uint8_t* p, std::size_t n) {
      if (::write(fd, p, n) != static_cast<ssize_t>(n)) Die("write");
    });
    ::close(fd);
  } else if (phase == "raw-aes") {
    std::vector<std::uint8_t> buf(kBuf + 16);
    std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key->EncryptionKey().data(), iv);
    ReadChunks(in, [&](const std::uint8_t* p, std::size_t n) {
      int len = 0;
      EVP_EncryptUpdate(ctx, buf.data(), &len, p, static_cast<int>(n));
    });
    EVP_CIPHER_CTX_free(ctx);
  } else if (phase == "raw-hmac") {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key->HmacKey().data(), key->HmacKey().size(), params);
    ReadChunks(in, [&](const std::uint8_t* p, std::size_t n) { EVP_MAC_update(ctx, p, n); });
    std::uint8_t tag[32];
    std::size_t len = 0;
    EVP_MAC_final(ctx, tag, &len, sizeof tag);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  } else if (phase == "encrypt-null") {
    auto input = edf::detail::FdReader::Open(in);
    if (!input) Die(input.error().Text());
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(in));
    auto stream = edf::EncryptReader(std::make_unique<edf::detail::FdReader>(std::move(*input)), size, "clear.bin",
                                     kSession, &*key);
    if (!stream) Die(stream.error().Text());
    // As EncryptFileFromPath does: each ciphertext chunk is written as it comes.
    int fd = ::open("/dev/null", O_WRONLY);
    auto st = (*stream)->WriteTo([fd](ByteView d) -> Status {
      if (::write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) Die("write");
      return Ok();
    });
    if (!st) Die(st.error().Text());
    ::close(fd);
  } else if (phase == "encrypt-file") {
    auto path = edf::EncryptFileFromPath(in, kSession, &*key);
    if (!path) Die(path.error().Text());
    std::printf("%s\n", path->c_str());
  } else if (phase == "decrypt-null") {
    auto input = edf::detail::FdReader::Open(in);
    if (!input) Die(input.error().Text());
    auto stream = edf::DecryptReader(std::make_unique<edf::detail::FdReader>(std::move(*input)), kSession, &*key);
    if (!stream) Die(stream.error().Text());
    int fd = ::open("/dev/null", O_WRONLY);
    std::printf("%llu\n", static_cast<unsigned long long>(Drain(*stream, fd)));
    ::close(fd);
  } else if (phase == "decrypt-file") {
    auto path = edf::DecryptFileFromPath(in, kSession, &*key);
    if (!path) Die(path.error().Text());
    std::printf("%s\n", path->c_str());
  } else {
    Die("unknown phase " + phase);
  }
  return 0;
}

// ------------------------------------------------------------ the parent

using morva::bench::Run;
using morva::bench::Spawn;

struct Series {
  std::vector<double> mbps;
  double peakMiB = 0;
  void Add(std::uint64_t size, const Run& r) {
    mbps.push_back(MBps(size, r.seconds));
    peakMiB = std::max(peakMiB, r.peakMiB);
  }
  double Median() const {
    std::vector<double> v = mbps;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double Min() const { return *std::min_element(mbps.begin(), mbps.end()); }
  double Max() const { return *std::max_element(mbps.begin(), mbps.end()); }
};

// How much of two cores the machine gives now: AES-256-CBC and HMAC-SHA256
// alone and then at the same time in two threads, over a buffer in cache.
// When the two slow down together (a shared or overcommitted host), no
// two-thread pipeline can reach the single-thread limits.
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
  fmt::print(
      "machine check (in cache): alone AES {:.0f} / HMAC {:.0f} MB/s; at once in two threads AES {:.0f} ({:.2f}) / "
      "HMAC {:.0f} ({:.2f})\n",
      aesAlone, hmacAlone, aesTogether, aesTogether / aesAlone, hmacTogether, hmacTogether / hmacAlone);
}

void RunSize(const std::string& self, const std::string& dir, const std::string& keyPath, std::uint64_t mib, int reps,
             const std::string& ageRecipient, const std::string& ageKey) {
  const std::uint64_t size = mib << 20;
  const std::string clear = dir + "/clear.bin";
  MakeFile(clear, size);
  fmt::print("\n== {} MiB file, {} repetitions\n", mib, reps);
  const bool withAge = !ageRecipient.empty();
  std::map<std::string, Series> s;
  auto child = [&](const std::string& phase, const std::string& in, const std::string& out = "") {
    return Spawn({self, "--child", phase, keyPath, in, out});
  };

  for (int rep = 0; rep < reps; ++rep) {
    // Limits first, then the phases they bound.
    s["copy"].Add(size, child("copy", clear, dir + "/copy.bin"));
    std::filesystem::remove(dir + "/copy.bin");
    s["raw AES"].Add(size, child("raw-aes", clear));
    s["ours encrypt -> /dev/null"].Add(size, child("encrypt-null", clear));
    Run enc = child("encrypt-file", clear);
    s["ours encrypt -> file"].Add(size, enc);
    const std::string encrypted = enc.output;
    s["raw HMAC"].Add(size, child("raw-hmac", clear));
    Run decNull = child("decrypt-null", encrypted);
    if (decNull.output != std::to_string(size)) Die("ours: decrypted " + decNull.output + " bytes");
    s["ours decrypt -> /dev/null"].Add(size, decNull);
    Run dec = child("decrypt-file", encrypted);
    if (!SameBytes(dec.output, clear)) Die("ours: the decrypted file differs from the source");
    s["ours decrypt -> file"].Add(size, dec);
    std::filesystem::remove(dec.output);
    std::filesystem::remove(encrypted);

    if (withAge) {
      const std::string ageOut = dir + "/clear.bin.age", ageBack = dir + "/clear.back";
      s["age encrypt -> /dev/null"].Add(size, Spawn({"age", "-r", ageRecipient, "-o", "/dev/null", clear}));
      s["age encrypt -> file"].Add(size, Spawn({"age", "-r", ageRecipient, "-o", ageOut, clear}));
      s["age decrypt -> /dev/null"].Add(size, Spawn({"age", "-d", "-i", ageKey, "-o", "/dev/null", ageOut}));
      s["age decrypt -> file"].Add(size, Spawn({"age", "-d", "-i", ageKey, "-o", ageBack, ageOut}));
      if (!SameBytes(ageBack, clear)) Die("age: the decrypted file differs from the source");
      std::filesystem::remove(ageBack);
      std::filesystem::remove(ageOut);
    }
  }
  std::filesystem::remove(clear);

  fmt::print("{:<28} {:>24} {:>10}\n", "phase (MB/s)", "min / median / max", "peak RSS");
  auto line = [&](const std::string& name, const std::string& note) {
    const Series& x = s.at(name);
    fmt::print("{:<28} {:>7.0f} / {:>6.0f} / {:>6.0f} {:>7.1f} MiB  {}\n", name, x.Min(), x.Median(), x.Max(),
               x.peakMiB, note);
  };
  auto ratio = [&](const std::string& a, const std::string& b) { return s.at(a).Median() / s.at(b).Median(); };
  line("raw AES", "limit of encryption");
  line("raw HMAC", "limit of decryption");
  line("copy", "limit of the -> file rows");
  line("ours encrypt -> /dev/null", fmt::format("{:.2f} of raw AES", ratio("ours encrypt -> /dev/null", "raw AES")));
  line("ours encrypt -> file",
       fmt::format("{:.2f} of min(raw AES, copy)",
                   s.at("ours encrypt -> file").Median() /
                       std::min(s.at("raw AES").Median(), s.at("copy").Median())));
  line("ours decrypt -> /dev/null", fmt::format("{:.2f} of raw HMAC", ratio("ours decrypt -> /dev/null", "raw HMAC")));
  line("ours decrypt -> file",
       fmt::format("{:.2f} of min(raw HMAC, copy)",
                   s.at("ours decrypt -> file").Median() /
                       std::min(s.at("raw HMAC").Median(), s.at("copy").Median())));
  if (withAge) {
    for (const char* what : {"encrypt -> /dev/null", "encrypt -> file", "decrypt -> /dev/null", "decrypt -> file"}) {
      const std::string age = std::string("age ") + what, ours = std::string("ours ") + what;
      line(age, fmt::format("ours / age {:.2f}", ratio(ours, age)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4], argv[5]);

  morva::EnsureStarted();
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
  std::vector<std::uint64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {256, 1024};

  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  auto key = symmetric_key::Generate();
  if (!key) Die(key.error().Text());
  const std::string keyPath = dir + "/sym.key";
  {
    int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const SecureBytes encoded = key->Encode();
    if (fd < 0 || ::write(fd, encoded.data(), encoded.size()) != static_cast<ssize_t>(encoded.size()))
      Die("key file");
    ::close(fd);
  }

  std::string ageRecipient, ageKey;
  if (std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1") == 0) {
    ageKey = dir + "/age.key";
    Spawn({"age-keygen", "-o", ageKey}, /*quiet=*/true);
    ageRecipient = Spawn({"age-keygen", "-y", ageKey}).output;
  } else {
    fmt::print("age not found (scripts/install-deps.sh installs it): its rows are skipped\n");
  }

  fmt::print(
      "streamed file encryption (ours and age as processes of their own; wall time, peak RSS of each process)\n"
      "sources are read from the page cache; outputs are written without fsync\n");
  MachineCheck(*key);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (std::uint64_t mib : sizes) RunSize(self, dir, keyPath, mib, reps, ageRecipient, ageKey);
  std::filesystem::remove_all(dir);
  return 0;
}
