// The file database's session-key cache store against its floor, with 100 to
// 50,000 entries.
//
//   ninja -C build bench_stores && ./build/bench/bench_stores [directory] [repetitions, default 7] [entries ...]
//
// write:  a cached retrieval's store write: FileStorage::writeEncryptionSessions
//         (the entries' texts joined, encrypted, written to a temporary file,
//         fsync, rename, fsync of the directory), against its floor: encrypting
//         the same bytes (SymKey::Encrypt of the store's text, made beforehand)
//         and durably replacing a file with them the same way.
// open:   a new FileStorage on the directory, initialize, read the cache store,
//         close; against its floor: reading the store file and decrypting it.
//
// Every measurement runs in a process of its own (this program started again
// with "--side"), ours and the floor in turn, so that neither side finds the
// other's heap: a write side opens the store as an instance does, caches one
// more entry (a retrieval), writes once to warm up and then times three
// writes (the floor side does the same set-up and times three floor writes);
// an open side times the one open of its process. Figures are min / median
// over every timed run; the ratios are ours / floor of the mins and of the
// medians. The entries are real: fresh random keys, UUID session ids,
// retrieval details of every flow. The directory (default: the current one)
// should be on a real disk for the fsyncs to mean anything.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "sdk/storage/models_json.hpp"
#include "spawn.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

using namespace morva;
using namespace morva::sdk;

namespace {

constexpr int kTimedWrites = 3;
// The entry a retrieval adds before the store is written: the same id every
// time, so the store does not grow from one run to the next.
constexpr const char* kRetrievedId = "ffffffff-ffff-4fff-bfff-ffffffffffff";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stores: %s failed\n", what.c_str());
  std::exit(1);
}

template <class R>
R Check(R r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return r;
}

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

void Cache(encryptionSessionCache& cache, const std::string& id, std::size_t i) {
  auto key = Check(symmetric_key::Generate(), "key generation");
  EncryptionSessionRetrievalDetails d;
  d.Flow = static_cast<EncryptionSessionRetrievalFlow>(i % 4);
  if (d.Flow == 2) d.GroupId = RandomUUID();
  if (d.Flow == 3) d.ProxySessionId = RandomUUID();
  cache.Set(id, *key, d);
}

symmetric_key::SymKey KeyFromHex(const std::string& hex) {
  auto raw = Check(utils::HexDecode(hex), "key text");
  return Check(symmetric_key::Decode(*raw), "key").value();
}

// ------------------------------------------------------------ a side, in its own process

int Side(const std::string& side, const std::string& dir, const std::string& keyHex) {
  const auto key = KeyFromHex(keyHex);
  const std::string file = dir + "/" + std::string(kEncryptionSessionsFile);
  std::vector<double> times;
  if (side == "open") {
    encryptionSessionCache back;
    times.push_back(Seconds([&] {
      FileStorage db(key, dir);
      Check(db.initialize(), "initialize");
      Check(db.readEncryptionSessions(back), "store read");
      Check(db.close(), "close");
    }));
    std::printf("%zu", back.size());
  } else if (side == "open-floor") {
    std::size_t bytes = 0;
    times.push_back(Seconds([&] {
      auto content = Check(sdk::detail::ReadWholeFile(file), "file read");
      bytes = Check(key.DecryptSecure(**content), "decryption")->size();
    }));
    std::printf("%zu", bytes);
  } else if (side == "write" || side == "write-floor") {
    // As an instance: the store opened, then a retrieval caches its key.
    FileStorage db(key, dir);
    Check(db.initialize(), "initialize");
    encryptionSessionCache cache;
    cache.setTTL(std::chrono::nanoseconds(-1));
    Check(db.readEncryptionSessions(cache), "store read");
    Cache(cache, kRetrievedId, 1);
    std::function<void()> write;
    SecureString text;
    if (side == "write") {
      write = [&] { Check(db.writeEncryptionSessions(cache), "store write"); };
    } else {
      text = Check(EncodeStore(cache.copy()), "encoding").value();
      write = [&] {
        const ByteView plain = AsBytes(std::string_view(text.data(), text.size()));
        Check(writeEncryptedFile(dir + "/floor", key, plain), "floor write");
      };
    }
    write();
    for (int i = 0; i < kTimedWrites; ++i) times.push_back(Seconds(write));
    Check(db.close(), "close");
    std::printf("%zu", cache.size());
  } else {
    Die("unknown side " + side);
  }
  for (double t : times) std::printf(" %.9f", t);
  std::printf("\n");
  return 0;
}

// ------------------------------------------------------------ the parent

struct Series {
  std::vector<double> t;
  double Min() const { return *std::min_element(t.begin(), t.end()); }
  double Median() const {
    std::vector<double> v = t;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// Runs one side and adds its times; checks the count it prints (entries;
// not checked when `expect` is 0).
void RunSide(const char* self, const std::string& side, const std::string& dir, const std::string& keyHex,
             std::size_t expect, Series& into) {
  std::istringstream in(morva::bench::Spawn({self, "--side", side, dir, keyHex}).output);
  std::size_t count = 0;
  in >> count;
  if (expect != 0 && count != expect) Die(side + ": count " + std::to_string(count) + ", expected " + std::to_string(expect));
  for (double t; in >> t;) into.t.push_back(t);
}

}  // namespace

int main(int argc, char** argv) {
  morva::EnsureStarted();
  if (argc == 5 && std::string(argv[1]) == "--side") return Side(argv[2], argv[3], argv[4]);

  const std::string root = argc > 1 ? argv[1] : ".";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<std::size_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
  if (sizes.empty()) sizes = {100, 1000, 10000, 50000};

  std::printf("session-key cache store in %s; %d processes per side; min / median in ms; ratio = ours / floor\n",
              root.c_str(), reps);
  std::printf("%8s %10s | %17s %17s %13s | %17s %17s %13s\n", "entries", "bytes", "write", "floor", "ratio",
              "open", "floor", "ratio");
  for (std::size_t n : sizes) {
    const std::string dir = root + "/bench_stores_" + std::to_string(n);
    std::filesystem::remove_all(dir);
    const Bytes rawKey = Check(utils::GenerateRandomBytes(64), "random bytes").value();
    const std::string keyHex = utils::HexEncode(rawKey);  // a key made for this run only
    const auto key = KeyFromHex(keyHex);
    std::size_t bytes = 0;
    {
      // The store as a long use leaves it: n entries, and the retrieved one.
      encryptionSessionCache cache;
      cache.setTTL(std::chrono::nanoseconds(-1));
      for (std::size_t i = 0; i < n; ++i) Cache(cache, RandomUUID(), i);
      Cache(cache, kRetrievedId, 1);
      FileStorage db(key, dir);
      Check(db.initialize(), "initialize");
      Check(db.writeEncryptionSessions(cache), "store write");
      Check(db.close(), "close");
      bytes = Check(EncodeStore(cache.copy()), "encoding")->size();
    }
    Series write, writeFloor, open, openFloor;
    for (int r = 0; r < reps; ++r) {
      RunSide(argv[0], "write", dir, keyHex, n + 1, write);
      RunSide(argv[0], "write-floor", dir, keyHex, n + 1, writeFloor);
      RunSide(argv[0], "open", dir, keyHex, n + 1, open);
      RunSide(argv[0], "open-floor", dir, keyHex, 0, openFloor);  // the size moves with the retrieved entry's time
    }
    std::filesystem::remove_all(dir);
    std::printf("%8zu %10zu | %8.2f %8.2f %8.2f %8.2f %5.2fx %5.2fx | %8.2f %8.2f %8.2f %8.2f %5.2fx %5.2fx\n", n,
                bytes, write.Min() * 1e3, write.Median() * 1e3, writeFloor.Min() * 1e3, writeFloor.Median() * 1e3,
                write.Min() / writeFloor.Min(), write.Median() / writeFloor.Median(), open.Min() * 1e3,
                open.Median() * 1e3, openFloor.Min() * 1e3, openFloor.Median() * 1e3, open.Min() / openFloor.Min(),
                open.Median() / openFloor.Median());
    std::fflush(stdout);
  }
  return 0;
}
