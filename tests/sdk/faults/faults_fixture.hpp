// Fault injection between users on the stateful fake API server: "me" on a
// file database whose k-th write fails on demand (so an instance can be
// closed and opened again), a peer on a memory database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "../instance/instance_fixture.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/state.hpp"
#include "sdk/storage/file_storage.hpp"

namespace morva::sdk::testing {

// A database whose `failAt`-th write from now (counted over every store)
// fails; 0 fails none.
class FaultyDatabase final : public Database {
 public:
  explicit FaultyDatabase(std::shared_ptr<Database> inner) : inner_(std::move(inner)) {}
  Status close() override { return inner_->close(); }
  Status initialize() override { return inner_->initialize(); }
  Status readConnectors(connectorsStorage& s) override { return inner_->readConnectors(s); }
  Status readContacts(contactsStorage& s) override { return inner_->readContacts(s); }
  Status readCurrentDevice(currentDeviceStorage& s) override { return inner_->readCurrentDevice(s); }
  Status readEncryptionSessions(encryptionSessionCache& s) override { return inner_->readEncryptionSessions(s); }
  Status readGroups(groupsStorage& s) override { return inner_->readGroups(s); }
  Status writeConnectors(const connectorsStorage& s) override { return write([&] { return inner_->writeConnectors(s); }); }
  Status writeContacts(const contactsStorage& s) override { return write([&] { return inner_->writeContacts(s); }); }
  Status writeCurrentDevice(const currentDeviceStorage& s) override {
    return write([&] { return inner_->writeCurrentDevice(s); });
  }
  Status writeEncryptionSessions(const encryptionSessionCache& s) override {
    return write([&] { return inner_->writeEncryptionSessions(s); });
  }
  Status writeGroups(const groupsStorage& s) override { return write([&] { return inner_->writeGroups(s); }); }

  // The `nth` write from now fails (1: the next one).
  void FailWrite(int nth) { failAt_ = writes_ + nth; }
  // Every write fails (or none) from now.
  void FailAll(bool fail) { failAll_ = fail; }
  int Writes() const { return writes_; }

 private:
  template <class F>
  Status write(F f) {
    const int n = ++writes_;
    if (failAll_ || n == failAt_) return Fail(Error::Plain("injected write failure"));
    return f();
  }
  std::shared_ptr<Database> inner_;
  std::atomic<int> writes_{0};
  std::atomic<int> failAt_{0};
  std::atomic<bool> failAll_{false};
};

// A scratch folder, in memory when the machine has /dev/shm.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/morva-faults-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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

// An instance on `db` talking to `server`, cache on and never expiring.
inline Result<std::shared_ptr<State>> OpenInstance(fake_server::ApiServer& server, std::shared_ptr<Database> db,
                                                    const std::string& name) {
  InitializeOptions o = TestOptions(server.BaseURL());
  o.Database = std::move(db);
  o.AppId = server.AppId();
  o.LogLevel = 7;
  o.EncryptionSessionCacheTTL = std::chrono::nanoseconds(-1);
  o.EncryptionSessionCacheCleanupInterval = std::chrono::nanoseconds(-1);
  o.InstanceName = name;
  auto s = Initialize(o);
  if (s) (*s)->setLockRetryWait([] {});
  return s;
}

}  // namespace morva::sdk::testing
