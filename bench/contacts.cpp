// Contacts refresh and search costs, against the fake API server on
// loopback, with 2048-bit keys.
//
// 1. Refreshing N known, unchanged contacts (N = 10, 100, 1,000) must cost
//    ceil(N/10) users-check requests, no chain page and no search (so no
//    chain validation); its time is compared with that many bare requests
//    (a heartbeat each) measured in the same run.
// 2. Searching a user whose chain has 1,000 blocks (a creation, then
//    renewals alternating between two key pairs, each signature-checked)
//    costs one validation of the whole chain plus its requests; the
//    validation is compared with 1,000 raw RSASSA-PSS verifications.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "raw_pss.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "startup/startup.hpp"
#include "support/seed_device.hpp"

namespace {

using namespace morva;
using Steady = std::chrono::steady_clock;

// Prints the message to stderr and exits with status 1, so a benchmark stops at its first failure
// instead of printing timings for work that did not happen.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_contacts: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a successful Result; on error it dies with the label `what` followed by
// the error's text.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
// Same as the Result overload, for calls that return only a Status.
void must(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Text());
}

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Best of a few runs (the machine may be busy).
template <class F>
double best(int runs, F&& f) {
  // Starts at 1e9 seconds so the first run always replaces it; with `runs` at zero or below, 1e9
  // comes back unchanged.
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Steady::now();
    f();
    b = std::min(b, secondsSince(t0));
  }
  return b;
}

// A user whose chain has `length` blocks, put straight into the server's
// state (blocks made and signed by the library).
std::vector<sigchain::Block> longChainUser(fake_server::ApiServer& server, const std::string& userId,
                                           const std::string& deviceId, const asymkey::PrivateKey (&keys)[4],
                                           std::size_t length) {
  // Blocks are built in order because each one needs the hash of the block before it.
  std::vector<sigchain::Block> chain;
  // Block i is stamped start + i, so timestamps rise one second per block and the last block is
  // still 100 seconds in the past; with length 1000 the first block is 1100 s old and the last 101
  // s.
  const std::int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      static_cast<std::int64_t>(length) - 100;
  for (std::size_t i = 0; i < length; ++i) {
    // Pair 0 is keys[0] and keys[1], pair 1 is keys[2] and keys[3]; even blocks publish pair 0 and
    // odd blocks publish pair 1.
    const std::size_t pair = i % 2;  // keys[2*pair] encryption, keys[2*pair+1] signing
    sigchain::CreateTransactionOptions o;
    o.Type = std::string(i == 0 ? sigchain::TypeCreation : sigchain::TypeRenewal);
    o.EncryptionKey = keys[2 * pair].Public();
    o.SigningKey = keys[2 * pair + 1].Public();
    o.DeviceId = deviceId;
    o.SignerDeviceId = deviceId;
    // The creation block is signed by keys[1], the signing key it publishes itself. Each renewal
    // is signed by the previous block's signing key: block 1 (pair 1) is signed with keys[1], and
    // block 2 (pair 0) with keys[3].
    o.SigningPrivateKey = i == 0 ? keys[1] : keys[2 * (1 - pair) + 1];
    o.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(start + static_cast<std::int64_t>(i)));
    o.Position = static_cast<std::int64_t>(i);
    // The creation block has no predecessor, so its PreviousHash is empty.
    o.PreviousHash = chain.empty() ? "" : chain.back().Signature.Hash;
    chain.push_back(must(sigchain::CreateSigchainTransaction(o), "create block"));
  }
  // The pair of the final block, which the device record must carry: with length 1000 it is 1, so
  // keys[2] and keys[3].
  const std::size_t last = (length - 1) % 2;
  // The user and device are written straight into the server's state, so building the chain sends
  // no request and adds nothing to the journal.
  server.WithState([&](fake_server::ServerState& st) {
    fake_server::UserRecord u{.Id = userId, .DisplayName = "long chain", .TeamId = st.DefaultTeamId,
                              .DeviceIds = {deviceId}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Each stored entry's Hash and Position match its block, and Position equals the block's
      // index in the chain.
      u.Chain.push_back(fake_server::ChainEntry{.Block = nlohmann::json(chain[i]), .Hash = chain[i].Signature.Hash,
                                                .Position = static_cast<std::int64_t>(i),
                                                .Created = fake_server::NowText()});
    }
    st.Users[userId] = std::move(u);
    // The device's keys and key hashes are the final block's, so the server's device matches the
    // chain's current keys.
    fake_server::DeviceRecord d{.Id = deviceId, .UserId = userId, .EncryptionKey = keys[2 * last].Public().ToB64(),
                                .SigningKey = keys[2 * last + 1].Public().ToB64(),
                                .EncryptionKeyHash = keys[2 * last].Public().GetHash(),
                                .SigningKeyHash = keys[2 * last + 1].Public().GetHash(),
                                .State = fake_server::kDeviceActive, .Provisioned = true,
                                .Created = fake_server::NowText(), .Updated = fake_server::NowText()};
    st.Devices[deviceId] = std::move(d);
  });
  return chain;
}

}  // namespace

int main() {
  EnsureStarted();
  const auto wall = Steady::now();
  fake_server::ApiServer server;

  // keys[0] and keys[1] belong to the instance's user, keys[2] and keys[3] are shared by every
  // seeded contact, and all four alternate in the long chain.
  asymkey::PrivateKey keys[4];
  for (auto& k : keys) k = must(asymkey::Generate(2048), "generate");

  // The instance under test, acting as a seeded user.
  auto me = must(fake_server::SeedUser(server, {.EncryptionKey = keys[0], .SigningKey = keys[1]}), "seed");
  sdk::InitializeOptions options;
  options.ApiURL = server.BaseURL();
  options.Database = std::make_shared<sdk::MemoryStorage>();
  options.KeySize = 2048;
  options.AppId = "00000000-0000-4000-8000-000000000001";
  options.Platform = "bench";
  options.LogLevel = 7;
  auto state = must(sdk::Initialize(options), "initialize");
  if (!sdk::testing::SeedCurrentDevice(*state, me.CurrentDevice())) std::abort();
  // Held for the whole benchmark and released only just before Close.
  std::shared_lock device(state->locks().currentDeviceLock);

  // The limit of a request: one bare authenticated request (heartbeat).
  auto heartbeat = sdk::autoLogin(*state, [&](const sdk::emptyInterface& r) { return state->apiClient().heartbeat(r); });
  // One call runs before timing, so first-use costs stay out of the measured runs.
  must(heartbeat(sdk::emptyInterface{}), "heartbeat");
  // Best of 5 batches of 20 heartbeats, divided by 20: the time of one bare request.
  const double request = best(5, [&] {
                           for (int i = 0; i < 20; ++i) must(heartbeat(sdk::emptyInterface{}), "heartbeat");
                         }) /
                         20;

  std::printf("contacts refresh of N known, unchanged contacts (one bare request: %.3f ms)\n", request * 1e3);
  std::printf("%6s %10s %10s %8s %8s %12s %14s %10s %14s %10s\n", "N", "checks", "ceil(N/10)", "pages", "searches",
              "refresh ms", "bare-req ms", "ratio", "raw-check ms", "ratio");
  std::vector<std::string> ids;
  // `ids` keeps its users from the previous size, so each size seeds only the new ones: 10 first,
  // then 90, then 900.
  for (std::size_t n : {10u, 100u, 1000u}) {
    while (ids.size() < n) {
      ids.push_back(must(fake_server::SeedUser(server, {.EncryptionKey = keys[2], .SigningKey = keys[3]}), "seed")
                        .UserId);
    }
    // This untimed refresh makes every id a known contact. The journal is cleared afterwards, so
    // the request counts cover only the timed refreshes.
    must(morva::sdk::contacts::getUpdatedContacts(*state, ids), "first refresh");  // now all known
    server.journal().Clear();
    const int runs = 3;
    const double t = best(runs, [&] { must(morva::sdk::contacts::getUpdatedContacts(*state, ids), "refresh"); });
    // The checks add up over the `runs` refreshes, so they are divided by runs. Pages and searches
    // must be zero, so they need no division.
    const std::size_t checks = server.RequestCount("POST", "/api/sigchain/check_users/") / runs;
    const std::size_t pages = server.RequestCount("GET", "/api/sigchain/[^/]+/");
    const std::size_t searches = server.RequestCount("POST", "/api/user/search/");
    // ceil(n/10) in integers: 10 gives 1, 100 gives 10 and 1000 gives 100.
    const std::size_t expected = (n + 9) / 10;
    if (checks != expected || pages != 0 || searches != 0) die("unchanged contacts cost more than the users checks");
    // The same users-check requests sent straight through the API client.
    const double direct = best(runs, [&] {
      // Chunks of ten ids, with the last one cut short by min, so the chunk count matches
      // `expected`.
      for (std::size_t i = 0; i < ids.size(); i += 10) {
        sdk::checkUsersRequest chunk;
        chunk.Users.assign(ids.begin() + static_cast<std::ptrdiff_t>(i),
                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 10)));
        must(state->apiClient().checkUsers(chunk), "check users");
      }
    });
    // The floor for a refresh is one bare request per users-check it needs.
    const double limit = request * static_cast<double>(expected);
    std::printf("%6zu %10zu %10zu %8zu %8zu %12.3f %14.3f %10.2f %14.3f %10.2f\n", n, checks, expected, pages,
                searches, t * 1e3, limit * 1e3, t / limit, direct * 1e3, t / direct);
  }

  // Searching a user with a 1,000-block chain.
  constexpr std::size_t kLength = 1000;
  const std::string longUser = "10000000-0000-4000-8000-000000000001";
  const auto chain = longChainUser(server, longUser, "10000000-0000-4000-8000-0000000000d1", keys, kLength);
  server.journal().Clear();
  double search = 1e9;
  for (int run = 0; run < 3; ++run) {
    // The contact is removed before each run, so every search fetches and validates the whole
    // chain again instead of using a stored contact.
    state->store().contacts.del(longUser);
    const auto t0 = Steady::now();
    auto found = must(morva::sdk::contacts::searchUnlocked(*state, longUser, true, true), "search");
    search = std::min(search, secondsSince(t0));
    if (!found || found->Sigchain.Blocks.size() != kLength) die("search did not return the whole chain");
  }
  // Counted before the direct fetch below runs, so only the three searches' chain pages are
  // included.
  const std::size_t pages = server.RequestCount("GET", "/api/sigchain/[^/]+/") / 3;
  const double fetch = best(3, [&] {
    must(state->apiClient().retrieveSigchain(sdk::retrieveSigchainRequest{.UserId = longUser}), "fetch");
  });
  const std::size_t searches = server.RequestCount("POST", "/api/user/search/") / 3;
  const double validation =
      best(3, [&] { must(sigchain::CheckSigchainTransactions(chain, false), "validate"); });
  // A message about the size of a block's canonical form; it is signed once with keys[1] and then
  // verified many times.
  const std::string data = "a block's canonical form stands about this long, give or take some bytes: " +
                           std::string(200, 'x');
  const Bytes sig = must(keys[1].Sign(AsBytes(data)), "sign");
  // Best of 5 batches of 200 verifications, divided by 200: the time of one RSASSA-PSS verify,
  // printed below scaled to kLength blocks.
  const double verify = best(5, [&] {
                          for (int i = 0; i < 200; ++i) {
                            if (!bench::RawPssVerify(keys[1].Public().Native(), data, sig)) die("raw verify");
                          }
                        }) /
                        200;
  std::printf("\nsearch of a user whose chain has %zu blocks (2048-bit keys)\n", kLength);
  std::printf("  requests: %zu chain pages + %zu search\n", pages, searches);
  std::printf("  search total            %10.2f ms\n", search * 1e3);
  std::printf("  chain pages alone        %10.2f ms\n", fetch * 1e3);
  std::printf("  one chain validation    %10.2f ms  (%.3f of the search)\n", validation * 1e3, validation / search);
  std::printf("  %zu raw PSS verifies   %10.2f ms\n", kLength, verify * kLength * 1e3);
  // A value near 1 means the chain validation costs little beyond one signature check per block.
  std::printf("  validation / (blocks x PSS verify) = %.2f\n", validation / (verify * kLength));
  // Everything in the search except validation, also given as a count of bare requests.
  std::printf("  rest of the search (requests, JSON, store) %.2f ms = %.2f bare requests\n",
              (search - validation) * 1e3, (search - validation) / request);
  std::printf("  (the chain pages' time is mostly the fake server compressing its answers)\n");
  std::printf("\nwall time %.1f s\n", secondsSince(wall));
  // The device lock is released before Close.
  device.unlock();
  must(state->Close(), "close");
  return 0;
}
