// Group creation and member additions against their limit, in one run.
//
// - CreateGroup with M members of D devices (4096-bit encryption keys):
//   the CPU time of the calling thread against M·D raw RSA-OAEP wraps of
//   the same 64-byte key encoding with OpenSSL, plus the group's two 4096-bit
//   key generations measured alone (the timed creation is given those keys,
//   as pre-generated keys, so the random cost of prime search is counted
//   once, on both sides). Contacts are known beforehand, so their refresh is
//   one users-check per ten contacts; it is also shown alone.
// - AddGroupMembers of M members to a group with G key generations: the CPU
//   time against G·M·D raw wraps.
// - Wall time of a whole CreateGroup of members with one device each (keys
//   generated inside), and of adding one member to a group of N members.
//
// The fake API server runs in process on other threads; requests are counted
// from its journal.
//
//   ninja -C build bench_groups && ./build/bench/bench_groups [max members]
//
// The member counts are 10, 100, 1,000 and 5,000; an argument caps them
// (5,000 members take a while to seed).
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "raw_oaep.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/group_key_seed.hpp"
#include "fake_server/seed.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/instance/state.hpp"
#include "startup/startup.hpp"
#include "support/seed_device.hpp"

using namespace morva;
using bench::RawWraps;
using bench::ThreadCpu;

namespace {

// A 64-byte key encoding with the library's 4-byte CRC-32 prefix.
const std::vector<std::uint8_t> kPlain(68, 7);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_groups: %s\n", what.c_str());
  std::exit(1);
}

double Wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Bench {
  fake_server::ApiServer server;
  asymkey::PrivateKey memberKey;  // every member device's encryption key (4096 bits)
  asymkey::PrivateKey signKey;    // every seeded device's signing key (1024 bits)
  fake_server::SeededUser owner;
  std::shared_ptr<sdk::State> state;
  std::map<int, std::vector<fake_server::SeededUser>> pools;  // by device count, seeded so far

  // Ids of the seeded users [first, first + n) with `devices` devices each.
  std::vector<std::string> Users(std::size_t first, std::size_t n, int devices) {
    auto& users = pools[devices];
    while (users.size() < first + n) {
      auto u = fake_server::SeedUser(server, {.EncryptionKey = memberKey, .SigningKey = signKey});
      if (!u) Die("seed: " + u.error().Text());
      for (int d = 1; d < devices; ++d) {
        if (!fake_server::AddSeededDevice(server, *u, {.EncryptionKey = memberKey, .SigningKey = signKey})) {
          Die("seed device");
        }
      }
      users.push_back(std::move(*u));
    }
    std::vector<std::string> ids;
    for (std::size_t i = first; i < first + n; ++i) ids.push_back(users[i].UserId);
    return ids;
  }

  double Refresh(const std::vector<std::string>& ids) {
    std::shared_lock hold(state->locks().currentDeviceLock);
    const double t0 = ThreadCpu();
    if (!morva::sdk::contacts::getUpdatedContacts(*state, ids)) Die("refresh");
    return ThreadCpu() - t0;
  }

  std::size_t Requests() { return server.journal().All().size(); }
};

}  // namespace

int main(int argc, char** argv) {
  EnsureStarted();
  const std::size_t cap = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 5000;
  std::vector<std::size_t> sizes;
  for (std::size_t m : {10, 100, 1000, 5000}) {
    if (m <= cap) sizes.push_back(m);
  }

  Bench b;
  auto memberKey = asymkey::Generate(4096);
  auto signKey = asymkey::Generate(1024);
  if (!memberKey || !signKey) Die("keys");
  b.memberKey = *memberKey;
  b.signKey = *signKey;
  auto owner = fake_server::SeedUser(b.server, {.EncryptionKey = b.memberKey, .SigningKey = b.signKey});
  if (!owner) Die("seed owner");
  b.owner = *owner;
  sdk::InitializeOptions o;
  o.ApiURL = b.server.BaseURL();
  o.Database = std::make_shared<sdk::MemoryStorage>();
  o.KeySize = 4096;
  o.AppId = "00000000-0000-4000-8000-000000000001";
  o.Platform = "bench";
  o.LogLevel = 7;
  o.LogWriter = std::make_shared<std::ostringstream>();
  auto state = sdk::Initialize(o);
  if (!state) Die("initialize");
  b.state = *state;
  if (!sdk::testing::SeedCurrentDevice(*b.state, b.owner.CurrentDevice())) std::abort();

  const Bytes pubDer = b.memberKey.Public().Encode();
  const unsigned char* p = pubDer.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(pubDer.size()));
  if (pub == nullptr) Die("d2i_PUBKEY");

  // The group's two key generations, alone (best of three). A pair belongs to
  // one group: each creation given keys gets a fresh pair, made untimed.
  auto freshPair = [] {
    auto e = asymkey::Generate(4096);
    auto s = asymkey::Generate(4096);
    if (!e || !s) Die("generate");
    return sdk::PreGeneratedKeys{.EncryptionKey = *e, .SigningKey = *s};
  };
  double keygen = 1e300;
  sdk::PreGeneratedKeys groupKeys;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = ThreadCpu();
    groupKeys = freshPair();
    keygen = std::min(keygen, ThreadCpu() - t0);
  }
  std::printf("two 4096-bit key generations alone: %.1f ms (CPU, best of 3)\n\n", keygen * 1e3);

  std::printf("== CreateGroup: M members x D devices vs M*D raw OAEP wraps (+ key generations)\n");
  std::printf("%6s %3s %10s %10s %10s %9s %14s %12s %9s\n", "M", "D", "ours ms", "raw ms", "refresh ms", "ratio",
              "ratio w/o ref.", "w/ keygen", "requests");
  for (std::size_t m : sizes) {
    for (int devices : {1, 2}) {
      if (devices == 2 && m > 1000) continue;
      std::vector<std::string> ids = b.Users(0, m - 1, devices);
      ids.insert(ids.begin(), b.owner.UserId);
      b.Refresh(ids);  // warm-up: the members become known
      const double refresh = b.Refresh(ids);
      const sdk::PreGeneratedKeys keys = freshPair();
      b.server.journal().Clear();
      const double t0 = ThreadCpu();
      auto g = sdk::groups::CreateGroup(*b.state, "bench", ids, {b.owner.UserId}, keys);
      const double ours = ThreadCpu() - t0;
      if (!g) Die("create: " + g.error().Text());
      const std::size_t requests = b.Requests();
      // The owner's one device is wrapped for too.
      const std::size_t wraps = (m - 1) * static_cast<std::size_t>(devices) + 1;
      const double raw = RawWraps(pub, kPlain, wraps);
      std::printf("%6zu %3d %10.1f %10.1f %10.1f %9.2f %14.2f %12.2f %9zu\n", m, devices, ours * 1e3, raw * 1e3,
                  refresh * 1e3, ours / raw, (ours - refresh) / raw, (ours + keygen) / (raw + keygen), requests);
    }
  }

  std::printf("\n== AddGroupMembers: M new members x D devices to a group of G generations vs G*M*D raw wraps\n");
  std::printf("%6s %3s %3s %10s %10s %10s %9s %14s %9s\n", "M", "D", "G", "ours ms", "raw ms", "refresh ms", "ratio",
              "ratio w/o ref.", "requests");
  for (std::size_t m : sizes) {
    const int gens = 3;
    const int devices = 1;
    auto group = fake_server::SeedGroup(b.server, {b.owner.UserId}, groupKeys.EncryptionKey, groupKeys.SigningKey);
    if (!group) Die("seed group");
    for (int i = 1; i < gens; ++i) {
      if (!fake_server::SeedGroupGeneration(b.server, *group, groupKeys.EncryptionKey, groupKeys.SigningKey)) {
        Die("seed generation");
      }
    }
    b.server.WithState([&](fake_server::ServerState& s) { s.Groups.at(group->GroupId).Members[0].second = true; });
    const std::vector<std::string> ids = b.Users(0, m, devices);
    b.Refresh({group->GroupId});  // the group becomes known
    b.Refresh(ids);
    const double refresh = b.Refresh(ids);
    b.server.journal().Clear();
    const double t0 = ThreadCpu();
    if (auto st = sdk::groups::AddGroupMembers(*b.state, group->GroupId, ids, std::nullopt); !st) {
      Die("add: " + st.error().Text());
    }
    const double ours = ThreadCpu() - t0;
    const std::size_t requests = b.Requests();
    const double raw = RawWraps(pub, kPlain, m * static_cast<std::size_t>(devices * gens));
    std::printf("%6zu %3d %3d %10.1f %10.1f %10.1f %9.2f %14.2f %9zu\n", m, devices, gens, ours * 1e3, raw * 1e3,
                refresh * 1e3, ours / raw, (ours - refresh) / raw, requests);
  }

  std::printf("\n== Wall time: CreateGroup with its keys generated inside (members known, one device each)\n");
  for (std::size_t m : sizes) {
    std::vector<std::string> ids = b.Users(0, m - 1, 1);
    ids.insert(ids.begin(), b.owner.UserId);
    const double t0 = Wall();
    auto g = sdk::groups::CreateGroup(*b.state, "bench", ids, {b.owner.UserId}, std::nullopt);
    if (!g) Die("create: " + g.error().Text());
    std::printf("%6zu members: %8.1f ms\n", m, (Wall() - t0) * 1e3);
  }

  std::printf("\n== Wall time: adding one member to a group of N members (the group known and up to date)\n");
  for (std::size_t n : {10, 400, 2000}) {
    if (n > cap + 1) continue;
    std::vector<std::string> ids = b.Users(0, n - 1, 1);
    ids.insert(ids.begin(), b.owner.UserId);
    auto g = sdk::groups::CreateGroup(*b.state, "bench", ids, {b.owner.UserId}, freshPair());
    if (!g) Die("create: " + g.error().Text());
    const std::vector<std::string> extra = b.Users(n, 2, 1);
    b.Refresh(extra);
    // The first addition brings the group's contact up to date; the second
    // is the one measured.
    if (!sdk::groups::AddGroupMembers(*b.state, *g, {extra[0]}, std::nullopt)) Die("add first");
    b.server.journal().Clear();
    const double t0 = Wall();
    if (auto st = sdk::groups::AddGroupMembers(*b.state, *g, {extra[1]}, std::nullopt); !st) Die("add: " + st.error().Text());
    std::printf("%6zu members: %8.1f ms, %zu requests\n", n, (Wall() - t0) * 1e3, b.Requests());
  }
  std::printf("(ours: CPU time of the calling thread; the fake server runs on other threads)\n");
  EVP_PKEY_free(pub);
  if (!b.state->Close()) Die("close");
  return 0;
}
