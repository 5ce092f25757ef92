/*
 * Gives the on-disk code of this component its building blocks: a Reader over an owned file
 * descriptor, lexical path helpers, and the search for a free output name. CleanPath is the normal
 * form the other helpers compare against. DirName and AbsolutePath return cleaned paths, and
 * GetFreeFilePath cleans both the directory and each candidate, so comparing DirName(candidate)
 * with the cleaned directory tells whether a name stays directly inside it. No state is kept
 * between calls; only FdReader holds a resource, closed on destruction or on move-assignment.
 */
#include "encrypt_decrypt_file/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"

namespace morva::encrypt_decrypt_file::detail {

Error SystemError(std::string_view what, std::string_view path, int err) {
  // Callers pass errno at the call site, so it is read before fmt::format or strerror can change
  // it.
  return Error::Plain(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

Result<FdReader> FdReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec from this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return FdReader(fd);
}

FdReader& FdReader::operator=(FdReader&& other) noexcept {
  // The self check keeps a self-move from closing the descriptor it would then keep; otherwise the
  // old descriptor is closed before the other's is taken.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without a system call, so a 0 from read below always means end of
  // file.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal before any data arrived is retried; any other failure is
    // returned with its errno text.
    if (errno != EINTR) return Fail(Error::Plain(fmt::format("read: {}", std::strerror(errno))));
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // i moves past the slash; for a trailing slash it lands on size() and the loop ends, so no
    // empty last element is produced.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // parts.size() > dotdots means a real element is on top to cancel. Trace "a/../../b/./c//":
      // "a" is popped by the first "..", the second is kept as a leading one (dotdots 1), giving
      // "../b/c". In a rooted path an excess ".." is dropped, so "/.." gives "/".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already stripped, so "dir/sub/" gives "sub"; a path of only slashes has
  // shrunk to "/".
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the substring so "/file" cleans to "/" rather than "."; "a/b/c" gives
  // "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(PATH_MAX);
  // getcwd fails with ERANGE when the buffer is too small; the buffer doubles from PATH_MAX until
  // the call fits, or fails once it exceeds 1 MiB.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return Fail(SystemError("getcwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
  // The ".." elements are resolved lexically against the working directory, without following
  // symbolic links.
  return CleanPath(std::string(buf.data()) + "/" + std::string(path));
}

std::pair<std::string, std::string> SplitExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "dir.d/file" gives ("dir.d/file", "").
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {std::string(name), std::string()};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

Result<std::string> GetFreeFilePath(std::string_view dir, std::string_view base, std::string_view ext) {
  const std::string cleanDir = CleanPath(dir);
  for (int n = 0; n <= kMaxFreeFileNumber; ++n) {
    // n == 0 gives the plain name; base "report", ext ".pdf.morva" and n 2 give "report
    // (2).pdf.morva".
    std::string name = std::string(base) + (n == 0 ? std::string() : fmt::format(" ({})", n)) + std::string(ext);
    std::string candidate = CleanPath(cleanDir + "/" + name);
    // Only a name of this directory: never "." or ".." (or a name holding "/").
    if (name.find('/') != std::string::npos || name == "." || name == ".." || DirName(candidate) != cleanDir) {
      continue;
    }
    struct stat st;
    // lstat looks at a link itself, so a dangling symbolic link counts as taken; any lstat
    // failure, not only a missing file, makes the candidate free. The name can still be taken
    // between this check and a later create.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return Fail(ErrorGetFreeFilenameNoFreeFilename);
}

}  // namespace morva::encrypt_decrypt_file::detail
