// Mass re-encryption against its limit, in one run: for K keys missing on a
// user's new device (2048-bit encryption keys on both devices), the client's
// CPU time in MassReencrypt against K raw OpenSSL RSA-OAEP unwraps plus K
// raw wraps on one core, its wall time against the same single-core figure
// (the unwraps run on a small worker pool), the requests sent against
// ceil(K / batch), and the growth of the peak RSS during the call.
//
//   ninja -C build bench_reencrypt && ./build/bench/bench_reencrypt [K ...]
//
// Default K: 100 and 1,000 (pass 10000 for the long run). The fake API server
// runs in process; its threads' CPU time (read from /proc/self/task before
// and after) is taken out of the process's, and what remains is the
// client's: the caller's thread plus the workers. The raw figure is measured
// on up to 300 keys and scaled to K.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/database.hpp"
#include "startup/startup.hpp"
#include "utils/bytes.hpp"
#include "utils/encoding.hpp"
#include "support/seed_device.hpp"

using namespace morva;

namespace {

constexpr std::int64_t kBatch = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_reencrypt: %s\n", what.c_str());
  std::exit(1);
}

double Clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// CPU seconds of every thread of this process but the caller's, by id.
std::map<std::string, double> OtherThreadsCpu() {
  std::map<std::string, double> out;
  const long ticks = sysconf(_SC_CLK_TCK);
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name (which may hold spaces): utime is the
    // 12th, stime the 13th.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::stod(field);
      if (i == 13) stime = std::stod(field);
    }
    out[tid] = (utime + stime) / static_cast<double>(ticks);
  }
  closedir(dir);
  return out;
}

// Seconds one core spends on `n` raw unwraps and `n` raw wraps (OpenSSL
// RSA-OAEP, SHA-1, empty label) of 68-byte texts (a key and its CRC-32).
double RawPair(const asymkey::PrivateKey& from, const asymkey::PublicKey& to, std::size_t n) {
  EVP_PKEY* priv = nullptr;
  EVP_PKEY* pub = nullptr;
  {
    const SecureBytes der = from.Encode();
    const unsigned char* p = der.data();
    priv = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    const Bytes pubDer = to.Encode();
    const unsigned char* q = pubDer.data();
    pub = d2i_PUBKEY(nullptr, &q, static_cast<long>(pubDer.size()));
  }
  if (priv == nullptr || pub == nullptr) Die("raw keys");
  const Bytes plain(68, 0x5a);
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < n; ++i) {
    auto s = from.Public().Encrypt(ByteView(plain.data(), 64));
    if (!s) Die("seal");
    sealed.push_back(*s);
  }
  std::vector<unsigned char> out(512);
  const double t0 = Clock(CLOCK_THREAD_CPUTIME_ID);
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> d(EVP_PKEY_CTX_new(priv, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = out.size();
    if (EVP_PKEY_decrypt_init(d.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(d.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_decrypt(d.get(), out.data(), &len, sealed[i].data(), sealed[i].size()) != 1) {
      Die("raw unwrap");
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> w(EVP_PKEY_CTX_new(pub, nullptr), EVP_PKEY_CTX_free);
    len = out.size();
    if (EVP_PKEY_encrypt_init(w.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(w.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(w.get(), out.data(), &len, plain.data(), plain.size()) != 1) {
      Die("raw wrap");
    }
  }
  const double seconds = Clock(CLOCK_THREAD_CPUTIME_ID) - t0;
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
  return seconds;
}

struct Keys {
  asymkey::PrivateKey oldEnc, newEnc, sign;
};

void RunOne(const Keys& keys, std::size_t k) {
  fake_server::ApiServer server;
  server.SetMissingKeysPageSize(kBatch);
  auto user = fake_server::SeedUser(server, {.EncryptionKey = keys.oldEnc, .SigningKey = keys.sign});
  if (!user) Die(user.error().Text());
  auto target = fake_server::AddSeededDevice(server, *user, {.EncryptionKey = keys.newEnc, .SigningKey = keys.sign});
  if (!target) Die(target.error().Text());

  // K sessions of the user whose key only the old device has.
  const std::string hash = keys.oldEnc.Public().GetHash();
  server.WithState([&](fake_server::ServerState& s) {
    const Bytes sessionKey(64, 0x21);
    for (std::size_t i = 0; i < k; ++i) {
      auto sealed = keys.oldEnc.Public().Encrypt(sessionKey);
      if (!sealed) Die("seal");
      fake_server::MessageRecord m{.Id = fake_server::NewUUID(), .OwnerId = user->UserId};
      m.Tokens.push_back({user->DeviceId, hash, utils::Base64Encode(*sealed)});
      m.UserRights[user->UserId] = {.Read = true, .Forward = true, .Revoke = true};
      const std::string id = m.Id;
      s.Messages[id] = std::move(m);
    }
  });

  sdk::InitializeOptions o;
  o.ApiURL = server.BaseURL();
  o.Database = std::make_shared<sdk::MemoryStorage>();
  o.KeySize = 2048;
  o.AppId = server.AppId();
  o.Platform = "bench";
  o.LogLevel = 7;
  auto state = sdk::Initialize(o);
  if (!state) Die(state.error().Text());
  if (!sdk::testing::SeedCurrentDevice(**state, user->CurrentDevice())) std::abort();
  // The own contact is learnt before the measure.
  if (!sdk::reencryption::DevicesMissingKeys(**state, true)) Die("devices missing keys");

  const sdk::MassReencryptOptions options{.RetrieveBatchSize = kBatch, .WaitProvisioning = true};
  server.journal().Clear();
  const double rssBefore = PeakRssMiB();
  const auto othersBefore = OtherThreadsCpu();
  const double processBefore = Clock(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall0 = std::chrono::steady_clock::now();
  auto out = sdk::reencryption::MassReencrypt(**state, target->DeviceId, options);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double process = Clock(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
  double serverCpu = 0;
  for (const auto& [tid, after] : OtherThreadsCpu()) {
    auto before = othersBefore.find(tid);
    if (before != othersBefore.end()) serverCpu += after - before->second;
  }
  const double rssGrowth = PeakRssMiB() - rssBefore;
  if (!out) Die(out.error().Text());
  if (out->Reencrypted != static_cast<std::int64_t>(k)) Die("not every key re-encrypted");
  const std::size_t lists = server.RequestCount("GET", "/api/device/[^/]+/missing_encrypted_message_keys/");
  const std::size_t uploads = server.RequestCount("POST", "/api/device/[^/]+/add_encrypted_message_keys/");
  const double client = process - serverCpu;

  const std::size_t sample = std::min<std::size_t>(k, 300);
  const double raw = RawPair(keys.oldEnc, keys.newEnc.Public(), sample) * static_cast<double>(k) /
                     static_cast<double>(sample);
  // The client waits while the in-process server answers: its own wall time
  // is the call's less the server threads' CPU time.
  const double clientWall = wall - serverCpu;
  std::printf("%7zu %10.3f %10.3f %7.2f %9.3f %9.3f %9.3f %7.2f %7zu %7zu %9zu %9.1f\n", k, client, raw, client / raw,
              wall, serverCpu, clientWall, clientWall / raw, lists, uploads,
              static_cast<std::size_t>((k + kBatch - 1) / kBatch), rssGrowth);

  if (!(*state)->Close()) Die("close");
}

}  // namespace

int main(int argc, char** argv) {
  EnsureStarted();
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {100, 1000};

  Keys keys;
  auto a = asymkey::PrivateKey::Generate(2048);
  auto b = asymkey::PrivateKey::Generate(2048);
  auto c = asymkey::PrivateKey::Generate(2048);
  if (!a || !b || !c) Die("keys");
  keys = {*a, *b, *c};

  std::printf("mass re-encryption of K missing keys, 2048-bit keys, batches of %lld; raw = K x (OAEP unwrap + OAEP "
              "wrap) on one core\n",
              static_cast<long long>(kBatch));
  std::printf("%7s %10s %10s %7s %9s %9s %9s %7s %7s %7s %9s %9s\n", "K", "client s", "raw s", "cpu/raw", "wall s",
              "server s", "c.wall s", "cw/raw", "lists", "uploads", "ceil(K/b)", "RSS+ MiB");
  for (std::size_t k : sizes) RunOne(keys, k);
  return 0;
}
