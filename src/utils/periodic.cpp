#include "utils/periodic.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace morva::utils {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point DueAfter(std::chrono::nanoseconds interval) {
  const auto now = Clock::now();
  if (interval >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(interval);
}
}  // namespace

class PeriodicScheduler {
 public:
  // Never destroyed: tasks may outlive static destruction (an instance left
  // open at exit), and the thread must not find its queue gone.
  static PeriodicScheduler& Get() {
    static auto* scheduler = new PeriodicScheduler;
    return *scheduler;
  }

  std::mutex mu;
  std::condition_variable wake;  // the queue changed
  std::condition_variable done;  // a run ended
  using Entry = std::pair<Clock::time_point, PeriodicTask*>;
  struct Earlier {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::less<PeriodicTask*>()(a.second, b.second);
    }
  };
  std::set<Entry, Earlier> queue;
  PeriodicTask* running = nullptr;
  std::thread::id runner;
  bool threadUp = false;
  std::thread thread;

  void Enqueue(PeriodicTask* task) {
    queue.emplace(task->due_, task);
    task->queued_ = true;
  }
  void Dequeue(PeriodicTask* task) {
    if (!task->queued_) return;
    queue.erase({task->due_, task});
    task->queued_ = false;
  }

  // With mu held.
  Status EnsureThread() {
    if (threadUp) return Ok();
    try {
      thread = std::thread([this] { Loop(); });
    } catch (const std::exception& e) {
      return Fail(Error::Plain(std::string("cannot start the timer thread: ") + e.what()));
    }
    threadUp = true;
    return Ok();
  }

  void Loop() {
    std::unique_lock lock(mu);
    runner = std::this_thread::get_id();
    for (;;) {
      if (queue.empty()) {
        threadUp = false;
        runner = {};
        // Nobody joins a thread that ends on its own; the next Arm starts a
        // new one.
        thread.detach();
        return;
      }
      const auto [due, task] = *queue.begin();
      if (Clock::now() < due) {
        if (due == Clock::time_point::max()) {
          wake.wait(lock);
        } else {
          wake.wait_until(lock, due);
        }
        continue;
      }
      Dequeue(task);
      running = task;
      const std::uint64_t generation = task->generation_;
      lock.unlock();
      bool keep = true;
      try {
        keep = task->run_();
      } catch (...) {
        // Out of memory in a clean-up: the next run tries again.
      }
      lock.lock();
      running = nullptr;
      done.notify_all();
      // Disarm waits for `running` to change under this lock, so the task is
      // alive until the lock is released again.
      if (!task->armed_) continue;
      if (task->generation_ != generation) {
        Enqueue(task);  // re-armed during the run: its new time holds
      } else if (!keep) {
        task->armed_ = false;
      } else {
        task->due_ = DueAfter(task->interval_);
        Enqueue(task);
      }
    }
  }
};

PeriodicTask::PeriodicTask(std::function<bool()> run) : run_(std::move(run)) {}

PeriodicTask::~PeriodicTask() { Disarm(); }

Status PeriodicTask::Arm(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return Fail(Error::Plain("a periodic task needs an interval above 0"));
  auto& s = PeriodicScheduler::Get();
  std::lock_guard lock(s.mu);
  s.Dequeue(this);
  if (auto started = s.EnsureThread(); !started) {
    armed_ = false;
    return started;
  }
  ++generation_;
  interval_ = interval;
  due_ = DueAfter(interval);
  armed_ = true;
  // A task in its run is queued again when the run ends.
  if (s.running != this) s.Enqueue(this);
  s.wake.notify_one();
  return Ok();
}

bool PeriodicTask::Disarm() {
  auto& s = PeriodicScheduler::Get();
  std::unique_lock lock(s.mu);
  const bool was = armed_;
  armed_ = false;
  s.Dequeue(this);
  if (s.running == this && s.runner != std::this_thread::get_id()) {
    s.done.wait(lock, [&] { return s.running != this; });
  }
  // The thread notices an empty queue on its own when it next wakes.
  s.wake.notify_one();
  return was;
}

bool PeriodicTask::Armed() const {
  auto& s = PeriodicScheduler::Get();
  std::lock_guard lock(s.mu);
  return armed_;
}

int PeriodicTask::ThreadsRunning() {
  auto& s = PeriodicScheduler::Get();
  std::lock_guard lock(s.mu);
  return s.threadUp ? 1 : 0;
}

}  // namespace morva::utils
