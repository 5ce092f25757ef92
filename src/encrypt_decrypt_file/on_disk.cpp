// Encrypted files on disk: the output goes beside the input under the first
// free name of a numbered series, created exclusively, never overwriting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"

namespace morva::encrypt_decrypt_file {

namespace {

using detail::SystemError;

constexpr std::size_t kCopySize = 1024 * 1024;

// An output file created by us: removed unless Commit() succeeded.
class OutputFile {
 public:
  static Result<OutputFile> Create(std::string path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return Fail(SystemError("create", path, errno));
    return OutputFile(std::move(path), fd);
  }
  OutputFile(OutputFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }

  Status Write(ByteView data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("write", path_, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // Closes the file and keeps it. A failed close may have lost written data:
  // the file is removed then.
  Result<std::string> Commit() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
      const int err = errno;
      ::unlink(path_.c_str());
      return Fail(SystemError("close", path_, err));
    }
    return path_;
  }

 private:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

Result<std::string> CopyToNewFile(io::Reader& stream, const std::string& path, mode_t mode) {
  MORVA_ASSIGN_OR_RETURN(OutputFile out, OutputFile::Create(path, mode));
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kCopySize]);
  if (!buf) return Fail(Error::Plain("out of memory"));
  for (;;) {
    MORVA_ASSIGN_OR_RETURN(std::size_t n, stream.Read(std::span<std::uint8_t>(buf.get(), kCopySize)));
    if (n == 0) break;
    MORVA_TRY(out.Write(ByteView(buf.get(), n)));
  }
  return out.Commit();
}

Result<mode_t> Permissions(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  return st.st_mode & 0777;
}

}  // namespace

Result<std::string> EncryptFileFromPath(const std::string& path, std::string_view sessionId,
                                        const symmetric_key::SymKey* key) {
  const std::string name = detail::BaseName(path);
  MORVA_ASSIGN_OR_RETURN(detail::FdReader input, detail::FdReader::Open(path));
  struct stat st;
  if (::fstat(input.fd(), &st) != 0) return Fail(SystemError("stat", path, errno));
  // The stream owns the input and joins its producer before closing it.
  MORVA_ASSIGN_OR_RETURN(
      std::unique_ptr<io::Reader> stream,
      EncryptReader(std::make_unique<detail::FdReader>(std::move(input)), static_cast<std::int64_t>(st.st_size), name,
                    sessionId, key));
  MORVA_ASSIGN_OR_RETURN(std::string dir, detail::AbsolutePath(detail::DirName(path)));
  auto [base, ext] = detail::SplitExtension(name);
  MORVA_ASSIGN_OR_RETURN(std::string output,
                         detail::GetFreeFilePath(dir, base, ext + std::string(kEncryptedExtension)));
  return CopyToNewFile(*stream, output, st.st_mode & 0777);
}

Result<std::string> DecryptFileFromPath(const std::string& path, std::string_view sessionId,
                                        const symmetric_key::SymKey* key) {
  MORVA_ASSIGN_OR_RETURN(detail::FdReader input, detail::FdReader::Open(path));
  MORVA_ASSIGN_OR_RETURN(mode_t mode, Permissions(input.fd(), path));
  MORVA_ASSIGN_OR_RETURN(common_models::ClearFileReader clear,
                         DecryptReader(std::make_unique<detail::FdReader>(std::move(input)), sessionId, key));
  MORVA_ASSIGN_OR_RETURN(std::string dir, detail::AbsolutePath(detail::DirName(path)));
  // The stored name is a base name already; GetFreeFilePath keeps the output
  // inside `dir` even for "." and "..".
  auto [base, ext] = detail::SplitExtension(clear.Filename);
  MORVA_ASSIGN_OR_RETURN(std::string output, detail::GetFreeFilePath(dir, base, ext));
  return CopyToNewFile(clear, output, mode);
}

}  // namespace morva::encrypt_decrypt_file
