// Encrypted files: a plain header naming the session ("MORVAHDR_", the 32-bit
// little-endian length L of a BSON document {v, mid}, the document) followed by
// the symmetric ciphertext of a one-entry tar archive that holds the file's
// name and content. In memory, as streams, and on disk beside the source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common_models/files.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::encrypt_decrypt_file {

// Error values, registered by Startup() in this order.
MORVA_DECLARE_ERROR(ErrorTarFileNoFile);                      // "TAR_FILE_NO_FILE"
MORVA_DECLARE_ERROR(ErrorEncryptFileNoSymKey);                // "ENCRYPT_FILE_NO_SYMKEY"
MORVA_DECLARE_ERROR(ErrorParseFileHeaderNoHeader);            // "PARSE_FILE_HEADER_NO_HEADER"
MORVA_DECLARE_ERROR(ErrorParseFileHeaderInvalidHeaderBson);   // "PARSE_FILE_HEADER_INVALID_HEADER_BSON", details
MORVA_DECLARE_ERROR(ErrorDecryptFileNoSymKey);                // "DECRYPT_FILE_NO_SYMKEY"
MORVA_DECLARE_ERROR(ErrorDecryptUnexpectedSessionId);         // "DECRYPT_UNEXPECTED_SESSION_ID"
MORVA_DECLARE_ERROR(ErrorGetFreeFilenameNoFreeFilename);      // "GET_FREE_FILENAME_NO_FREE_FILENAME"

void Startup();

// The end of a stream met where nothing of the expected item had been read
// (a header read from an empty stream). Plain error, matched by identity with
// `err.Is(ErrEOF())`. A stream that ends in the middle of an item gives
// symmetric_key::ErrUnexpectedEOF().
const Error& ErrEOF();

inline constexpr std::string_view kMagic = "MORVAHDR_";
// Length of the plain part written by this component (9 + 4 + 46).
inline constexpr std::size_t kPlainHeaderSize = 59;
// Header documents longer than this are refused before they are read.
inline constexpr std::uint32_t kMaxHeaderDocumentSize = 64 * 1024;
// Extension appended to the name of an encrypted file.
inline constexpr std::string_view kEncryptedExtension = ".morva";

struct FileHeaderInfo {
  std::string SessionId;     // canonical UUID
  std::int64_t HeaderLength;  // L + 13: the offset of the ciphertext
};

// Reads the plain header from `stream`, exactly 9 + 4 + L bytes and nothing
// more. An empty stream gives ErrEOF().
Result<FileHeaderInfo> ParseFileHeaderReader(io::Reader& stream);
Result<FileHeaderInfo> ParseFileHeaderBytes(ByteView data);
Result<FileHeaderInfo> ParseFileHeaderFromPath(const std::string& path);

// The plain header for `sessionId` (59 bytes); INVALID_UUID for a non-UUID.
Result<Bytes> GenerateFileHeader(std::string_view sessionId);

// Header and ciphertext of a one-entry archive of `content` named `filename`.
// `content` absent (as opposed to empty) gives ErrorTarFileNoFile; `key` may
// be null (ErrorEncryptFileNoSymKey, checked first).
Result<Bytes> EncryptBytes(std::optional<ByteView> content, std::string_view filename, std::string_view sessionId,
                           const symmetric_key::SymKey* key);

// Checks the MAC before anything is decrypted; the file name handed back is
// the base name of the stored one ("." for an empty name).
Result<common_models::ClearFile> DecryptBytes(ByteView encrypted, std::string_view sessionId,
                                              const symmetric_key::SymKey* key);

// A stream of the encrypted file of `size` bytes read from `content`. A
// producer thread writes the archive and encrypts it while the reader of the
// returned stream computes the MAC; memory stays bounded whatever the size.
// The content yielding fewer or more bytes than `size` fails the stream. The
// returned stream owns `content` and stops and joins the producer before it
// releases it.
Result<std::unique_ptr<io::Reader>> EncryptReader(std::unique_ptr<io::Reader> content, std::int64_t size,
                                                  std::string_view filename, std::string_view sessionId,
                                                  const symmetric_key::SymKey* key);

// Reads the header and the first archive entry's header from `encrypted`
// (which the result then owns). The result's content stream yields the
// entry's Size bytes; the Read that would deliver its last byte first reads
// and authenticates the rest of the input, so a damaged, cut-off or extended
// file fails that Read (SYMKEY_DECRYPT_MAC_MISMATCH or the unexpected-end
// error) and no Read of a damaged file reports the end of the stream.
Result<common_models::ClearFileReader> DecryptReader(std::unique_ptr<io::Reader> encrypted,
                                                     std::string_view sessionId,
                                                     const symmetric_key::SymKey* key);

// Encrypts the file at `path` into a new file beside it named after it with
// ".morva" appended, the first free one of "name.ext.morva", "name (1).ext.morva"
// ... "name (99).ext.morva"; never overwrites. Returns the new path
// (absolute). On failure the output file, when it was created, is removed.
Result<std::string> EncryptFileFromPath(const std::string& path, std::string_view sessionId,
                                        const symmetric_key::SymKey* key);
// Decrypts the encrypted file at `path` into a new file in the same directory
// named after the stored name, with the same numbering. The plaintext is
// written to a temporary file there (".morva-decrypting-XXXXXX", mode 0600)
// and takes its name - the first free one at that moment, never replacing a
// file - only after the MAC matched; then it gets the encrypted file's
// permission bits (less the file-creation mask). On failure the temporary
// file is removed, so no unauthenticated plaintext ever has the final name.
Result<std::string> DecryptFileFromPath(const std::string& path, std::string_view sessionId,
                                        const symmetric_key::SymKey* key);

}  // namespace morva::encrypt_decrypt_file
