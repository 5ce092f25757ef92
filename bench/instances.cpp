// Many logged-in instances in one process, as a service acting for many
// users holds them: each with its own file database, logged in by importing
// an identity (one request to the server each). Reports the library's
// threads, descriptors and resident memory per instance while the instances
// are busy and once they are idle (after the pooled connections' idle time),
// and the time to open, log in and close them.
//
// The fake server runs in a child process (forked before any thread starts),
// so every thread and descriptor counted here is the library's or the
// benchmark's own. It closes a connection idle for 1 s, so that its workers
// are not held long by the clients' idle connections; the client side is
// what is measured.
//
//   build/bench/bench_instances [instances, default 10000]
//
// Targets: at most 8 library threads in all, at most 2 descriptors per idle
// instance (one is the database lock).
#include <dirent.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_helper/handle_pool.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/file_storage.hpp"
#include "startup/startup.hpp"
#include "utils/encoding.hpp"

#include "child_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_instances: %s\n", what.c_str());
  std::exit(1);
}

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the DIR's own descriptor
}

struct Usage {
  int threads;
  int fds;
  double rssMiB;
};

Usage Now() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"),
          static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0)};
}

void Print(const char* when, const Usage& u, const Usage& base, int n) {
  std::printf("%-34s threads %5d (library %d)  descriptors %6d (%.2f per instance)  RSS %8.1f MiB (%.1f KiB per instance)\n",
              when, u.threads, u.threads - base.threads, u.fds, static_cast<double>(u.fds - base.fds) / n, u.rssMiB,
              (u.rssMiB - base.rssMiB) * 1024.0 / n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Each open instance holds two descriptors (its folder's and its lock
  // file's locks); the rest of the process keeps a few hundred at most.
  constexpr rlim_t kReserved = 256;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > kReserved &&
      static_cast<rlim_t>(n) * 2 > lim.rlim_cur - kReserved) {
    const int fit = static_cast<int>((lim.rlim_cur - kReserved) / 2);
    std::printf("the descriptor limit (%llu) holds %d instances, not %d: measuring %d\n",
                static_cast<unsigned long long>(lim.rlim_cur), fit, n, fit);
    n = fit;
  }
  bench::ChildServer server([](morva::fake_server::ApiServer& api) {
    // Idle connections hold a server worker for a second at most.
    api.server().SetKeepAliveTimeout(std::chrono::seconds(1));
    auto user = morva::fake_server::SeedUser(api);
    if (!user) Die("seeding the user: " + user.error().Text());
    auto exported = user->ExportIdentity();
    if (!exported) Die("exporting the identity");
    return std::vector<std::string>{morva::utils::Base64Encode(*exported)};
  });
  const std::string url = server.URL();
  const std::string appId = server.AppId();
  auto identity = morva::utils::Base64Decode(server.Lines().at(0));
  if (!identity) Die("identity");

  morva::EnsureStarted();
  const auto root = std::filesystem::temp_directory_path() / ("morva-instances-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  const Usage base = Now();
  std::printf("%d logged-in instances, file databases, descriptor limit %llu, load average at start %s\n", n,
              static_cast<unsigned long long>(lim.rlim_cur), [] {
                static char text[64] = "?";
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
                  std::fclose(f);
                }
                return text;
              }());
  Print("before", base, base, n);

  std::vector<std::shared_ptr<morva::sdk::State>> instances;
  instances.reserve(static_cast<std::size_t>(n));
  std::vector<double> loginMs;
  Usage peak = base;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const auto dir = root / std::to_string(i);
    std::filesystem::create_directory(dir);
    unsigned char key[64];
    if (RAND_bytes(key, sizeof key) != 1) Die("RAND_bytes");
    auto db = morva::sdk::FileStorage::New(morva::ByteView(key, sizeof key), dir.string());
    if (!db) Die("database: " + db.error().Text());
    morva::sdk::InitializeOptions o;
    o.ApiURL = url;
    o.AppId = appId;
    o.Database = std::shared_ptr<morva::sdk::Database>(std::move(*db));
    o.KeySize = 1024;
    o.Platform = "bench";
    o.LogLevel = 7;
    auto state = morva::sdk::Initialize(o);
    if (!state) Die("initialize: " + state.error().Text());
    if (auto in = morva::sdk::accounts::ImportIdentity(**state, *identity); !in) Die("import identity: " + in.error().Text());
    instances.push_back(std::move(*state));
    loginMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i % 500 == 499) {
      const Usage u = Now();
      peak.threads = std::max(peak.threads, u.threads);
      peak.fds = std::max(peak.fds, u.fds);
    }
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(loginMs.begin(), loginMs.end());
  const Usage busy = Now();
  Print("all logged in", busy, base, n);
  std::printf("%-34s threads %5d  descriptors %6d\n", "peak while logging in (every 500)", peak.threads, peak.fds);
  std::printf("open + log in: %.1f s in all; per instance min %.2f ms, median %.2f ms\n", openSeconds, loginMs.front(),
              loginMs[loginMs.size() / 2]);

  // Past the pooled connections' idle time, plus the sweep's period.
  const auto idle = morva::api_helper::detail::HandlePool::kIdleClose * 5 / 4 + std::chrono::seconds(2);
  std::this_thread::sleep_for(idle);
  const Usage rest = Now();
  Print("idle", rest, base, n);
  const int libraryThreads = rest.threads - base.threads;
  const double fdsEach = static_cast<double>(rest.fds - base.fds) / n;
  std::printf("targets: library threads %d (<= 8: %s), descriptors per idle instance %.2f (<= 2: %s)\n",
              libraryThreads, libraryThreads <= 8 ? "met" : "MISSED", fdsEach, fdsEach <= 2.0 ? "met" : "MISSED");

  const auto t1 = Clock::now();
  for (auto& s : instances) {
    if (auto closed = s->Close(); !closed) Die("close: " + closed.error().Text());
  }
  instances.clear();
  const double closeSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Print("all closed", Now(), base, n);
  std::printf("close: %.2f s in all (%.3f ms per instance)\n", closeSeconds, closeSeconds * 1e3 / n);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
