// Plain records of encrypted files: what decryption hands back and the header
// document of the file format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::common_models {

// A decrypted file held in memory.
struct ClearFile {
  std::string Filename;
  std::string SessionId;
  Bytes FileContent;
};

// A decrypted file as a stream. Reading it reads FileContent, which yields
// exactly Size bytes and then reports the end of the stream only once the
// whole encrypted input has been authenticated; an error from a Read means
// everything read so far must be discarded.
struct ClearFileReader final : io::Reader {
  std::string Filename;
  std::string SessionId;
  std::int64_t Size = 0;  // the entry's declared size
  std::unique_ptr<io::Reader> FileContent;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!FileContent) return std::size_t{0};
    return FileContent->Read(buf);
  }
  Status WriteTo(const std::function<Status(ByteView)>& sink) override {
    if (!FileContent) return Ok();
    return FileContent->WriteTo(sink);
  }
};

// The header document of an encrypted file (BSON: "v", then "mid").
struct EncryptedFileHeader {
  std::string Version;    // "v"
  std::string MessageId;  // "mid": the session id in short-id form
  bool operator==(const EncryptedFileHeader&) const = default;
};

}  // namespace morva::common_models
