// The libcurl handles of the process, shared by every ApiClient: a share
// handle (DNS cache and TLS sessions, what libcurl supports sharing across
// threads) and a pool of easy handles attached to it. Each easy handle keeps
// its own connection (one at most), so a request reuses the connection of the
// pooled handle it was given; a request is given, when there is one, an idle
// handle whose connection goes to the same server.
//
// A process may hold thousands of clients (one per instance): they draw on
// one bounded set of idle handles, so descriptors follow the requests running
// at once, not the number of clients. The process-wide timer closes handles
// idle for longer than the idle time, with their connections: a process at
// rest holds no connection.
//
// Nothing of a request outlives it on its handle: options, headers and body
// are reset when the handle comes back, and no cookie store is ever enabled.
// libcurl reuses a connection only for a request with the same TLS settings.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/periodic.hpp"

namespace morva::api_helper::detail {

class HandlePool {
 public:
  // Easy handles kept for reuse when idle; more may exist while requests run.
  static constexpr std::size_t kMaxIdle = 16;
  // An idle handle is closed after this long unused (at most a quarter more).
  static constexpr std::chrono::milliseconds kIdleClose{20'000};
  // What the easy handles share.
  static constexpr std::array<curl_lock_data, 2> kSharedData = {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};

  explicit HandlePool(std::chrono::milliseconds idleClose = kIdleClose);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The pool of the process. Never destroyed: requests may still run on
  // other threads while the process exits.
  static HandlePool& Process();

  // An easy handle for one request, returned to the pool (options reset) when
  // the lease ends. Holds nullptr when libcurl could not make a handle.
  class Lease {
   public:
    Lease(HandlePool* pool, CURL* handle, std::string origin)
        : pool_(pool), handle_(handle), origin_(std::move(origin)) {}
    ~Lease() {
      if (handle_ != nullptr) pool_->Release(handle_, std::move(origin_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    HandlePool* pool_;
    CURL* handle_;
    std::string origin_;
  };

  // `origin` names the server of the request ("scheme://host:port"): the
  // warmest idle handle last used for it is taken, else a new handle made.
  Lease Acquire(std::string_view origin = {});

  // Number of easy handles made so far (for tests of reuse).
  std::size_t Created() const;
  // Number of idle handles kept now.
  std::size_t Idle() const;

 private:
  void Release(CURL* handle, std::string origin);
  // Closes the handles idle for the idle time; false once none is left.
  bool Sweep();
  static void LockShared(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
  static void UnlockShared(CURL* handle, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;

  const std::chrono::milliseconds idleClose_;
  mutable std::mutex mu_;
  struct IdleHandle {
    CURL* handle;
    std::string origin;  // the server its connection goes to
    std::chrono::steady_clock::time_point since;
  };
  // Oldest release first: the warmest handle is taken, the coldest closed.
  std::vector<IdleHandle> idle_;
  std::size_t created_ = 0;
  bool sweepArmed_ = false;  // under mu_
  // Last member: disarmed before the handles go.
  utils::PeriodicTask sweep_;
};

}  // namespace morva::api_helper::detail
