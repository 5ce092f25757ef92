// A shared mutex on which a waiting exclusive locker stops new shared
// lockers. The platform's std::shared_mutex lets readers in for as long as
// any reader holds it, so an exclusive locker among busy readers may wait
// for ever; here it waits only for the readers already inside.
//
// Not re-entrant: a thread holding it shared must not take it shared again
// (with an exclusive locker waiting, that would never return).
#pragma once

#include <condition_variable>
#include <mutex>

namespace morva::utils {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() = default;
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() {
    std::unique_lock hold(mu_);
    ++writersWaiting_;
    writerTurn_.wait(hold, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard hold(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard hold(mu_);
      writer_ = false;
    }
    writerTurn_.notify_one();
    readerTurn_.notify_all();
  }

  void lock_shared() {
    std::unique_lock hold(mu_);
    readerTurn_.wait(hold, [this] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard hold(mu_);
    if (writer_ || writersWaiting_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard hold(mu_);
      last = --readers_ == 0;
    }
    if (last) writerTurn_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable writerTurn_;
  std::condition_variable readerTurn_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace morva::utils
