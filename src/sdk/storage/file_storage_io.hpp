// File-system steps of the file database (internal to sdk/storage/file_storage.cpp and
// its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::detail {

// A plain error "<op> <path>: <system error text>", wrapped.
std::unexpected<Error> SysError(std::string_view op, std::string_view path, int err);

// Creates the directory and its missing parents, each with mode 0700; an
// existing directory is accepted as it is.
Status MakeDirectories(const std::string& dir);

// Opens (creating with mode 0600) the lock file, takes an exclusive flock
// without waiting, truncates it and writes the process id without a line end.
// Returns the open descriptor. A lock held elsewhere gives
// "DATABASE_LOCKED"; on every failure the descriptor is closed.
Result<int> AcquireLockFile(const std::string& path);
// Closes the lock file (releasing the lock) and sets fd to -1. When closing
// reports an error, the lock stays held and fd is a new descriptor of the
// same open file, so that a later call can try again; a descriptor is never
// closed twice.
Status ReleaseLockFile(int& fd, const std::string& path);

// The largest store file read.
inline constexpr std::uint64_t kMaxStoreFileBytes = std::uint64_t{1} << 30;

// The whole content of a store file; none when it does not exist. Only a
// regular file of at most kMaxStoreFileBytes is read: a symbolic link is not
// followed, and nothing else (a FIFO, a device, a directory) is opened in a
// way that waits or read.
Result<std::optional<Bytes>> ReadWholeFile(const std::string& path);

// The folder's own lock: an exclusive flock on the directory itself, which no
// deletion inside it can take away (the "lock" file is kept beside it for
// other processes that look for it). "DATABASE_LOCKED" when held elsewhere.
Result<int> AcquireDirectoryLock(const std::string& dir);
// Closes the directory descriptor (releasing its lock) and sets fd to -1.
void ReleaseDirectoryLock(int& fd);

// Local time as 17 digits: year, month, day, hour, minute, second, milliseconds.
std::string TempStamp();

// The new content of the file at `path`, written piece by piece to path +
// "_temp_" + TempStamp() (created exclusively, mode 0600), then flushed,
// renamed over `path` and the directory flushed (Commit). Until Commit has
// renamed it, `path` keeps its previous content; a temporary file left by a
// failed write stays unless Discard removes it.
class ReplacingFile {
 public:
  static Result<ReplacingFile> Open(const std::string& path);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Status Write(ByteView data);
  Status Commit();
  // Closes and removes the temporary file: for a write given up before any
  // of its content was due on disk.
  void Discard();

 private:
  ReplacingFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

// Replaces the file at `path` with `content` the same way.
Status ReplaceFile(const std::string& path, ByteView content);

}  // namespace morva::sdk::detail
