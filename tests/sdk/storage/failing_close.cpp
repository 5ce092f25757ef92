/*
 * Replaces close for the whole test program. It calls the real close, found once through the
 * dynamic linker, and for the one armed descriptor it then reports EIO. DescriptorOpenOn finds the
 * descriptor to arm by matching the links in /proc/self/fd against the path's canonical form.
 */
#include "failing_close.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace morva::sdk::testing {
namespace {
std::atomic<int> gFailingFd{-1};
}  // namespace

void FailNextCloseOf(int fd) { gFailingFd.store(fd); }

int DescriptorOpenOn(const std::string& path) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) == wanted && !linkError) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

}  // namespace morva::sdk::testing

extern "C" int close(int fd) {
  using CloseFunction = int (*)(int);
  static const auto real = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
  int expected = fd;
  // The exchange matches and disarms in one step, so one arming fails exactly one close.
  if (fd >= 0 && morva::sdk::testing::gFailingFd.compare_exchange_strong(expected, -1)) {
    real(fd);
    errno = EIO;
    return -1;
  }
  return real(fd);
}
