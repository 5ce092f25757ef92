// Fault injection between users on the stateful fake API server: "me" on a
// file database whose k-th write fails on demand (so an instance can be
// closed and opened again), a peer on a memory database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../instance/instance_fixture.hpp"
#include "exported_identity/exported_identity.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "support/temp_dir.hpp"

namespace morva::sdk::testing {

// A database whose `failAt`-th write from now (counted over every store)
// fails; 0 fails none. The fault is one of WriteFault.
class FaultyDatabase final : public Database {
 public:
  enum class WriteFault {
    Fails,        // that write fails, later ones go through
    FailsFromIt,  // that write and every later one fail (a full disk)
    // That write dies halfway: the store keeps its previous content and a
    // temporary file holds the first half of the new one (a crash during
    // the write). Needs the folder of a file database.
    HalfWritten,
  };

  // `dir`: the folder of the inner file database (for HalfWritten).
  explicit FaultyDatabase(std::shared_ptr<Database> inner, std::string dir = {})
      : inner_(std::move(inner)), dir_(std::move(dir)) {}
  Status close() override { return inner_->close(); }
  Status initialize() override { return inner_->initialize(); }
  Status readConnectors(connectorsStorage& s) override { return inner_->readConnectors(s); }
  Status readContacts(contactsStorage& s) override { return inner_->readContacts(s); }
  Status readCurrentDevice(currentDeviceStorage& s) override { return inner_->readCurrentDevice(s); }
  Status readEncryptionSessions(encryptionSessionCache& s) override { return inner_->readEncryptionSessions(s); }
  Status readGroups(groupsStorage& s) override { return inner_->readGroups(s); }
  Status writeConnectors(const connectorsStorage& s) override {
    return write(kConnectorsFile, [&] { return inner_->writeConnectors(s); });
  }
  Status writeContacts(const contactsStorage& s) override {
    return write(kContactsFile, [&] { return inner_->writeContacts(s); });
  }
  Status writeCurrentDevice(const currentDeviceStorage& s) override {
    return write(kCurrentDeviceFile, [&] { return inner_->writeCurrentDevice(s); });
  }
  Status writeEncryptionSessions(const encryptionSessionCache& s) override {
    return write(kEncryptionSessionsFile, [&] { return inner_->writeEncryptionSessions(s); });
  }
  Status writeGroups(const groupsStorage& s) override {
    return write(kGroupsFile, [&] { return inner_->writeGroups(s); });
  }

  // The `nth` write from now gets `fault` (1: the next one; 0: none).
  void FailWrite(int nth, WriteFault fault = WriteFault::Fails) {
    fault_ = fault;
    failAt_ = nth > 0 ? writes_ + nth : 0;
  }
  // Every write fails (or none) from now.
  void FailAll(bool fail) { failAll_ = fail; }
  int Writes() const { return writes_; }
  // Whether the write FailWrite named has come.
  bool FaultReached() const { return failAt_ > 0 && writes_ >= failAt_; }

 private:
  template <class F>
  Status write(std::string_view file, F f) {
    const int n = ++writes_;
    const int at = failAt_;
    const bool hit = at > 0 && (n == at || (n > at && fault_ == WriteFault::FailsFromIt));
    if (failAll_ || (hit && fault_ != WriteFault::HalfWritten)) return Fail(Error::Plain("injected write failure"));
    if (!hit) return f();
    return writeHalf(dir_ + "/" + std::string(file), f);
  }

  // The real write, then its effect taken back but for a temporary file
  // holding the first half of what it wrote.
  template <class F>
  Status writeHalf(const std::string& path, F f) {
    std::error_code ec;
    const std::optional<std::string> before = ReadFile(path);
    MORVA_TRY(f());
    const std::optional<std::string> after = ReadFile(path);
    if (before) {
      WriteFile(path + ".restore", *before);
      std::filesystem::rename(path + ".restore", path, ec);
    } else {
      std::filesystem::remove(path, ec);
    }
    WriteFile(path + std::string(kTempInfix) + detail::TempStamp(), after ? after->substr(0, after->size() / 2) : "");
    return Fail(Error::Plain("injected write failure: the write stopped halfway"));
  }
  static std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::shared_ptr<Database> inner_;
  const std::string dir_;
  std::atomic<int> writes_{0};
  std::atomic<int> failAt_{0};
  std::atomic<WriteFault> fault_{WriteFault::Fails};
  std::atomic<bool> failAll_{false};
};

// A scratch folder, in memory when the machine has /dev/shm.
struct ScratchDir : morva::testing::TempDir {
  ScratchDir() : morva::testing::TempDir("morva-faults", Where::MemoryIfAny) {}
};

inline std::string CodeOf(const Error& e) {
  if (const utils::MorvaError* m = e.AsMorva()) return m->Code;
  if (const utils::APIError* a = e.AsAPI()) return a->Code;
  return e.Text();
}
template <class T>
std::string CodeOf(const Result<T>& r) {
  return r ? std::string() : CodeOf(r.error());
}

// The outcome of a call, without its value.
template <class T>
Status Done(const Result<T>& r) {
  if (!r) return Forward(r.error());
  return Ok();
}

// The devices the server's chain of `userId` names, with their key hashes.
inline std::map<std::string, sigchain::Key> ChainDevices(fake_server::ApiServer& server, const std::string& userId) {
  const auto blocks = server.WithState([&](fake_server::ServerState& s) {
    std::vector<sigchain::Block> out;
    for (const auto& entry : s.Users[userId].Chain) out.push_back(sigchain::BlockFromJSON(entry.Block).value());
    return out;
  });
  auto checked = sigchain::CheckSigchainTransactions(blocks, false);
  EXPECT_TRUE(checked) << checked.error().Text();
  return checked ? checked->KnownKeys : std::map<std::string, sigchain::Key>{};
}

// Whether the exported identity `backup` holds the keys the server's chain
// names for its device.
inline bool ChainNamesIdentity(fake_server::ApiServer& server, const SecureBytes& backup) {
  exported_identity::ExportedIdentity identity;
  if (!identity.UnmarshalBSON(backup)) return false;
  const auto devices = ChainDevices(server, identity.UserId);
  auto key = devices.find(identity.KeyId);
  return key != devices.end() && key->second.SigningKeyHash == identity.SigningKey.Public().GetHash() &&
         key->second.EncryptionKeyHash == identity.EncryptionKey.Public().GetHash();
}

// The exchanges of one CreateSubIdentity of `me` on a live session with its
// own contact known, the validation last: measured on a second device after
// a first one. The ids of both devices are added to `made`.
inline std::size_t ExchangesOfOneCreation(fake_server::ApiServer& server, State& me, std::vector<std::string>& made) {
  EXPECT_TRUE(sdk::accounts::Heartbeat(me));
  std::size_t exchanges = 0;
  for (const char* name : {"tablet", "watch"}) {
    const std::size_t e0 = server.Exchanges();
    auto sub = sdk::accounts::CreateSubIdentity(me, {.DeviceName = name});
    EXPECT_TRUE(sub) << sub.error().Text();
    if (sub) made.push_back(sub->DeviceId);
    exchanges = server.Exchanges() - e0;
  }
  return exchanges;
}

// An instance on `db` talking to `server`, cache on and never expiring;
// its lines from info up written to `log` when given, none otherwise.
inline Result<std::shared_ptr<State>> OpenInstance(fake_server::ApiServer& server, std::shared_ptr<Database> db,
                                                    const std::string& name,
                                                    std::shared_ptr<std::ostringstream> log = nullptr) {
  InitializeOptions o = TestOptions(server.BaseURL(), log);
  o.Database = std::move(db);
  o.AppId = server.AppId();
  o.LogLevel = log ? 1 : 7;
  o.EncryptionSessionCacheTTL = std::chrono::nanoseconds(-1);
  o.EncryptionSessionCacheCleanupInterval = std::chrono::nanoseconds(-1);
  o.InstanceName = name;
  auto s = Initialize(o);
  if (s) (*s)->setLockRetryWait([] {});
  return s;
}

}  // namespace morva::sdk::testing
