// Encrypted files in memory and as streams.
#include <fmt/format.h>

#include <exception>
#include <new>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/pipeline.hpp"
#include "encrypt_decrypt_file/tar.hpp"

namespace morva::encrypt_decrypt_file {

namespace {

using detail::PipelinedDecryptor;
using detail::TarReader;

// The content of the archive's entry, read through the pipelined decryption.
// The Read that completes the entry first drains and authenticates the rest
// of the input; only then are the last bytes and the end handed out.
class EntryStream final : public io::Reader {
 public:
  // remaining_ starts at the entry's declared size and counts the content bytes not yet handed
  // out.
  EntryStream(std::unique_ptr<PipelinedDecryptor> decryptor, std::unique_ptr<TarReader> tar)
      : decryptor_(std::move(decryptor)), tar_(std::move(tar)), remaining_(tar_->Size()) {}

  ~EntryStream() override {
    // The tar reader refers to the decryptor's blocks: it goes first.
    tar_.reset();
    decryptor_.reset();
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // A stored error is returned again by every later Read, so a caller can never read past a
    // failure and then see an end.
    if (err_) return Forward(*err_);
    if (done_ || buf.empty()) return std::size_t{0};
    std::size_t n = 0;
    if (remaining_ > 0) {
      Result<std::size_t> got = tar_->Read(buf);
      if (!got) return Stop(got.error());
      n = *got;
      remaining_ -= static_cast<std::int64_t>(n);
    }
    // The Read that brings remaining_ to zero first pulls the decryptor until it yields an empty
    // block, which authenticates the whole input before the last bytes reach the caller. An entry
    // of size 0 is drained this way on the first Read.
    if (remaining_ == 0) {
      for (;;) {
        Result<ByteView> rest = decryptor_->Next();
        if (!rest) return Stop(rest.error());
        if (rest->empty()) break;
      }
      // Set only after the drain succeeded, so the end of the stream (a 0 return) always follows
      // authentication.
      done_ = true;
    }
    return n;
  }

 private:
  // Records the error so that later Reads repeat it.
  std::unexpected<Error> Stop(const Error& e) {
    err_ = e;
    return Forward(e);
  }

  std::unique_ptr<PipelinedDecryptor> decryptor_;
  std::unique_ptr<TarReader> tar_;
  std::int64_t remaining_;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<Bytes> EncryptBytes(std::optional<ByteView> content, std::string_view filename, std::string_view sessionId,
                           const symmetric_key::SymKey* key) {
  // The key is checked before the content, so a null key with absent content gives
  // ErrorEncryptFileNoSymKey.
  if (key == nullptr) return Fail(ErrorEncryptFileNoSymKey);
  if (!content) return Fail(ErrorTarFileNoFile);
  MORVA_ASSIGN_OR_RETURN(Bytes archive, detail::TarBytes(*content, filename));
  MORVA_ASSIGN_OR_RETURN(Bytes out, GenerateFileHeader(sessionId));
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key->Encrypt(archive));
  // The output is the plain header followed by the ciphertext. A bad_alloc while appending becomes
  // an error result instead of escaping.
  try {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  return out;
}

Result<common_models::ClearFile> DecryptBytes(ByteView encrypted, std::string_view sessionId,
                                              const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorDecryptFileNoSymKey);
  MORVA_ASSIGN_OR_RETURN(FileHeaderInfo header, ParseFileHeaderBytes(encrypted));
  // The header's session id, in canonical UUID form from the parser, must equal the given one
  // exactly as strings.
  if (header.SessionId != sessionId) return Fail(ErrorDecryptUnexpectedSessionId);
  const auto offset = static_cast<std::size_t>(header.HeaderLength);
  // HeaderLength is where the ciphertext starts; input that ends there or before it counts as cut
  // off. A 59-byte input holding only the header gives the unexpected-end error.
  if (encrypted.size() <= offset) return Fail(symmetric_key::ErrUnexpectedEOF());
  MORVA_ASSIGN_OR_RETURN(Bytes archive, key->Decrypt(encrypted.subspan(offset)));
  MORVA_ASSIGN_OR_RETURN(detail::UntarResult entry, detail::UntarBytes(archive));
  return common_models::ClearFile{std::move(entry.Name), std::move(header.SessionId), std::move(entry.Content)};
}

Result<std::unique_ptr<io::Reader>> EncryptReader(std::unique_ptr<io::Reader> content, std::int64_t size,
                                                  std::string_view filename, std::string_view sessionId,
                                                  const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorEncryptFileNoSymKey);
  if (!content) return Fail(ErrorTarFileNoFile);
  MORVA_ASSIGN_OR_RETURN(Bytes header, GenerateFileHeader(sessionId));
  // Both key halves must have kHalfKeySize, checked before the producer thread starts, so a bad
  // key fails here and not inside the stream.
  if (key->EncryptionKey().size() != symmetric_key::kHalfKeySize ||
      key->HmacKey().size() != symmetric_key::kHalfKeySize) {
    return Fail(symmetric_key::ErrorInvalidKeySize);
  }
  // What the tar writer would refuse is refused before the producer starts.
  if (size < 0) return Fail(Error::Plain(fmt::format("invalid file size {}", size)));
  if (filename.find('\0') != std::string_view::npos) return Fail(Error::Plain("file name contains a NUL byte"));
  return detail::EncryptingFileStream::Start(std::move(header), std::move(content), size, std::string(filename),
                                             *key);
}

Result<common_models::ClearFileReader> DecryptReader(std::unique_ptr<io::Reader> encrypted,
                                                     std::string_view sessionId,
                                                     const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorDecryptFileNoSymKey);
  // A null stream is treated like an empty one.
  if (!encrypted) return Fail(ErrEOF());
  MORVA_ASSIGN_OR_RETURN(FileHeaderInfo header, ParseFileHeaderReader(*encrypted));
  if (header.SessionId != sessionId) return Fail(ErrorDecryptUnexpectedSessionId);
  MORVA_ASSIGN_OR_RETURN(auto decryptor, PipelinedDecryptor::Start(std::move(encrypted), *key));
  // The tar reader pulls decrypted blocks through this raw pointer. EntryStream later owns both
  // and destroys the tar reader first, so the pointer stays valid for as long as the tar reader
  // uses it.
  PipelinedDecryptor* source = decryptor.get();
  MORVA_ASSIGN_OR_RETURN(auto tar, TarReader::Open([source]() { return source->Next(); }));
  common_models::ClearFileReader out;
  // Only the base name of the stored name is handed back, so a stored path cannot point outside
  // the output directory.
  out.Filename = detail::EntryBaseName(tar->Name());
  out.SessionId = std::move(header.SessionId);
  out.Size = tar->Size();
  try {
    // If this throws, tar (declared later) is destroyed before decryptor, in the same order that
    // EntryStream's destructor keeps.
    out.FileContent = std::make_unique<EntryStream>(std::move(decryptor), std::move(tar));
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  return out;
}

}  // namespace morva::encrypt_decrypt_file
