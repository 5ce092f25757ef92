// Group commit: many callers that each changed something in memory ask for
// one durable write, and writes that would repeat each other coalesce.
//
//   GroupCommit commit;
//   change memory...;
//   Status st = commit.Commit([&] { return writeEverything(); });
//
// Commit returns only after a write that began after the call (and so holds
// the caller's change) has finished, with that write's status: a failed write
// fails every call that waited for it. At most one write runs at a time; the
// callers that arrive while it runs are served together by the next one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "utils/errors.hpp"

namespace morva::utils {

class GroupCommit {
 public:
  using Writer = std::function<Status()>;

  Status Commit(const Writer& write) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++requested_;
    for (;;) {
      if (auto it = outcomes_.find(ticket); it != outcomes_.end()) {
        const std::shared_ptr<const Status> outcome = std::move(it->second);
        outcomes_.erase(it);
        return *outcome;
      }
      if (!writing_) break;
      cv_.wait(lock);
    }
    // This caller writes for every ticket taken so far.
    writing_ = true;
    const std::uint64_t from = covered_ + 1;
    const std::uint64_t upTo = requested_;
    ++writes_;
    lock.unlock();
    std::shared_ptr<const Status> outcome;
    try {
      outcome = std::make_shared<const Status>(write());
    } catch (...) {
      outcome = std::make_shared<const Status>(Fail(Error::Plain("group commit: the write threw")));
    }
    lock.lock();
    writing_ = false;
    covered_ = upTo;
    for (std::uint64_t t = from; t <= upTo; ++t)
      if (t != ticket) outcomes_.emplace(t, outcome);
    cv_.notify_all();
    return *outcome;
  }

  // Writes made so far (for tests and benchmarks).
  std::uint64_t Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  std::uint64_t requested_ = 0;  // tickets handed out
  std::uint64_t covered_ = 0;    // tickets served by a finished write
  std::uint64_t writes_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const Status>> outcomes_;  // finished tickets not yet collected
};

}  // namespace morva::utils
