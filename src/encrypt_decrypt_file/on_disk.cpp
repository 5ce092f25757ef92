// Encrypted files on disk: the output goes beside the input under the first
// free name of a numbered series, never overwriting. An encrypted output is
// created exclusively under that name; a decrypted output is written to a
// temporary file and named only once its MAC has matched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"

namespace morva::encrypt_decrypt_file {

namespace {

using detail::SystemError;

// An output file created by us: removed unless Commit() succeeded.
class OutputFile {
 public:
  // None when `path` exists.
  static Result<std::optional<OutputFile>> Create(std::string path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0 && errno == EEXIST) return std::optional<OutputFile>();
    if (fd < 0) return Fail(SystemError("create", path, errno));
    return std::optional<OutputFile>(OutputFile(std::move(path), fd));
  }
  // Takes over a file just created at `path`.
  static OutputFile Adopt(std::string path, int fd) { return OutputFile(std::move(path), fd); }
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

  int fd() const { return fd_; }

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

Result<std::string> CopyToNewFile(io::Reader& stream, OutputFile out) {
  // Each piece is written as the stream hands it over: the encrypting stream
  // gives its own chunks, so no byte is copied on the way to the file.
  MORVA_TRY(stream.WriteTo([&out](ByteView data) { return out.Write(data); }));
  return out.Commit();
}

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment). Unknown: the strictest mask.
mode_t CreationMask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 077;
  mode_t mask = 077;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned int value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value) & 0777;
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// A clear file in the making: an exclusive 0600 temporary file in the output
// directory, under a name of its own. It gets a final name only by Name,
// which never replaces an existing file; otherwise it is removed.
class PendingFile {
 public:
  static Result<PendingFile> Create(const std::string& dir) {
    std::string tmpl = dir + (dir.ends_with('/') ? "" : "/") + ".morva-decrypting-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return Fail(SystemError("create", tmpl, errno));
    PendingFile out(std::move(tmpl));
    out.file_.emplace(OutputFile::Adopt(out.tempPath_, fd));
    return out;
  }
  PendingFile(PendingFile&& o) noexcept
      : tempPath_(std::move(o.tempPath_)), file_(std::move(o.file_)), closed_(std::exchange(o.closed_, false)) {
    o.file_.reset();
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile& operator=(PendingFile&&) = delete;
  // An open file is closed and removed by OutputFile; a closed one that got
  // no name is removed here.
  ~PendingFile() {
    if (closed_) ::unlink(tempPath_.c_str());
  }

  const std::string& TempPath() const { return tempPath_; }
  Status Write(ByteView data) { return file_->Write(data); }

  // Gives the file the mode (less the creation mask, as a newly created file
  // would get) and closes it.
  Status Close(mode_t mode) {
    if (::fchmod(file_->fd(), mode & 0777 & ~CreationMask()) != 0) return Fail(SystemError("chmod", tempPath_, errno));
    Result<std::string> done = file_->Commit();  // a failed close removes the file
    file_.reset();
    if (!done) return Forward(done.error());
    closed_ = true;
    return Ok();
  }

  // Links the closed file under `path`; none when `path` exists: nothing is
  // ever overwritten, and the file stays pending for another name.
  Result<std::optional<std::string>> Name(const std::string& path) {
    if (::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      closed_ = false;
      return std::optional<std::string>(path);
    }
    if (errno == EEXIST) return std::optional<std::string>();
    if (errno != EINVAL && errno != ENOSYS) return Fail(SystemError("create", path, errno));
    // A file system without RENAME_NOREPLACE: link (which never replaces)
    // then drop the temporary name (the destructor does).
    if (::link(tempPath_.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return std::optional<std::string>();
      return Fail(SystemError("create", path, errno));
    }
    return std::optional<std::string>(path);
  }

 private:
  explicit PendingFile(std::string tempPath) : tempPath_(std::move(tempPath)) {}
  std::string tempPath_;
  std::optional<OutputFile> file_;
  bool closed_ = false;  // closed, still under its temporary name
};

// Runs `create` on the first free name of the series until it succeeds:
// another thread or process may take the name between the look-up and the
// exclusive create, which then gives none and the next free name is tried.
// Bounded by the number of names the series has.
template <class Create>
Result<std::string> CreateUnderFreeName(const std::string& dir, std::string_view base, std::string_view ext,
                                        Create create) {
  for (int tries = 0; tries <= detail::kMaxFreeFileNumber; ++tries) {
    MORVA_ASSIGN_OR_RETURN(std::string path, detail::GetFreeFilePath(dir, base, ext));
    MORVA_ASSIGN_OR_RETURN(std::optional<std::string> made, create(path));
    if (made) return std::move(*made);
  }
  return Fail(ErrorGetFreeFilenameNoFreeFilename);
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
  std::optional<OutputFile> out;
  MORVA_TRY(CreateUnderFreeName(dir, base, ext + std::string(kEncryptedExtension),
                                [&](const std::string& candidate) -> Result<std::optional<std::string>> {
                                  MORVA_ASSIGN_OR_RETURN(std::optional<OutputFile> made,
                                                         OutputFile::Create(candidate, st.st_mode & 0777));
                                  if (!made) return std::optional<std::string>();
                                  out.emplace(std::move(*made));
                                  return std::optional<std::string>(candidate);
                                }));
  return CopyToNewFile(*stream, std::move(*out));
}

Result<std::string> DecryptFileFromPath(const std::string& path, std::string_view sessionId,
                                        const symmetric_key::SymKey* key) {
  MORVA_ASSIGN_OR_RETURN(detail::FdReader input, detail::FdReader::Open(path));
  MORVA_ASSIGN_OR_RETURN(mode_t mode, Permissions(input.fd(), path));
  MORVA_ASSIGN_OR_RETURN(common_models::ClearFileReader clear,
                         DecryptReader(std::make_unique<detail::FdReader>(std::move(input)), sessionId, key));
  MORVA_ASSIGN_OR_RETURN(std::string dir, detail::AbsolutePath(detail::DirName(path)));
  // The plaintext goes to a temporary file first: it is unauthenticated
  // until the stream has ended, which happens only once the MAC matched. It
  // exists before the free name is looked for, so it is never chosen.
  MORVA_ASSIGN_OR_RETURN(PendingFile pending, PendingFile::Create(dir));
  MORVA_TRY(clear.WriteTo([&pending](ByteView data) { return pending.Write(data); }));
  // The stored name is a base name already; GetFreeFilePath keeps the output
  // inside `dir` even for "." and "..".
  auto [base, ext] = detail::SplitExtension(clear.Filename);
  MORVA_TRY(pending.Close(mode));
  return CreateUnderFreeName(dir, base, ext, [&pending](const std::string& candidate) { return pending.Name(candidate); });
}

}  // namespace morva::encrypt_decrypt_file
