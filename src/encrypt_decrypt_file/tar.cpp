#include "encrypt_decrypt_file/tar.hpp"

#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace morva::encrypt_decrypt_file::detail {

namespace {

struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

Error TarError(const char* what, struct archive* a) {
  const char* msg = a != nullptr ? archive_error_string(a) : nullptr;
  return Error::Plain(fmt::format("tar: {}: {}", what, msg != nullptr ? msg : "failed"));
}

// libarchive converts names with the calling thread's locale. For the
// lifetime of this guard that locale is C.UTF-8, so stored names are UTF-8
// whatever the process's locale (the C locale would have every non-ASCII
// name written as pax "hdrcharset=BINARY"). Only this thread is affected.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// The largest size of a ustar header: 11 octal digits.
constexpr std::int64_t kUstarMaxSize = 077777777777;

// The last bytes of a stream of blocks, up to a header record's worth.
struct Tail {
  std::array<std::uint8_t, 512> Bytes{};
  std::size_t Size = 0;

  void Append(ByteView block) {
    if (block.size() >= Bytes.size()) {
      std::memcpy(Bytes.data(), block.data() + block.size() - Bytes.size(), Bytes.size());
      Size = Bytes.size();
    } else if (!block.empty()) {
      const std::size_t keep = std::min(Size, Bytes.size() - block.size());
      std::memmove(Bytes.data(), Bytes.data() + Size - keep, keep);
      std::memcpy(Bytes.data() + keep, block.data(), block.size());
      Size = keep + block.size();
    }
  }
};

la_ssize_t Discard(struct archive*, void*, const void*, std::size_t size) { return static_cast<la_ssize_t>(size); }

// True when a plain ustar header holds `name` as its bytes (in the name
// field, or split at a "/" between the prefix and name fields): asked of
// libarchive's own ustar writer, with an empty entry so that nothing is
// padded when the trial archive is dropped.
bool NameFitsUstar(const std::string& name) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return false;
  bool fits = false;
  if (archive_write_set_format_ustar(a) == ARCHIVE_OK && archive_write_set_bytes_per_block(a, 0) == ARCHIVE_OK &&
      archive_write_open(a, nullptr, nullptr, &Discard, nullptr) == ARCHIVE_OK) {
    Entry entry(archive_entry_new());
    if (entry) {
      archive_entry_copy_pathname(entry.get(), name.c_str());
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0600);
      archive_entry_set_size(entry.get(), 0);
      fits = archive_write_header(a, entry.get()) == ARCHIVE_OK;
    }
  }
  archive_write_free(a);
  return fits;
}

}  // namespace

// ---------------------------------------------------------------- writer

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) {}

TarWriter::~TarWriter() {
  // Freeing an unfinished archive would complete it (zeros up to the declared
  // size): the sink refuses everything from now on.
  if (!sinkError_) sinkError_ = Error::Plain("tar: archive abandoned");
  if (archive_ != nullptr) archive_write_free(archive_);
}

la_ssize_t TarWriter::OnWrite(struct archive*, void* self, const void* data, std::size_t size) {
  auto* w = static_cast<TarWriter*>(self);
  if (w->sinkError_) return -1;
  Status st = w->sink_(ByteView(static_cast<const std::uint8_t*>(data), size));
  if (!st) {
    w->sinkError_ = st.error();
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

Error TarWriter::LastError(const char* what) {
  if (sinkError_) return *sinkError_;
  return TarError(what, archive_);
}

Result<std::unique_ptr<TarWriter>> TarWriter::Open(std::string_view name, std::int64_t size, Sink sink) {
  if (size < 0) return Fail(Error::Plain(fmt::format("invalid file size {}", size)));
  if (name.find('\0') != std::string_view::npos) return Fail(Error::Plain("file name contains a NUL byte"));
  std::unique_ptr<TarWriter> w(new (std::nothrow) TarWriter(std::move(sink)));
  if (!w) return Fail(Error::Plain("out of memory"));
  w->archive_ = archive_write_new();
  if (w->archive_ == nullptr) return Fail(Error::Plain("tar: cannot create the archive writer"));
  struct archive* a = w->archive_;
  const Utf8Names utf8;
  // The name is stored exactly as given (a trailing "/" included), as its
  // bytes: plain ustar when it fits there and the size fits 11 octal digits;
  // otherwise pax (restricted: extended records only for what does not fit).
  // No blocking: data goes to the sink as it is produced, and the archive
  // ends right after the two zero records of the end-of-archive marker.
  const std::string pathname(name);
  const bool ustar = size <= kUstarMaxSize && NameFitsUstar(pathname);
  const int format = ustar ? archive_write_set_format_ustar(a) : archive_write_set_format_pax_restricted(a);
  if (format != ARCHIVE_OK || archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, w.get(), nullptr, &TarWriter::OnWrite, nullptr) != ARCHIVE_OK) {
    return Fail(w->LastError("open"));
  }
  Entry entry(archive_entry_new());
  if (!entry) return Fail(Error::Plain("out of memory"));
  archive_entry_copy_pathname(entry.get(), pathname.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), 0, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  // ARCHIVE_WARN: a long name that is not UTF-8 is stored as its bytes (pax
  // "hdrcharset=BINARY"), which is what we want.
  int r = archive_write_header(a, entry.get());
  if (r < ARCHIVE_WARN) return Fail(w->LastError("header"));
  return w;
}

Status TarWriter::Write(ByteView data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
    if (n <= 0) return Fail(LastError("write"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status TarWriter::Finish() {
  if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) return Fail(LastError("finish"));
  if (archive_write_close(archive_) != ARCHIVE_OK) return Fail(LastError("close"));
  return Ok();
}

Result<Bytes> TarBytes(ByteView content, std::string_view name) {
  Bytes out;
  try {
    out.reserve(content.size() + 2048 + name.size());
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  auto sink = [&out](ByteView data) -> Status {
    try {
      out.insert(out.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return Fail(Error::Plain("out of memory"));
    }
    return Ok();
  };
  MORVA_ASSIGN_OR_RETURN(auto writer, TarWriter::Open(name, static_cast<std::int64_t>(content.size()), sink));
  MORVA_TRY(writer->Write(content));
  MORVA_TRY(writer->Finish());
  return out;
}

std::string EntryBaseName(std::string_view entryName) {
  while (!entryName.empty() && entryName.back() == '/') entryName.remove_suffix(1);
  if (auto slash = entryName.rfind('/'); slash != std::string_view::npos) entryName.remove_prefix(slash + 1);
  if (entryName.empty()) return ".";
  return std::string(entryName);
}

// ---------------------------------------------------------------- reader

TarReader::TarReader(Source next) : next_(std::move(next)) {}

TarReader::~TarReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

la_ssize_t TarReader::OnRead(struct archive* a, void* self, const void** data) {
  auto* r = static_cast<TarReader*>(self);
  *data = nullptr;
  if (r->sourceError_) return -1;
  if (r->sourceEnded_) return 0;
  // The last block is still valid here, and no longer once `next_` gave a
  // new one: keep its tail while it can be read.
  Tail before{r->before_, r->beforeSize_};
  before.Append(r->lastBlock_);
  Result<ByteView> block = r->next_();
  if (!block) {
    r->sourceError_ = block.error();
    archive_set_error(a, EIO, "%s", "the archive's source failed");
    return -1;
  }
  if (block->empty()) {
    r->sourceEnded_ = true;
    return 0;
  }
  r->before_ = before.Bytes;
  r->beforeSize_ = before.Size;
  r->lastBlock_ = *block;
  r->handedOut_ += block->size();
  *data = block->data();
  return static_cast<la_ssize_t>(block->size());
}

Result<std::array<std::uint8_t, 512>> TarReader::EntryRecord() const {
  std::array<std::uint8_t, 512> record{};
  const la_int64_t consumed = archive_filter_bytes(archive_, 0);
  const std::uint64_t lastStart = handedOut_ - lastBlock_.size();
  if (consumed < static_cast<la_int64_t>(record.size()) || static_cast<std::uint64_t>(consumed) > handedOut_ ||
      static_cast<std::uint64_t>(consumed) < lastStart) {
    return Fail(Error::Plain("tar: the entry's header cannot be located"));
  }
  // The record is [consumed - 512, consumed): its end lies in the last block,
  // its start possibly in the bytes kept from before it.
  const std::uint64_t end = static_cast<std::uint64_t>(consumed);
  const std::uint64_t start = end - record.size();
  std::size_t filled = 0;
  if (start < lastStart) {
    const std::size_t fromBefore = static_cast<std::size_t>(lastStart - start);
    if (fromBefore > beforeSize_) return Fail(Error::Plain("tar: the entry's header cannot be located"));
    std::memcpy(record.data(), before_.data() + beforeSize_ - fromBefore, fromBefore);
    filled = fromBefore;
  }
  const std::size_t inLast = static_cast<std::size_t>(start + filled - lastStart);
  std::memcpy(record.data() + filled, lastBlock_.data() + inLast, record.size() - filled);
  return record;
}

Status TarReader::ReadContentDirectly() {
  // What libarchive was handed but has not consumed is the tail of the last
  // block: the entry's header ended inside it, and the tar reader does not
  // look ahead past a header.
  const la_int64_t consumed = archive_filter_bytes(archive_, 0);
  if (consumed < 0 || static_cast<std::uint64_t>(consumed) > handedOut_ ||
      handedOut_ - static_cast<std::uint64_t>(consumed) > lastBlock_.size()) {
    return Fail(Error::Plain("tar: the entry's content cannot be located"));
  }
  pending_ = lastBlock_.last(static_cast<std::size_t>(handedOut_ - static_cast<std::uint64_t>(consumed)));
  direct_ = true;
  return Ok();
}

Error TarReader::LastError() {
  if (sourceError_) return *sourceError_;
  if (sourceEnded_) return symmetric_key::ErrUnexpectedEOF();
  return TarError("read", archive_);
}

Result<std::unique_ptr<TarReader>> TarReader::Open(Source next) {
  std::unique_ptr<TarReader> r(new (std::nothrow) TarReader(std::move(next)));
  if (!r) return Fail(Error::Plain("out of memory"));
  r->archive_ = archive_read_new();
  if (r->archive_ == nullptr) return Fail(Error::Plain("tar: cannot create the archive reader"));
  struct archive* a = r->archive_;
  const Utf8Names utf8;
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open(a, r.get(), nullptr, &TarReader::OnRead, nullptr) != ARCHIVE_OK) {
    return Fail(r->LastError());
  }
  struct archive_entry* entry = nullptr;
  int st = archive_read_next_header(a, &entry);
  if (st == ARCHIVE_EOF) {
    if (r->sourceError_) return Fail(*r->sourceError_);
    return Fail(ErrEOF());
  }
  if (st < ARCHIVE_WARN) {
    // A source that ended before a whole header is a cut-off archive; an
    // archive of nothing at all has no entry.
    if (r->sourceError_) return Fail(*r->sourceError_);
    return Fail(TarError("header", a));
  }
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  r->name_ = name != nullptr ? name : "";
  r->size_ = archive_entry_size(entry);
  if (r->size_ < 0) return Fail(Error::Plain("tar: negative entry size"));
  r->remaining_ = r->size_;
  // Only a regular file: "0", or NUL as older writers mark one. libarchive
  // turns other types into content of its own (the holes of a sparse entry:
  // gigabytes from a few blocks) or none at all, and takes a regular entry
  // whose name ends in "/" for a directory, so the type is read from the
  // entry's own record.
  MORVA_ASSIGN_OR_RETURN(const auto record, r->EntryRecord());
  constexpr std::size_t kTypeFlag = 156;
  const bool regular = record[kTypeFlag] == '0' || record[kTypeFlag] == '\0';
  if (!regular || archive_entry_sparse_count(entry) > 0 || archive_entry_hardlink(entry) != nullptr ||
      archive_entry_symlink(entry) != nullptr) {
    return Fail(Error::Plain(fmt::format("tar: the entry is not a regular file (type 0x{:02x})", record[kTypeFlag])));
  }
  // A regular entry named like a directory: libarchive hands out nothing.
  if (archive_entry_filetype(entry) != AE_IFREG && r->size_ > 0) MORVA_TRY(r->ReadContentDirectly());
  return r;
}

Result<std::size_t> TarReader::Read(std::span<std::uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
  if (direct_) {
    if (pending_.empty()) {
      if (sourceError_) return Fail(*sourceError_);
      Result<ByteView> block = sourceEnded_ ? ByteView{} : next_();
      if (!block) {
        sourceError_ = block.error();
        return Fail(*sourceError_);
      }
      if (block->empty()) {
        sourceEnded_ = true;
        return Fail(symmetric_key::ErrUnexpectedEOF());
      }
      pending_ = *block;
    }
    const std::size_t n = std::min(want, pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    remaining_ -= static_cast<std::int64_t>(n);
    return n;
  }
  la_ssize_t n = archive_read_data(archive_, buf.data(), want);
  if (n < 0) return Fail(LastError());
  if (n == 0) return Fail(sourceError_ ? *sourceError_ : symmetric_key::ErrUnexpectedEOF());
  remaining_ -= n;
  return static_cast<std::size_t>(n);
}

Result<UntarResult> UntarBytes(ByteView archive) {
  bool given = false;
  auto source = [&given, archive]() -> Result<ByteView> {
    if (given) return ByteView{};
    given = true;
    return archive;
  };
  MORVA_ASSIGN_OR_RETURN(auto reader, TarReader::Open(source));
  // The content cannot be longer than the archive: never allocate more.
  if (reader->Size() > static_cast<std::int64_t>(archive.size())) return Fail(symmetric_key::ErrUnexpectedEOF());
  UntarResult out;
  try {
    out.Content.resize(static_cast<std::size_t>(reader->Size()));
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  std::size_t done = 0;
  while (done < out.Content.size()) {
    MORVA_ASSIGN_OR_RETURN(std::size_t n, reader->Read(std::span(out.Content).subspan(done)));
    done += n;
  }
  out.Name = EntryBaseName(reader->Name());
  return out;
}

}  // namespace morva::encrypt_decrypt_file::detail
