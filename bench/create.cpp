// Creating a session for N recipient devices, client side only: the fake
// server runs in a forked child process, so this process's CPU time is the
// client's (the wraps, the users-checks of the contacts refresh, the
// creation body, the answers). The limit is N raw OAEP wraps of the session
// key with a key of the same size, measured in the same run. Contacts are
// known (a first creation learns them); each measured creation refreshes them
// (one users-check per ten) as every creation does.
//
//   build/bench/bench_create [reps, default 7] [bits] [N]
//
// With bits and N, only that case runs (for a profiler).
//
// Targets: client CPU <= 1.5 x the wraps at 2048 bits, <= 1.2 x at 4096.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "startup/startup.hpp"
#include "utils/encoding.hpp"

#include "child_server.hpp"

namespace {

using namespace morva;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {2048, 4096};
constexpr std::size_t kCounts[] = {1, 10, 100, 1000};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_create: %s\n", what.c_str());
  std::exit(1);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string LoadAverage() {
  char text[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string s(text);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int onlyBits = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::size_t onlyN = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 0;
  const std::size_t most = kCounts[std::size(kCounts) - 1];
  // Per size: the creator's exported identity, then the recipients' ids.
  bench::ChildServer server([most](fake_server::ApiServer& api) {
    std::vector<std::string> lines;
    for (int bits : kSizes) {
      auto seeded = bench::ChildServer::SeedCreatorAndUsers(api, bits, most);
      lines.insert(lines.end(), seeded.begin(), seeded.end());
    }
    return lines;
  });
  const auto lines = server.Lines();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows show as they come
  EnsureStarted();

  std::printf("session creation, client CPU and wall time against N raw OAEP wraps; server in its own process; "
              "%d reps; load average %s\n",
              reps, LoadAverage().c_str());
  std::printf("%5s %6s %13s %13s %13s %9s %9s %12s\n", "bits", "N", "CPU min ms", "CPU med ms", "wraps min ms",
              "min x", "med x", "wall med ms");
  const SecureBytes keyBytes = symmetric_key::Generate()->Encode();
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    const int bits = kSizes[s];
    if (onlyBits != 0 && bits != onlyBits) continue;
    auto identity = utils::Base64Decode(lines.at(2 * s));
    if (!identity) Die("identity");
    std::vector<std::string> ids;
    for (std::size_t at = 0; at <= lines.at(2 * s + 1).size();) {
      std::size_t end = lines[2 * s + 1].find(' ', at);
      if (end == std::string::npos) end = lines[2 * s + 1].size();
      ids.push_back(lines[2 * s + 1].substr(at, end - at));
      at = end + 1;
    }
    sdk::InitializeOptions o;
    o.ApiURL = server.URL();
    o.AppId = server.AppId();
    o.Database = std::make_shared<sdk::MemoryStorage>();
    o.KeySize = bits;
    o.Platform = "bench";
    o.LogLevel = 7;
    auto state = sdk::Initialize(o);
    if (!state) Die("initialize: " + state.error().Text());
    if (auto in = sdk::accounts::ImportIdentity(**state, *identity); !in) Die("import: " + in.error().Text());
    auto wrapKey = asymkey::Generate(bits);
    if (!wrapKey) Die("key generation");
    const asymkey::PublicKey pub = wrapKey->Public();

    for (std::size_t n : kCounts) {
      if (onlyN != 0 && n != onlyN) continue;
      std::vector<sdk::RecipientWithRights> to;
      for (std::size_t i = 0; i < n; ++i) to.push_back({ids[i], std::nullopt});
      if (!sdk::sessions::CreateEncryptionSession(**state, to, false, "")) Die("create (learning the contacts)");
      std::vector<double> cpu;
      std::vector<double> wall;
      std::vector<double> wraps;
      for (int r = 0; r < reps; ++r) {
        const double c0 = CpuSeconds();
        const auto t0 = Clock::now();
        auto created = sdk::sessions::CreateEncryptionSession(**state, to, false, "");
        wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        cpu.push_back(CpuSeconds() - c0);
        if (!created) Die("create: " + created.error().Text());
        const double w0 = CpuSeconds();
        for (std::size_t i = 0; i < n; ++i) {
          if (!pub.Encrypt(keyBytes)) Die("wrap");
        }
        wraps.push_back(CpuSeconds() - w0);
      }
      // getrusage ticks are coarse for one wrap: the ratio uses the totals.
      const double wrapMin = Min(wraps);
      const double wrapMed = Median(wraps);
      std::printf("%5d %6zu %13.2f %13.2f %13.2f %9.2f %9.2f %12.2f\n", bits, n, Min(cpu) * 1e3, Median(cpu) * 1e3,
                  wrapMin * 1e3, wrapMin > 0 ? Min(cpu) / wrapMin : 0.0, wrapMed > 0 ? Median(cpu) / wrapMed : 0.0,
                  Median(wall) * 1e3);
    }
  }
  std::printf("targets: <= 1.5 x at 2048 bits, <= 1.2 x at 4096 (N = 10 to 1,000)\n");
  return 0;
}
