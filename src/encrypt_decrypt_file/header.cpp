// Errors of the component and the plain header of encrypted files.
#include <bson/bson.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"
#include "utils/bson_depth.hpp"
#include "utils/encoding.hpp"

namespace morva::encrypt_decrypt_file {

MORVA_DEFINE_ERROR(ErrorTarFileNoFile);
MORVA_DEFINE_ERROR(ErrorEncryptFileNoSymKey);
MORVA_DEFINE_ERROR(ErrorParseFileHeaderNoHeader);
MORVA_DEFINE_ERROR(ErrorParseFileHeaderInvalidHeaderBson);
MORVA_DEFINE_ERROR(ErrorDecryptFileNoSymKey);
MORVA_DEFINE_ERROR(ErrorDecryptUnexpectedSessionId);
MORVA_DEFINE_ERROR(ErrorGetFreeFilenameNoFreeFilename);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorTarFileNoFile, "TAR_FILE_NO_FILE", "file cannot be nil");
  MORVA_REGISTER_ERROR(ErrorEncryptFileNoSymKey, "ENCRYPT_FILE_NO_SYMKEY", "encrypt file no symkey");
  MORVA_REGISTER_ERROR(ErrorParseFileHeaderNoHeader, "PARSE_FILE_HEADER_NO_HEADER",
                       "file does not include correct header");
  MORVA_REGISTER_ERROR(ErrorParseFileHeaderInvalidHeaderBson, "PARSE_FILE_HEADER_INVALID_HEADER_BSON",
                       "bson header is invalid");
  MORVA_REGISTER_ERROR(ErrorDecryptFileNoSymKey, "DECRYPT_FILE_NO_SYMKEY", "decrypt file no symkey");
  MORVA_REGISTER_ERROR(ErrorDecryptUnexpectedSessionId, "DECRYPT_UNEXPECTED_SESSION_ID",
                       "the file belongs to another session than the one given");
  MORVA_REGISTER_ERROR(ErrorGetFreeFilenameNoFreeFilename, "GET_FREE_FILENAME_NO_FREE_FILENAME",
                       "unable to find a free filename");
}

const Error& ErrEOF() {
  // A function-local static is one object for the whole program, so err.Is(ErrEOF()) can match it
  // by identity; its initialization is thread-safe.
  static const Error err = Error::Plain("EOF");
  return err;
}

namespace {

// Reads exactly buf.size() bytes: ErrEOF() when the stream ends before the
// first one, the unexpected-end error when it ends later.
Status ReadExactly(io::Reader& stream, std::span<std::uint8_t> buf) {
  MORVA_ASSIGN_OR_RETURN(std::size_t n, io::ReadFull(stream, buf));
  // ReadFull returns how many bytes it got. For a 4-byte buffer, 0 means the stream ended between
  // items and 1 to 3 means it was cut inside one.
  if (n == buf.size()) return Ok();
  if (n == 0) return Fail(ErrEOF());
  return Fail(symmetric_key::ErrUnexpectedEOF());
}

Error InvalidBson(std::string details) {
  return ErrorParseFileHeaderInvalidHeaderBson.AddDetails(std::move(details));
}

// The "mid" of the header document.
Result<std::string> ReadMessageId(ByteView doc) {
  bson_t b;
  bson_iter_t it;
  if (auto opened = utils::OpenBson(doc, b, it); !opened) return Fail(InvalidBson(opened.error().Text()));
  std::string mid;
  // Every field is visited. A later "mid" replaces an earlier one and other keys are skipped, so a
  // document with no "mid" returns an empty string, which UnB64UUID then judges.
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), "mid") != 0) continue;
    if (!BSON_ITER_HOLDS_UTF8(&it)) {
      return Fail(InvalidBson(fmt::format("field mid: expected a string, got BSON type 0x{:02x}",
                                          static_cast<unsigned>(bson_iter_type(&it)))));
    }
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    mid.assign(s, len);
  }
  // bson_iter_next stops both at the end and on corruption; a nonzero err_off tells the two apart.
  if (it.err_off != 0) return Fail(InvalidBson(fmt::format("corrupt document at offset {}", it.err_off)));
  return mid;
}

}  // namespace

Result<Bytes> GenerateFileHeader(std::string_view sessionId) {
  MORVA_ASSIGN_OR_RETURN(std::string mid, utils::B64UUID(sessionId));
  bson_t doc = BSON_INITIALIZER;
  // "v" is appended before "mid", the order a reader of the format expects; mid holds the short-id
  // form of the session id.
  const bool ok = BSON_APPEND_UTF8(&doc, "v", "1") && BSON_APPEND_UTF8(&doc, "mid", mid.c_str());
  if (!ok) {
    bson_destroy(&doc);
    return Fail(Error::Plain("cannot build the file header"));
  }
  // doc.len is the length of the whole BSON document, its own 4-byte prefix included.
  const std::uint32_t len = doc.len;
  Bytes out(kMagic.begin(), kMagic.end());
  // Written little-endian, lowest byte first: a length of 46 (0x2e) gives 2e 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  const std::uint8_t* data = bson_get_data(&doc);
  out.insert(out.end(), data, data + len);
  bson_destroy(&doc);
  return out;
}

Result<FileHeaderInfo> ParseFileHeaderReader(io::Reader& stream) {
  std::uint8_t magic[9];
  MORVA_ASSIGN_OR_RETURN(std::size_t n, io::ReadFull(stream, magic));
  // Zero bytes means an empty stream (ErrEOF). One to eight bytes, or nine wrong ones, give
  // NO_HEADER rather than the unexpected-end error.
  if (n == 0) return Fail(ErrEOF());
  if (n != sizeof(magic) || AsText(ByteView(magic, n)) != kMagic) return Fail(ErrorParseFileHeaderNoHeader);

  std::uint8_t lenBytes[4];
  MORVA_TRY(ReadExactly(stream, lenBytes));
  const std::uint32_t len = static_cast<std::uint32_t>(lenBytes[0]) | (static_cast<std::uint32_t>(lenBytes[1]) << 8) |
                            (static_cast<std::uint32_t>(lenBytes[2]) << 16) |
                            (static_cast<std::uint32_t>(lenBytes[3]) << 24);
  // Checked before anything is read or allocated for the document.
  if (len > kMaxHeaderDocumentSize) {
    return Fail(InvalidBson(fmt::format("document length {} exceeds {}", len, kMaxHeaderDocumentSize)));
  }
  // len is at most 64 KiB here, so this allocation stays bounded whatever length the file claims.
  Bytes doc(len);
  MORVA_TRY(ReadExactly(stream, doc));
  MORVA_ASSIGN_OR_RETURN(std::string mid, ReadMessageId(doc));
  MORVA_ASSIGN_OR_RETURN(std::string sessionId, utils::UnB64UUID(mid));
  // 13 is the 9 magic bytes plus the 4 length bytes; with L = 46 the ciphertext starts at 59,
  // which is kPlainHeaderSize.
  return FileHeaderInfo{std::move(sessionId), static_cast<std::int64_t>(len) + 13};
}

Result<FileHeaderInfo> ParseFileHeaderBytes(ByteView data) {
  // Reading through a span reader lets bytes and streams share one parser; the ciphertext after
  // the header is never read.
  io::SpanReader reader(data);
  return ParseFileHeaderReader(reader);
}

Result<FileHeaderInfo> ParseFileHeaderFromPath(const std::string& path) {
  // The file is closed when the FdReader goes out of scope on return, whether parsing succeeded or
  // failed.
  MORVA_ASSIGN_OR_RETURN(detail::FdReader file, detail::FdReader::Open(path));
  return ParseFileHeaderReader(file);
}

}  // namespace morva::encrypt_decrypt_file
