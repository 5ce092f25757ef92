// Learning many users in one session creation, and opening a database that
// holds many contacts, on the file database.
//
//   ninja -C build bench_learn && ./build/bench/bench_learn [repetitions, default 3] [users ...] [-- contacts ...]
//
// learn: one CreateEncryptionSession for N users the instance has never seen
//        (250, 1,000, 2,000 by default): every user is searched, its chain
//        validated and stored. The file database against the memory
//        database (the limit: the same work with nothing written), and the
//        growth factor of each from one N to the next.
// open:  Initialize + Close of an instance on a file database holding K
//        contacts (1,000 and 10,000 by default; real contacts of 2048-bit
//        users, one device and a creation block each), against its floor:
//        reading the five store files and decrypting them. Peak resident
//        memory growth of each side (the peak during the timed work minus
//        the resident memory before it).
//
// Every measurement runs in a process of its own (this program started again
// with "--side"); the fake server runs in a forked child of the parent, so a
// side's time is the client's with the server's answers. Figures are min /
// median over the repetitions. The database directories are made under the
// system's temporary directory (on a real disk for the fsyncs to mean
// anything) and removed at the end.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

#include "child_server.hpp"
#include "spawn.hpp"

namespace {

using namespace morva;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUsers[] = {250, 1000, 2000};
constexpr std::size_t kContacts[] = {1000, 10000};
constexpr const char* kDatabaseKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                                        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_learn: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
R Check(R r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return r;
}

Bytes DatabaseKey() { return *utils::HexDecode(kDatabaseKeyHex); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  }
  return 0;
}
// Resets the peak resident memory to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::shared_ptr<sdk::State> Open(const std::string& url, const std::string& appId, std::shared_ptr<sdk::Database> db) {
  sdk::InitializeOptions o;
  o.ApiURL = url;
  o.AppId = appId;
  o.Database = std::move(db);
  o.KeySize = 2048;
  o.Platform = "bench";
  o.LogLevel = 7;
  return *Check(sdk::Initialize(o), "initialize");
}

std::shared_ptr<sdk::Database> FileDatabase(const std::string& dir) {
  return std::shared_ptr<sdk::FileStorage>(*Check(sdk::FileStorage::New(DatabaseKey(), dir), "file database"));
}

// ---- the sides, each in a process of its own

// learn <file|memory> <url> <app id> <identity> <ids file> <N> <dir>: prints the seconds.
int LearnSide(char** a) {
  EnsureStarted();
  const std::string kind = a[0], url = a[1], appId = a[2];
  const Bytes identity = *utils::Base64Decode(a[3]);
  std::ifstream idsFile(a[4]);
  std::stringstream ids;
  ids << idsFile.rdbuf();
  const std::size_t n = static_cast<std::size_t>(std::atol(a[5]));
  auto db = kind == "file" ? FileDatabase(a[6]) : std::make_shared<sdk::MemoryStorage>();
  auto state = Open(url, appId, db);
  Check(sdk::accounts::ImportIdentity(*state, identity), "import");
  std::vector<sdk::RecipientWithRights> to;
  for (const auto& id : Split(ids.str())) {
    if (to.size() == n) break;
    to.push_back({id, std::nullopt});
  }
  const auto t0 = Clock::now();
  Check(sdk::sessions::CreateEncryptionSession(*state, to, false, ""), "create");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  Check(state->Close(), "close");
  std::printf("%.6f\n", s);
  return 0;
}

// open <instance|floor> <dir>: prints the seconds and the peak growth in MiB.
int OpenSide(char** a) {
  EnsureStarted();
  const std::string kind = a[0], dir = a[1];
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  const auto t0 = Clock::now();
  if (kind == "instance") {
    auto state = Open("http://127.0.0.1:1", "00000000-0000-4000-8000-000000000000", FileDatabase(dir));
    Check(state->Close(), "close");
  } else {
    const auto key = *symmetric_key::Decode(DatabaseKey());
    for (auto name : {sdk::kCurrentDeviceFile, sdk::kContactsFile, sdk::kConnectorsFile, sdk::kGroupsFile,
                      sdk::kEncryptionSessionsFile}) {
      auto content = Check(sdk::detail::ReadWholeFile(dir + "/" + std::string(name)), "read");
      if (*content && !(*content)->empty()) Check(key.DecryptSecure(**content), "decrypt");
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.6f %.2f\n", s, StatusMiB("VmHWM") - before);
  return 0;
}

// A database of `k` contacts: one real contact learned from the server,
// stored again under k ids.
void MakeContactsDatabase(const std::string& dir, const std::string& url, const std::string& appId,
                          const Bytes& identity, const std::string& someUser, std::size_t k) {
  auto state = Open(url, appId, FileDatabase(dir));
  Check(sdk::accounts::ImportIdentity(*state, identity), "import");
  Check(sdk::sessions::CreateEncryptionSession(*state, {{someUser, std::nullopt}}, false, ""), "create");
  const auto learned = state->store().contacts.snapshot(someUser);
  if (!learned) Die("no contact learned");
  for (std::size_t i = 0; i < k; ++i) {
    sdk::contact c = *learned;
    char id[64];
    std::snprintf(id, sizeof id, "c0000000-0000-4000-8000-%012zu", i);
    c.Id = id;
    state->store().contacts.set(std::move(c));
  }
  Check(state->saveContacts(), "write contacts");
  Check(state->Close(), "close");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--side") {
    if (std::string(argv[2]) == "learn" && argc == 10) return LearnSide(argv + 3);
    if (std::string(argv[2]) == "open" && argc == 5) return OpenSide(argv + 3);
    Die("bad side arguments");
  }
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::size_t> users, contacts;
  bool afterDash = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      afterDash = true;
      continue;
    }
    (afterDash ? contacts : users).push_back(static_cast<std::size_t>(std::atol(argv[i])));
  }
  if (users.empty() && !afterDash) users.assign(std::begin(kUsers), std::end(kUsers));
  if (contacts.empty()) contacts.assign(std::begin(kContacts), std::end(kContacts));
  const std::size_t most = users.empty() ? 1 : *std::max_element(users.begin(), users.end());

  ::bench::ChildServer server([most](fake_server::ApiServer& api) {
    return ::bench::ChildServer::SeedCreatorAndUsers(api, 2048, most);
  });
  const auto lines = server.Lines();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  EnsureStarted();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("bench_learn_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const std::string idsPath = (root / "ids").string();
  std::ofstream(idsPath) << lines.at(1);

  std::printf("learning N new users in one session creation (2048-bit users), %d reps, each in a process of its own\n",
              reps);
  std::printf("%6s %12s %12s %12s %12s %9s %9s %9s %9s\n", "N", "file min s", "file med s", "mem min s", "mem med s",
              "f/m min", "f/m med", "file grow", "mem grow");
  double lastFile = 0, lastMem = 0;
  std::size_t lastN = 0;
  for (std::size_t n : users) {
    std::vector<double> file, mem;
    for (int r = 0; r < reps; ++r) {
      for (const char* kind : {"file", "memory"}) {
        const std::string dir = (root / ("learn_" + std::to_string(n) + "_" + std::to_string(r))).string();
        auto run = morva::bench::Spawn({self, "--side", "learn", kind, server.URL(), server.AppId(), lines.at(0), idsPath,
                                 std::to_string(n), dir});
        (std::string(kind) == "file" ? file : mem).push_back(std::atof(run.output.c_str()));
        std::filesystem::remove_all(dir);
      }
    }
    // Growth: how much more each side costs per the growth of N (1 = linear).
    const double fileGrow = lastN ? (Median(file) / lastFile) / (double(n) / double(lastN)) : 0;
    const double memGrow = lastN ? (Median(mem) / lastMem) / (double(n) / double(lastN)) : 0;
    std::printf("%6zu %12.3f %12.3f %12.3f %12.3f %9.2f %9.2f %9.2f %9.2f\n", n, Min(file), Median(file), Min(mem),
                Median(mem), Min(file) / Min(mem), Median(file) / Median(mem), fileGrow, memGrow);
    lastFile = Median(file);
    lastMem = Median(mem);
    lastN = n;
  }
  if (!users.empty()) {
    std::printf("growth: (time ratio) / (N ratio) from the row above, 1.00 = linear; target file/memory <= 2 at 2,000\n");
  }

  std::printf("\nopening a file database of K contacts: Initialize + Close against reading + decrypting its files\n");
  std::printf("%6s %12s %12s %12s %12s %9s %9s %11s %11s %7s\n", "K", "open min ms", "open med ms", "floor min ms",
              "floor med ms", "min x", "med x", "open MiB", "floor MiB", "MiB x");
  for (std::size_t k : contacts) {
    const std::string dir = (root / ("open_" + std::to_string(k))).string();
    MakeContactsDatabase(dir, server.URL(), server.AppId(), *utils::Base64Decode(lines.at(0)), Split(lines.at(1)).at(0),
                         k);
    std::vector<double> open, floor, openMiB, floorMiB;
    for (int r = 0; r < reps; ++r) {
      for (const char* kind : {"instance", "floor"}) {
        auto run = morva::bench::Spawn({self, "--side", "open", kind, dir});
        const auto words = Split(run.output);
        if (words.size() != 2) Die("open side output");
        const bool ours = std::string(kind) == "instance";
        (ours ? open : floor).push_back(std::atof(words[0].c_str()));
        (ours ? openMiB : floorMiB).push_back(std::atof(words[1].c_str()));
      }
    }
    std::printf("%6zu %12.1f %12.1f %12.1f %12.1f %9.2f %9.2f %11.1f %11.1f %7.2f\n", k, Min(open) * 1e3,
                Median(open) * 1e3, Min(floor) * 1e3, Median(floor) * 1e3, Min(open) / Min(floor),
                Median(open) / Median(floor), Median(openMiB), Median(floorMiB), Median(openMiB) / Median(floorMiB));
    std::filesystem::remove_all(dir);
  }
  std::printf("targets: open <= 3 x read + decrypt, peak growth <= 2 x the floor's\n");
  std::filesystem::remove_all(root);
  return 0;
}
