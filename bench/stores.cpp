// The file database's store writes and reads against their limit: the
// session-key cache store with 100 to 50,000 entries.
//
//   ninja -C build bench_stores && ./build/bench/bench_stores [directory] [runs]
//
// write:  FileStorage::writeEncryptionSessions (JSON text of the whole store,
//         encryption, temporary file, fsync, rename, fsync of the directory)
//         against its limit: encrypting the same JSON text and writing it the
//         same way (writeEncryptedFile: the same file steps and fsyncs).
// open:   a new FileStorage on the directory, initialize, read the cache
//         store, close; against reading the store file and decrypting it.
// Each row is the median of the runs (ours and the limit alternate). The
// entries are real: fresh random keys, UUID session ids, retrieval details
// of every flow. "per entry" gives the time per entry relative to the
// 1,000-entry store (1.0 = linear; below 1 while the fixed cost of the fsyncs
// dominates), "added us" the time per entry beyond the limit (flat = linear).
// The directory (default: the current one) should be on a real disk for the
// fsyncs to mean anything.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "sdk/storage/models_json.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

using namespace morva;
using namespace morva::sdk;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_stores: %s failed\n", what);
  std::exit(1);
}

template <class R>
R Check(R r, const char* what) {
  if (!r) Die(what);
  return r;
}

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string RandomUUID() {
  Bytes b = Check(utils::GenerateRandomBytes(16), "random bytes").value();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

void Fill(encryptionSessionCache& cache, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto key = Check(symmetric_key::Generate(), "key generation");
    EncryptionSessionRetrievalDetails d;
    d.Flow = static_cast<EncryptionSessionRetrievalFlow>(i % 4);
    if (d.Flow == 2) d.GroupId = RandomUUID();
    if (d.Flow == 3) d.ProxySessionId = RandomUUID();
    cache.Set(RandomUUID(), *key, d);
  }
}

struct Row {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  double write = 0, writeLimit = 0, open = 0, openLimit = 0;
};

Row Measure(const std::string& root, std::size_t n, int runs) {
  Row row;
  row.entries = n;
  const std::string dir = root + "/bench_stores_" + std::to_string(n);
  std::filesystem::remove_all(dir);
  const Bytes rawKey = Check(utils::GenerateRandomBytes(64), "random bytes").value();
  auto key = Check(symmetric_key::Decode(rawKey), "key").value();

  encryptionSessionCache cache;
  cache.setTTL(std::chrono::nanoseconds(-1));
  Fill(cache, n);
  const SecureString text = Check(EncodeStore(cache.copy()), "encoding").value();
  row.bytes = text.size();
  const ByteView plain = AsBytes(std::string_view(text.data(), text.size()));

  std::vector<double> write, writeLimit, open, openLimit;
  {
    FileStorage db(key, dir);
    Check(db.initialize(), "initialize");
    for (int r = 0; r < runs; ++r) {
      write.push_back(Seconds([&] { Check(db.writeEncryptionSessions(cache), "store write"); }));
      writeLimit.push_back(Seconds([&] { Check(writeEncryptedFile(dir + "/limit", key, plain), "limit write"); }));
    }
    Check(db.close(), "close");
  }
  const std::string file = dir + "/" + std::string(kEncryptionSessionsFile);
  for (int r = 0; r < runs; ++r) {
    encryptionSessionCache back;
    open.push_back(Seconds([&] {
      FileStorage db(key, dir);
      Check(db.initialize(), "initialize");
      Check(db.readEncryptionSessions(back), "store read");
      Check(db.close(), "close");
    }));
    if (back.size() != n) Die("read back");
    openLimit.push_back(Seconds([&] {
      auto content = Check(sdk::detail::ReadWholeFile(file), "file read");
      auto clear = Check(key.DecryptSecure(**content), "decryption");
      if (clear->size() != text.size()) Die("decrypted size");
    }));
  }
  std::filesystem::remove_all(dir);
  row.write = Median(write);
  row.writeLimit = Median(writeLimit);
  row.open = Median(open);
  row.openLimit = Median(openLimit);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  morva::EnsureStarted();
  const std::string root = argc > 1 ? argv[1] : ".";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::printf("cache store in %s, median of %d runs; limit = encrypt the same JSON text + the same file steps\n",
              root.c_str(), runs);
  std::printf("%8s %10s | %9s %9s %6s %9s %9s | %9s %9s %6s %9s %9s\n", "entries", "bytes", "write ms", "limit ms",
              "ratio", "per entry", "added us", "open ms", "limit ms", "ratio", "per entry", "added us");
  std::vector<Row> rows;
  for (std::size_t n : {100, 1000, 10000, 50000}) rows.push_back(Measure(root, n, runs));
  const Row& base = rows[1];
  for (const Row& r : rows) {
    const double scale = static_cast<double>(base.entries) / static_cast<double>(r.entries);
    const double n = static_cast<double>(r.entries);
    std::printf("%8zu %10zu | %9.2f %9.2f %5.2fx %8.2fx %9.2f | %9.2f %9.2f %5.2fx %8.2fx %9.2f\n", r.entries,
                r.bytes, r.write * 1e3, r.writeLimit * 1e3, r.write / r.writeLimit, r.write * scale / base.write,
                (r.write - r.writeLimit) / n * 1e6, r.open * 1e3, r.openLimit * 1e3, r.open / r.openLimit,
                r.open * scale / base.open, (r.open - r.openLimit) / n * 1e6);
  }
  return 0;
}
