// The one temporary folder of the C++ tests: made fresh when constructed,
// removed with everything in it when destroyed (a failing assertion ends the
// test through the destructor too).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace morva::testing {

class TempDir {
 public:
  enum class Where { Disk, MemoryIfAny };

  // A folder named `prefix` and six random characters, under the system's
  // temporary folder ($TMPDIR), or with Where::MemoryIfAny under /dev/shm
  // when the machine has it (tests that write stores many times, each write
  // flushed to disk, would spend their time in fsync). Aborts when it cannot
  // be made: no test can run without it.
  explicit TempDir(std::string_view prefix = "morva-test", Where where = Where::Disk) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (where == Where::MemoryIfAny && std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string sub(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return sub(name); }

 private:
  std::string path_;
};

}  // namespace morva::testing
