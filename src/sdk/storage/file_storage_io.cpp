// File-system steps of the file database: directory creation, the lock file,
// whole-file reads and the crash-safe replacement of a store file.
#include "sdk/storage/file_storage_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "sdk/common/errors.hpp"
#include "sdk/storage/file_storage.hpp"

namespace morva::sdk::detail {

std::unexpected<Error> SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Fail(Error::Plain(fmt::format("{} {}: {}", op, path, text)));
}

Status MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  if (dir.empty()) return SysError("mkdir", dir, ENOENT);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // Exactly 0700 whatever the file-creation mask.
      if (::chmod(prefix.c_str(), 0700) != 0) return SysError("chmod", prefix, errno);
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return SysError("mkdir", prefix, err);
    if (::stat(prefix.c_str(), &st) != 0) return SysError("stat", prefix, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", prefix, ENOTDIR);
  }
  return Ok();
}

namespace {

Status WriteAll(int fd, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Closes a descriptor once; an error of close is reported, the descriptor is
// gone either way.
Status CloseOnce(int& fd, const std::string& path) {
  const int f = fd;
  fd = -1;
  if (::close(f) != 0 && errno != EINTR) return SysError("close", path, errno);
  return Ok();
}

// An exclusive flock without waiting: "DATABASE_LOCKED" when another open
// file holds it.
Status LockNow(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  if (errno == EWOULDBLOCK) return Fail(ErrorDatabaseLocked);
  return SysError("flock", path, errno);
}

std::string Dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<int> AcquireLockFile(const std::string& path) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // A new file gets exactly 0600 whatever the file-creation mask.
      if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return SysError("chmod", path, err);
      }
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return SysError("open", path, errno);
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) break;
    if (errno == ENOENT || errno == EINTR) continue;  // removed meanwhile: create it
    return SysError("open", path, errno);
  }
  if (auto locked = LockNow(fd, path); !locked) {
    ::close(fd);
    return Forward(locked.error());
  }
  Status st = [&]() -> Status {
    if (::ftruncate(fd, 0) != 0) return SysError("truncate", path, errno);
    const std::string pid = std::to_string(::getpid());
    return WriteAll(fd, AsBytes(pid), path);
  }();
  if (!st) {
    ::close(fd);
    return Forward(st.error());
  }
  return fd;
}

Status ReleaseLockFile(int& fd, const std::string& path) {
  // The lock belongs to the open file, which a duplicate descriptor keeps
  // open: a close that reports an error (and has released its descriptor, as
  // close always does) leaves the lock held through the duplicate.
  const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (spare < 0) return SysError("dup", path, errno);
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    fd = spare;
    return SysError("close", path, err);
  }
  fd = spare;
  // The last descriptor of the file: the lock goes with it, whatever close
  // reports (the file's data was flushed by the first close).
  (void)CloseOnce(fd, path);
  return Ok();
}

Result<std::optional<Bytes>> ReadWholeFile(const std::string& path) {
  // Not through a link, and without waiting: a FIFO in place of a store would
  // block the open until a writer comes, a link could lead to a device that
  // never ends or to another folder's store.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return Fail(Error::Plain(fmt::format("open {}: the store is a symbolic link", path)));
    return SysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::Plain(fmt::format("open {}: the store is not a regular file", path)));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxStoreFileBytes) {
    ::close(fd);
    return Fail(Error::Plain(fmt::format("open {}: the store is larger than {} bytes", path, kMaxStoreFileBytes)));
  }
  Bytes data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (data.size() + static_cast<std::size_t>(n) > kMaxStoreFileBytes) {
      ::close(fd);
      return Fail(Error::Plain(fmt::format("read {}: the store is larger than {} bytes", path, kMaxStoreFileBytes)));
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(data));
}

Result<int> AcquireDirectoryLock(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", dir, errno);
  if (auto locked = LockNow(fd, dir); !locked) {
    ::close(fd);
    return Forward(locked.error());
  }
  return fd;
}

void ReleaseDirectoryLock(int& fd) {
  if (fd < 0) return;
  ::close(fd);  // the lock goes with the last descriptor, whatever close reports
  fd = -1;
}

std::string TempStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  const std::time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1'000'000));
}

Result<ReplacingFile> ReplacingFile::Open(const std::string& path) {
  // The temporary name is unique per millisecond; a left-over file of a failed
  // write in the same millisecond makes us take the next one.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    tmp = path;
    tmp += kTempInfix;
    tmp += TempStamp();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST || attempt >= 20) return SysError("open", tmp, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReplacingFile file(path, std::move(tmp), fd);
  if (::fchmod(fd, 0600) != 0) return SysError("chmod", file.tmp_, errno);
  return file;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)) {}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) (void)CloseOnce(fd_, tmp_);
}

Status ReplacingFile::Write(ByteView data) {
  if (fd_ < 0) return SysError("write", tmp_, EBADF);
  return WriteAll(fd_, data, tmp_);
}

void ReplacingFile::Discard() {
  if (fd_ < 0) return;
  (void)CloseOnce(fd_, tmp_);
  (void)::unlink(tmp_.c_str());
}

Status ReplacingFile::Commit() {
  if (fd_ < 0) return SysError("sync", tmp_, EBADF);
  Status synced = Ok();
  if (::fsync(fd_) != 0) synced = SysError("sync", tmp_, errno);
  Status closed = CloseOnce(fd_, tmp_);
  if (!synced) return synced;
  if (!closed) return closed;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return SysError("rename", tmp_, errno);

  // Make the rename itself durable.
  const std::string dir = Dirname(path_);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open", dir, errno);
  Status dirSynced = Ok();
  if (::fsync(dfd) != 0 && errno != EINVAL) dirSynced = SysError("sync", dir, errno);
  Status dclosed = CloseOnce(dfd, dir);
  if (!dirSynced) return dirSynced;
  return dclosed;
}

Status ReplaceFile(const std::string& path, ByteView content) {
  MORVA_ASSIGN_OR_RETURN(ReplacingFile file, ReplacingFile::Open(path));
  MORVA_TRY(file.Write(content));
  return file.Commit();
}

}  // namespace morva::sdk::detail
