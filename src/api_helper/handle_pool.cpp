#include "api_helper/handle_pool.hpp"

#include <algorithm>
#include <iterator>

namespace morva::api_helper::detail {

HandlePool::HandlePool(std::chrono::milliseconds idleClose)
    : idleClose_(idleClose), sweep_([this] { return Sweep(); }) {
  share_ = curl_share_init();
  if (share_ == nullptr) return;  // out of memory: handles then work unshared
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::LockShared);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::UnlockShared);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  // Only what libcurl supports sharing between handles that run on several
  // threads at once. Its connection cache (CURL_LOCK_DATA_CONNECT) is not
  // among them: each easy handle keeps its own connections instead.
  for (curl_lock_data data : kSharedData) curl_share_setopt(share_, CURLSHOPT_SHARE, data);
}

HandlePool::~HandlePool() {
  // Every lease has ended (the owning client is being destroyed); the easy
  // handles must go before the share they are attached to.
  sweep_.Disarm();
  for (const IdleHandle& idle : idle_) curl_easy_cleanup(idle.handle);
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

HandlePool& HandlePool::Process() {
  static auto* pool = new HandlePool;
  return *pool;
}

HandlePool::Lease HandlePool::Acquire(std::string_view origin) {
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin != origin) continue;
      CURL* h = it->handle;
      idle_.erase(std::next(it).base());
      return Lease(this, h, std::string(origin));
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return Lease(this, nullptr, {});
  // Attached once: curl_easy_reset keeps the share.
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  std::lock_guard lock(mu_);
  ++created_;
  return Lease(this, h, std::string(origin));
}

void HandlePool::Release(CURL* handle, std::string origin) {
  // Drops every option of the finished request (URL, headers, body pointer,
  // callbacks); the handle's connection stays open in its own cache, for its
  // next request. Beyond the idle limit the coldest handle goes, with its
  // connection.
  curl_easy_reset(handle);
  CURL* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(IdleHandle{handle, std::move(origin), std::chrono::steady_clock::now()});
    if (idle_.size() > kMaxIdle) {
      dropped = idle_.front().handle;
      idle_.erase(idle_.begin());
    }
    // Arm never waits for a sweep in progress, so it may run under mu_.
    // Without the timer the handles stay until the pool goes.
    if (!sweepArmed_) {
      sweepArmed_ = sweep_.Arm(std::max(idleClose_ / 4, std::chrono::milliseconds(1))).has_value();
    }
  }
  if (dropped != nullptr) curl_easy_cleanup(dropped);
}

bool HandlePool::Sweep() {
  std::vector<CURL*> expired;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    const auto cutoff = std::chrono::steady_clock::now() - idleClose_;
    std::size_t n = 0;
    while (n < idle_.size() && idle_[n].since <= cutoff) expired.push_back(idle_[n++].handle);
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    more = !idle_.empty();
    sweepArmed_ = more;
  }
  for (CURL* h : expired) curl_easy_cleanup(h);
  return more;
}

std::size_t HandlePool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t HandlePool::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}

void HandlePool::LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* self = static_cast<HandlePool*>(user);
  self->shareLocks_[static_cast<std::size_t>(data)].lock();
}

void HandlePool::UnlockShared(CURL*, curl_lock_data data, void* user) {
  auto* self = static_cast<HandlePool*>(user);
  self->shareLocks_[static_cast<std::size_t>(data)].unlock();
}

}  // namespace morva::api_helper::detail
