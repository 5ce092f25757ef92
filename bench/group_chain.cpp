// Long group chains and retrieval through a large group, against their limits.
//
// - Group refresh: a group the instance knows (its contact with the creation
//   and first "members" block, its keys and members stored) gains B more
//   "members" blocks of M members each; one contacts refresh of the group
//   fetches the B new blocks (pages of 100), validates the whole chain again
//   from position 0, checks the server's answers and stores the contact and
//   the group. Limit: the B + 2 raw RSASSA-PSS verifications the chain needs.
// - Cold search: the same group not known at all: the whole chain fetched,
//   validated, then the group's keys (one unwrap, two private keys read) and
//   members. Same limit.
// - Warm retrieval: a session wrapped for the group device only, retrieved
//   (no cache) by a member of a group of G members whose keys are stored.
//   Limit: the same retrieval request sent straight through the API client
//   plus one raw RSA-OAEP unwrap of the same token.
//
// Each side of each row runs in a process of its own (this program runs
// itself); each process repeats its measure, and the rows give the minimum
// and the median over the repeats. Keys are 2048-bit RSA (group and users);
// ours is the CPU time of the calling thread (the fake API server runs in
// process on other threads), the limits are CPU time too.
//
//   ninja -C build bench_group_chain && ./build/bench/bench_group_chain [reps]
//
// A single case for a profiler:
//   ./build/bench/bench_group_chain child refresh <blocks> <members> <reps>
//   (also: cold <blocks> <members> <reps>, raw <blocks> <reps>,
//    warm <members> <reps>, warm-limit <members> <reps>)
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/group_key_seed.hpp"
#include "fake_server/seed.hpp"
#include "raw_oaep.hpp"
#include "raw_pss.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "spawn.hpp"
#include "startup/startup.hpp"
#include "utils/encoding.hpp"
#include "support/seed_device.hpp"

using namespace morva;
using bench::ThreadCpu;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_group_chain: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
void must(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Text());
}

// An instance logged in as a seeded user, a group of `members` members
// (that user and random ids) with 2048-bit keys, on an in-process server.
struct GroupWorld {
  fake_server::ApiServer server;
  fake_server::SeededUser me;
  fake_server::SeededGroup group;
  std::vector<std::string> members;
  std::shared_ptr<sdk::State> state;

  explicit GroupWorld(std::size_t memberCount) {
    auto userEnc = must(asymkey::Generate(2048), "generate");
    auto userSign = must(asymkey::Generate(2048), "generate");
    me = must(fake_server::SeedUser(server, {.EncryptionKey = userEnc, .SigningKey = userSign}), "seed user");
    members.push_back(me.UserId);
    while (members.size() < memberCount) members.push_back(fake_server::NewUUID());
    auto groupEnc = must(asymkey::Generate(2048), "generate");
    auto groupSign = must(asymkey::Generate(2048), "generate");
    group = must(fake_server::SeedGroup(server, members, groupEnc, groupSign), "seed group");
    sdk::InitializeOptions o;
    o.ApiURL = server.BaseURL();
    o.Database = std::make_shared<sdk::MemoryStorage>();
    o.KeySize = 2048;
    o.AppId = "00000000-0000-4000-8000-000000000001";
    o.Platform = "bench";
    o.LogLevel = 7;
    o.LogWriter = std::make_shared<std::ostringstream>();
    state = must(sdk::Initialize(o), "initialize");
    if (!sdk::testing::SeedCurrentDevice(*state, me.CurrentDevice())) std::abort();
  }

  // `count` more "members" blocks listing every member, signed by the group
  // device, appended to the group's chain on the server.
  void growChain(std::size_t count) {
    server.WithState([&](fake_server::ServerState& st) {
      fake_server::UserRecord& user = st.Users.at(group.GroupId);
      for (std::size_t i = 0; i < count; ++i) {
        sigchain::CreateTransactionOptions o{.Type = std::string(sigchain::TypeMembers),
                                             .Members = members,
                                             .SignerDeviceId = group.DeviceId,
                                             .SigningPrivateKey = group.SigningKey,
                                             .Position = static_cast<std::int64_t>(user.Chain.size()),
                                             .PreviousHash = user.LastHash()};
        sigchain::Block block = must(sigchain::CreateSigchainTransaction(o), "block");
        user.Chain.push_back(fake_server::ChainEntry{.Block = nlohmann::json(block),
                                                     .Hash = block.Signature.Hash,
                                                     .Position = o.Position,
                                                     .Created = fake_server::NowText()});
      }
    });
  }

  std::size_t chainLength() {
    return server.WithState([&](fake_server::ServerState& st) { return st.Users.at(group.GroupId).Chain.size(); });
  }

  // One contacts refresh of the group, in the calling thread's CPU time.
  double refresh() {
    std::shared_lock hold(state->locks().currentDeviceLock);
    const double t0 = ThreadCpu();
    auto r = must(sdk::contacts::getUpdatedContacts(*state, {group.GroupId}), "refresh");
    const double t = ThreadCpu() - t0;
    if (r.Contacts.size() != 1) die("the group was not refreshed");
    return t;
  }
};

void printTimes(const std::vector<double>& times) {
  for (double t : times) std::printf("%.9f\n", t);
}

// `reps` refreshes of a group that gains `blocks` blocks of `members`
// members; `cold`: the group unknown before each.
int childGroup(bool cold, std::size_t blocks, std::size_t members, int reps) {
  GroupWorld w(members);
  w.refresh();  // known: the creation and the first members block, keys and members stored
  auto known = w.state->store().contacts.snapshot(w.group.GroupId);
  auto stored = w.state->store().groups.get(w.group.GroupId);
  if (!known || !stored) die("the group is not stored");
  w.growChain(blocks);
  std::vector<double> times;
  for (int i = 0; i <= reps; ++i) {  // the first run warms up
    if (cold) {
      w.state->store().contacts.del(w.group.GroupId);
      w.state->store().groups.del(w.group.GroupId);
    } else {
      w.state->store().contacts.set(known);
      w.state->store().groups.set(*stored);
    }
    const double t = w.refresh();
    auto now = w.state->store().contacts.snapshot(w.group.GroupId);
    if (!now || now->Sigchain.Blocks.size() != w.chainLength()) die("the refresh did not take the whole chain");
    if (i > 0) times.push_back(t);
  }
  printTimes(times);
  must(w.state->Close(), "close");
  return 0;
}

// `reps` times `count` raw PSS verifications of a transaction hash's text.
int childRaw(std::size_t count, int reps) {
  auto key = must(asymkey::Generate(2048), "generate");
  const std::string hash(64, 'a');
  const Bytes sig = must(key.Sign(AsBytes(hash)), "sign");
  EVP_PKEY* pub = key.Public().Native();
  std::vector<double> times;
  for (int i = 0; i <= reps; ++i) {
    const double t0 = ThreadCpu();
    for (std::size_t k = 0; k < count; ++k) {
      if (!bench::RawPssVerify(pub, hash, sig)) die("raw verify");
    }
    if (i > 0) times.push_back(ThreadCpu() - t0);
  }
  printTimes(times);
  return 0;
}

// A group of `members` whose keys are stored, and a session wrapped for the
// group device only. `limit`: the retrieval request sent straight through
// the API client plus one raw OAEP unwrap of its token; else the retrieval.
int childWarm(bool limit, std::size_t members, int reps) {
  GroupWorld w(members);
  w.refresh();
  std::shared_lock hold(w.state->locks().currentDeviceLock);
  auto session = must(sdk::sessions::CreateEncryptionSession(*w.state, {{w.group.GroupId, std::nullopt}}, false, ""),
                      "create session");
  const std::string id = session->Id();
  const sdk::retrieveMessageRequest request{.Id = id, .LookupProxyKey = false, .LookupGroupKey = true};
  auto send = sdk::autoLogin(*w.state, [&w](const sdk::retrieveMessageRequest& r) {
    return w.state->apiClient().retrieveMessage(r);
  });
  std::vector<double> times;
  for (int i = 0; i <= reps; ++i) {
    double t = 0;
    for (int k = 0; k < 20; ++k) {
      if (limit) {
        const double t0 = ThreadCpu();
        auto answer = must(send(request), "retrieve message");
        if (answer.Token.size() != 1) die("one token expected");
        const Bytes wrapped = must(utils::Base64Decode(utils::S64toB64(answer.Token[0].Token)), "token");
        EVP_PKEY* priv = w.group.EncryptionKey.Native();
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr),
                                                                        EVP_PKEY_CTX_free);
        std::vector<unsigned char> out(static_cast<std::size_t>(EVP_PKEY_get_size(priv)));
        std::size_t len = out.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) != 1) {
          die("raw unwrap");
        }
        t += ThreadCpu() - t0;
      } else {
        const double t0 = ThreadCpu();
        auto s = must(sdk::sessions::RetrieveEncryptionSession(*w.state, id, false, false, true), "retrieve");
        t += ThreadCpu() - t0;
        if (s->Id() != id) die("another session");
      }
    }
    if (i > 0) times.push_back(t / 20);
  }
  printTimes(times);
  hold.unlock();
  must(w.state->Close(), "close");
  return 0;
}

struct Stats {
  double min = 0;
  double median = 0;
};

Stats runChild(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/proc/self/exe", "child"};
  argv.insert(argv.end(), args.begin(), args.end());
  const bench::Run run = bench::Spawn(argv, true);
  std::vector<double> times;
  std::istringstream in(run.output);
  for (double t; in >> t;) times.push_back(t);
  if (times.empty()) die("no figures from the child");
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  EnsureStarted();
  if (argc > 1 && std::string(argv[1]) == "child") {
    if (argc < 4) die("child: too few arguments");
    const std::string what = argv[2];
    auto arg = [&](int i) { return i < argc ? static_cast<std::size_t>(std::atol(argv[i])) : 0; };
    if (what == "refresh" || what == "cold") return childGroup(what == "cold", arg(3), arg(4), static_cast<int>(arg(5)));
    if (what == "raw") return childRaw(arg(3), static_cast<int>(arg(4)));
    if (what == "warm" || what == "warm-limit") return childWarm(what == "warm-limit", arg(3), static_cast<int>(arg(4)));
    die("child: unknown case " + what);
  }
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string r = std::to_string(reps);

  std::printf("group chains, 2048-bit keys, %d repeats per process (min / median)\n", reps);
  std::printf("%-8s %7s %8s %17s %17s %13s %13s\n", "case", "blocks", "members", "ours ms", "PSS ms", "ratio min",
              "ratio median");
  for (const char* kind : {"refresh", "cold"}) {
    for (std::size_t members : {5u, 105u}) {
      Stats previous{};
      for (std::size_t blocks : {100u, 1000u}) {
        // The refresh validates the two blocks it knew and the new ones.
        const std::size_t verifies = blocks + 2;
        const Stats ours = runChild({kind, std::to_string(blocks), std::to_string(members), r});
        const Stats raw = runChild({"raw", std::to_string(verifies), r});
        std::printf("%-8s %7zu %8zu %8.2f /%7.2f %8.2f /%7.2f %13.2f %13.2f", kind, blocks, members, ours.min * 1e3,
                    ours.median * 1e3, raw.min * 1e3, raw.median * 1e3, ours.min / raw.min,
                    ours.median / raw.median);
        if (previous.min > 0) {
          std::printf("   growth x%.1f for x10 blocks", ours.median / previous.median);
        }
        std::printf("\n");
        previous = ours;
      }
    }
  }

  std::printf("\nwarm retrieval through a group (no cache), against one request + one raw unwrap\n");
  std::printf("%8s %17s %17s %13s %13s\n", "members", "ours ms", "limit ms", "ratio min", "ratio median");
  for (std::size_t members : {10u, 1000u}) {
    const Stats ours = runChild({"warm", std::to_string(members), r});
    const Stats limit = runChild({"warm-limit", std::to_string(members), r});
    std::printf("%8zu %8.3f /%7.3f %8.3f /%7.3f %13.2f %13.2f\n", members, ours.min * 1e3, ours.median * 1e3,
                limit.min * 1e3, limit.median * 1e3, ours.min / limit.min, ours.median / limit.median);
  }
  std::printf("(CPU time of the calling thread; each side in a process of its own)\n");
  return 0;
}
