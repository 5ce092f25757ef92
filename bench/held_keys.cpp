// The check that a caller's key pair is new on the device (heldKeyPair, run
// by every operation given pre-generated keys) against its floor, with 10,
// 100 and 1,000 stored groups of three key generations each.
//
//   ninja -C build bench_held_keys && ./build/bench/bench_held_keys [calls per figure, default 2000]
//
// The device holds what a busy one holds: current keys and four old
// generations, 120 devices in the own contact (their public keys kept as
// text until first used, as the contacts store reads them), and the groups.
// Every key is decoded from its DER on its own, as the stores read them, so
// no two held keys share their data. The pair asked about is new: the walk
// goes over everything.
//
// ours:   heldKeyPair (the record copied from its store, the walk, the
//         groups store under its shared hold), after a first call.
// first:  the first call after the stores were read, which also decodes the
//         own contact's device keys kept as text.
// floor:  comparing the pair's two modulus hashes with a flat list of every
//         held key's modulus hash (the least a walk of hashes can do).
// Figures are the median of the calls, in microseconds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/storage/held_keys.hpp"
#include "startup/startup.hpp"
#include "support/seed_device.hpp"

using namespace morva;
using namespace morva::sdk;

namespace {

constexpr int kOldDeviceKeys = 4;
constexpr int kOwnDevices = 120;
constexpr int kGenerations = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_held_keys: %s failed\n", what.c_str());
  std::exit(1);
}

// Distinct key data made from a few generated keys: each call decodes anew.
class Keys {
 public:
  Keys() {
    for (int i = 0; i < 8; ++i) {
      auto k = asymkey::Generate(1024);
      if (!k) Die("key generation");
      der_.push_back(k->Encode());
    }
  }
  asymkey::PrivateKey Next() {
    auto k = asymkey::PrivateKeyDecode(der_[next_++ % der_.size()]);
    if (!k) Die("key decoding");
    return *k;
  }

 private:
  std::vector<SecureBytes> der_;
  std::size_t next_ = 0;
};

std::string Id(const char* prefix, int i) { return fmt::format("{}-{:04x}-4000-8000-{:012x}", prefix, i, i); }

// The stores of a device holding `groups` groups, and every held hash.
void Fill(storage& stores, Keys& keys, int groups, std::vector<std::string>& hashes) {
  currentDevice d;
  d.UserId = Id("11111111", 0);
  d.DeviceId = Id("22222222", 0);
  d.EncryptionPrivateKey = keys.Next();
  d.SigningPrivateKey = keys.Next();
  for (int i = 0; i < kOldDeviceKeys; ++i) {
    d.OldEncryptionPrivateKeys.push_back(keys.Next());
    d.OldSigningPrivateKeys.push_back(keys.Next());
  }
  for (const auto* k : {&d.EncryptionPrivateKey, &d.SigningPrivateKey}) hashes.push_back(k->Public().GetHash());
  for (const auto& k : d.OldEncryptionPrivateKeys) hashes.push_back(k.Public().GetModulusHash());
  for (const auto& k : d.OldSigningPrivateKeys) hashes.push_back(k.Public().GetModulusHash());
  contact own{.Id = d.UserId};
  for (int i = 0; i < kOwnDevices; ++i) {
    const asymkey::PrivateKey e = keys.Next();
    const asymkey::PrivateKey s = keys.Next();
    hashes.push_back(e.Public().GetModulusHash());
    hashes.push_back(s.Public().GetModulusHash());
    own.Devices.push_back(device{.Id = Id("33333333", i),
                                 .SigningKey = asymkey::PublicKey::FromB64Deferred(s.Public().ToB64()),
                                 .EncryptionKey = asymkey::PublicKey::FromB64Deferred(e.Public().ToB64())});
  }
  stores.contacts.set(std::move(own));
  testing::SeedCurrentDevice(stores.currentDevice, std::move(d));
  groupsStorage::Map all;
  for (int i = 0; i < groups; ++i) {
    group g;
    g.Id = Id("44444444", i);
    g.DeviceId = Id("55555555", i);
    for (int gen = 0; gen < kGenerations; ++gen) {
      groupKey k{.MessageId = Id("66666666", i), .SigningPrivateKey = keys.Next(), .EncryptionPrivateKey = keys.Next()};
      hashes.push_back(k.SigningPrivateKey.Public().GetModulusHash());
      hashes.push_back(k.EncryptionPrivateKey.Public().GetModulusHash());
      if (gen + 1 < kGenerations) {
        g.OldKeys.push_back(std::move(k));
      } else {
        g.CurrentKey = std::move(k);
      }
    }
    all.emplace(g.Id, std::move(g));
  }
  stores.groups.replace(std::move(all));
}

double Micros(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 2000;
  morva::EnsureStarted();
  Keys keys;
  const asymkey::PrivateKey encryption = *asymkey::Generate(1024);
  const asymkey::PrivateKey signing = *asymkey::Generate(1024);
  std::printf("%-8s %8s %10s %10s %10s %8s\n", "groups", "keys", "first us", "ours us", "floor us", "ratio");
  for (int groups : {10, 100, 1000}) {
    storage stores;
    std::vector<std::string> hashes;
    Fill(stores, keys, groups, hashes);
    const double first =
        Micros([&] { (void)heldKeyPair(stores, encryption.Public(), signing.Public(), "pre-generated"); });
    std::vector<double> ours;
    std::vector<double> floor;
    std::size_t met = 0;
    for (int i = 0; i < calls; ++i) {
      ours.push_back(Micros([&] {
        if (heldKeyPair(stores, encryption.Public(), signing.Public(), "pre-generated")) ++met;
      }));
      floor.push_back(Micros([&] {
        const std::string& e = encryption.Public().GetModulusHash();
        const std::string& s = signing.Public().GetModulusHash();
        for (const std::string& h : hashes) met += (h == e || h == s) ? 1 : 0;
      }));
    }
    if (met != 0) Die("a new pair was found held");
    const double o = Median(ours);
    const double f = Median(floor);
    std::printf("%-8d %8zu %10.1f %10.1f %10.1f %8.2f\n", groups, hashes.size(), first, o, f, o / f);
  }
  return 0;
}
