// Files and paths for encrypted files on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::encrypt_decrypt_file::detail {

// A plain error "<what> <path>: <strerror(err)>".
Error SystemError(std::string_view what, std::string_view path, int err);

// A Reader over an open file descriptor, which it owns and closes.
class FdReader final : public io::Reader {
 public:
  static Result<FdReader> Open(const std::string& path);
  explicit FdReader(int fd) : fd_(fd) {}
  FdReader(FdReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FdReader& operator=(FdReader&& other) noexcept;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() override;

  int fd() const { return fd_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  int fd_ = -1;
};

// Lexical path cleaning: repeated "/" and "." elements removed, ".." resolved
// against the element before it (kept at the start of a relative path,
// dropped at the root); "." for an empty result.
std::string CleanPath(std::string_view path);
// The last element of `path` (trailing "/" ignored); "." for an empty path,
// "/" for a path of slashes only.
std::string BaseName(std::string_view path);
// Everything but the last element, cleaned; "." when there is none.
std::string DirName(std::string_view path);
// The absolute, cleaned form of `path` (relative to the working directory).
Result<std::string> AbsolutePath(std::string_view path);

// The extension of a name is its last "." and what follows, when that dot
// comes after the last "/"; the base is the rest. "report.pdf" -> ("report",
// ".pdf"), "archive.tar.gz" -> ("archive.tar", ".gz"), "README" -> ("README",
// ""), ".profile" -> ("", ".profile").
std::pair<std::string, std::string> SplitExtension(std::string_view name);

// The highest number of the " (n)" series of free names.
inline constexpr int kMaxFreeFileNumber = 99;
// The first of dir/(base+ext), dir/(base+" (1)"+ext) ... dir/(base+" (99)"+ext)
// whose status cannot be queried (does not exist). A candidate that would not
// name an entry directly inside `dir` ("." or ".." as the whole name) is
// never chosen. All taken: ErrorGetFreeFilenameNoFreeFilename.
Result<std::string> GetFreeFilePath(std::string_view dir, std::string_view base, std::string_view ext);

}  // namespace morva::encrypt_decrypt_file::detail
