// libcurl handles of one ApiClient: a share handle (DNS cache and TLS
// sessions, what libcurl supports sharing across threads) and a pool of easy
// handles attached to it. Each easy handle keeps its own connections, so a
// request reuses the connection of the pooled handle it was given.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace morva::api_helper::detail {

class HandlePool {
 public:
  // Easy handles kept for reuse when idle; more may exist while requests run.
  static constexpr std::size_t kMaxIdle = 16;
  // What the easy handles share.
  static constexpr std::array<curl_lock_data, 2> kSharedData = {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};

  HandlePool();
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An easy handle for one request, returned to the pool (options reset) when
  // the lease ends. Holds nullptr when libcurl could not make a handle.
  class Lease {
   public:
    Lease(HandlePool* pool, CURL* handle) : pool_(pool), handle_(handle) {}
    ~Lease() {
      if (handle_ != nullptr) pool_->Release(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    HandlePool* pool_;
    CURL* handle_;
  };

  Lease Acquire();

  // Number of easy handles made so far (for tests of reuse).
  std::size_t Created() const;

 private:
  void Release(CURL* handle);
  static void LockShared(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
  static void UnlockShared(CURL* handle, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;

  mutable std::mutex mu_;
  std::vector<CURL*> idle_;
  std::size_t created_ = 0;
};

}  // namespace morva::api_helper::detail
