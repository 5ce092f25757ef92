// The one-entry tar archive inside an encrypted file (libarchive): ustar
// headers, a pax extended header only where the name or the size needs one,
// one regular-file entry with mode 0600, modification time 0, owner and group
// 0 without names, no blocking beyond 512-byte records. Names are stored and
// read as UTF-8 bytes whatever the process's locale; a name is stored exactly
// as given, also one ending in "/".
#pragma once

#include <archive.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::encrypt_decrypt_file::detail {

// Writes an archive as it goes, handing every produced byte to `sink`.
class TarWriter {
 public:
  using Sink = std::function<Status(ByteView)>;

  // Writes the entry's header for `name` and `size` (the declared size).
  static Result<std::unique_ptr<TarWriter>> Open(std::string_view name, std::int64_t size, Sink sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Content of the entry; the caller never writes more than the declared size.
  Status Write(ByteView data);
  // Pads the entry and writes the end-of-archive marker.
  Status Finish();

 private:
  explicit TarWriter(Sink sink);
  static la_ssize_t OnWrite(struct archive*, void* self, const void* data, std::size_t size);
  Error LastError(const char* what);

  Sink sink_;
  struct archive* archive_ = nullptr;
  std::optional<Error> sinkError_;
};

// The archive of `content` named `name`, in memory.
Result<Bytes> TarBytes(ByteView content, std::string_view name);

// Base name of an archive entry's name: the part after the last "/" once
// trailing "/" are removed; "." when nothing is left.
std::string EntryBaseName(std::string_view entryName);

// Reads the first entry of an archive whose bytes come from `next`, a source
// of consecutive blocks (an empty block is the end; a block stays valid until
// the next call that returns a non-empty one). Only the entry our writer makes
// is read: a regular file (type "0"), not sparse; any other type is refused,
// so nothing is handed out beyond the content the archive holds.
class TarReader {
 public:
  using Source = std::function<Result<ByteView>()>;

  // Reads up to the first entry's header. An archive without entries gives
  // ErrEOF(), a malformed one a plain "tar: ..." error.
  static Result<std::unique_ptr<TarReader>> Open(Source next);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  const std::string& Name() const { return name_; }  // as stored
  std::int64_t Size() const { return size_; }        // declared size

  // The entry's content: fills `buf` with up to its size; 0 once Size bytes
  // have been delivered. Content ending early gives the unexpected-end error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);

 private:
  explicit TarReader(Source next);
  static la_ssize_t OnRead(struct archive*, void* self, const void** data);
  Error LastError();
  // The entry's own 512-byte header record, as the source gave it: the one
  // that ends where libarchive stopped reading.
  Result<std::array<std::uint8_t, 512>> EntryRecord() const;
  // For an entry whose content libarchive does not hand out: Read takes the
  // bytes that follow the header from the source itself.
  Status ReadContentDirectly();

  Source next_;
  struct archive* archive_ = nullptr;
  std::optional<Error> sourceError_;
  bool sourceEnded_ = false;
  std::string name_;
  std::int64_t size_ = 0;
  std::int64_t remaining_ = 0;
  ByteView lastBlock_;            // the last block handed to libarchive
  std::array<std::uint8_t, 512> before_{};  // the bytes handed out just before lastBlock_ (the last of them)
  std::size_t beforeSize_ = 0;
  std::uint64_t handedOut_ = 0;   // bytes handed to libarchive so far
  bool direct_ = false;           // Read bypasses libarchive
  ByteView pending_;              // direct reading: bytes not yet delivered
};

// First entry of an in-memory archive: its content and base name.
struct UntarResult {
  Bytes Content;
  std::string Name;
};
Result<UntarResult> UntarBytes(ByteView archive);

}  // namespace morva::encrypt_decrypt_file::detail
