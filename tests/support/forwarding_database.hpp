// A database for tests: every call goes to an inner database (a
// MemoryStorage unless one is given), after a hook the test may set for that
// call. A hook counts, waits or fails: an error it returns is the call's
// answer and the inner database is not called.
//
//   auto db = std::make_shared<ForwardingDatabase>();
//   db->Before(ForwardingDatabase::Op::WriteContacts, [] { return Fail(Error::Plain("disk full")); });
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/storage/database.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::testing {

class ForwardingDatabase : public Database {
 public:
  enum class Op : std::size_t {
    Close,
    Initialize,
    ReadConnectors,
    ReadContacts,
    ReadCurrentDevice,
    ReadEncryptionSessions,
    ReadGroups,
    WriteConnectors,
    WriteContacts,
    WriteCurrentDevice,
    WriteEncryptionSessions,
    WriteGroups,
    Count_,
  };
  using Hook = std::function<Status()>;

  explicit ForwardingDatabase(std::shared_ptr<Database> inner = std::make_shared<MemoryStorage>())
      : inner_(std::move(inner)) {}

  // Runs `hook` before every later call of `op` (an empty hook removes it).
  void Before(Op op, Hook hook) {
    std::lock_guard guard(mu_);
    hooks_[static_cast<std::size_t>(op)] = std::move(hook);
  }
  Database& inner() { return *inner_; }

  Status close() override { return run(Op::Close, [&] { return inner_->close(); }); }
  Status initialize() override { return run(Op::Initialize, [&] { return inner_->initialize(); }); }
  Status readConnectors(connectorsStorage& s) override {
    return run(Op::ReadConnectors, [&] { return inner_->readConnectors(s); });
  }
  Status readContacts(contactsStorage& s) override {
    return run(Op::ReadContacts, [&] { return inner_->readContacts(s); });
  }
  Status readCurrentDevice(currentDeviceStorage& s) override {
    return run(Op::ReadCurrentDevice, [&] { return inner_->readCurrentDevice(s); });
  }
  Status readEncryptionSessions(encryptionSessionCache& s) override {
    return run(Op::ReadEncryptionSessions, [&] { return inner_->readEncryptionSessions(s); });
  }
  Status readGroups(groupsStorage& s) override { return run(Op::ReadGroups, [&] { return inner_->readGroups(s); }); }
  Status writeConnectors(const connectorsStorage& s) override {
    return run(Op::WriteConnectors, [&] { return inner_->writeConnectors(s); });
  }
  Status writeContacts(const contactsStorage& s) override {
    return run(Op::WriteContacts, [&] { return inner_->writeContacts(s); });
  }
  Status writeCurrentDevice(const currentDeviceStorage& s) override {
    return run(Op::WriteCurrentDevice, [&] { return inner_->writeCurrentDevice(s); });
  }
  Status writeEncryptionSessions(const encryptionSessionCache& s) override {
    return run(Op::WriteEncryptionSessions, [&] { return inner_->writeEncryptionSessions(s); });
  }
  Status writeGroups(const groupsStorage& s) override {
    return run(Op::WriteGroups, [&] { return inner_->writeGroups(s); });
  }

 private:
  template <class F>
  Status run(Op op, F&& forward) {
    Hook hook;
    {
      std::lock_guard guard(mu_);
      hook = hooks_[static_cast<std::size_t>(op)];
    }
    if (hook) {
      Status st = hook();
      if (!st) return st;
    }
    return forward();
  }

  std::shared_ptr<Database> inner_;
  std::mutex mu_;
  std::array<Hook, static_cast<std::size_t>(Op::Count_)> hooks_;
};

}  // namespace morva::sdk::testing
