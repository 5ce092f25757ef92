/*
 * Implements a bounded buffer pipe and two streams that each pair a worker thread with the
 * caller's thread over it. For encryption, Start launches a producer running ProduceArchive: it
 * writes the IV, then tars the content through AES-256-CBC into chunks it pushes. Read or WriteTo
 * pops those chunks, feeds each to HMAC-SHA256 and hands out the header, the ciphertext and
 * finally the 32-byte tag. For decryption, ReadAhead MACs everything but the last 32 bytes, pushes
 * raw chunks and closes the pipe with the MAC verdict. Next decrypts those chunks through Feed,
 * and Finish unpads the last block only after that clean close. Both destructors close the read
 * side and join the thread before any member is destroyed.
 */
#include "encrypt_decrypt_file/pipeline.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "encrypt_decrypt_file/tar.hpp"
#include "utils/encoding.hpp"

namespace morva::encrypt_decrypt_file::detail {

namespace {

// Takes the oldest error in OpenSSL's thread-local queue and clears the rest, so a later failure
// never reports a stale reason; with an empty queue the reason stays "unknown error".
Error OpenSSLFailure(const char* what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
  ERR_clear_error();
  return Error::Plain(fmt::format("{}: {}", what, reason));
}

// Both halves must have exactly kHalfKeySize bytes; this is checked before anything is allocated
// or any thread started.
Status CheckKeyHalves(const symmetric_key::SymKey& key) {
  if (key.EncryptionKey().size() != symmetric_key::kHalfKeySize ||
      key.HmacKey().size() != symmetric_key::kHalfKeySize) {
    return Fail(symmetric_key::ErrorInvalidKeySize);
  }
  return Ok();
}

// HMAC-SHA256 keyed at construction.
class Hmac {
 public:
  // Each step returns on failure, leaving whatever was created to the destructor; Update and Final
  // need a successful Init.
  Status Init(const SecureBytes& key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return Fail(OpenSSLFailure("HMAC"));
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) return Fail(OpenSSLFailure("HMAC"));
    char digest[] = "SHA256";
    // The digest name is a mutable array because the parameter constructor takes a char pointer;
    // length 0 makes OpenSSL measure the string.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) return Fail(OpenSSLFailure("HMAC"));
    return Ok();
  }
  Status Update(const std::uint8_t* p, std::size_t n) {
    if (n > 0 && EVP_MAC_update(ctx_, p, n) != 1) return Fail(OpenSSLFailure("HMAC"));
    return Ok();
  }
  Status Final(std::uint8_t out[32]) {
    std::size_t len = 0;
    // Anything but exactly 32 bytes of output counts as a failure.
    if (EVP_MAC_final(ctx_, out, &len, 32) != 1 || len != 32) return Fail(OpenSSLFailure("HMAC"));
    return Ok();
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Content is read in pieces of this size by the producer.
constexpr std::size_t kReadSize = 256 * 1024;

}  // namespace

// ---------------------------------------------------------------- pipe

ChunkPipe::ChunkPipe(std::size_t chunkSize, std::size_t depth) : chunkSize_(chunkSize) {
  // Buffers start null and are allocated on first Acquire. free_ is filled in descending order so
  // back() yields index 0 first: depth 4 gives {3,2,1,0}.
  buffers_.reserve(depth);
  free_.reserve(depth);
  for (std::size_t i = 0; i < depth; ++i) buffers_.emplace_back();
  for (std::size_t i = depth; i > 0; --i) free_.push_back(i - 1);
}

Result<ChunkPipe::Chunk> ChunkPipe::Acquire() {
  std::unique_lock lock(mu_);
  // A closed reader wins even when buffers are free, so the writer stops at once.
  cv_.wait(lock, [this] { return readClosed_ || !free_.empty(); });
  if (readClosed_) return Fail(Error::Plain("the reader of the stream has gone"));
  const std::size_t index = free_.back();
  if (!buffers_[index]) {
    // Allocated on first use, left uninitialised: small files touch little.
    buffers_[index].reset(new (std::nothrow) std::uint8_t[chunkSize_]);
    // The index is still in free_ here because pop_back has not run, so a failed allocation loses
    // no slot.
    if (!buffers_[index]) return Fail(Error::Plain("out of memory"));
  }
  free_.pop_back();
  return Chunk{buffers_[index].get(), 0, index};
}

void ChunkPipe::Push(const Chunk& chunk) {
  {
    std::lock_guard lock(mu_);
    // Once either side has closed, a pushed chunk returns to the free list instead of the queue,
    // so no buffer is lost and nothing follows the end.
    if (readClosed_ || writeClosed_) {
      free_.push_back(chunk.index);
    } else {
      filled_.push_back(chunk);
    }
  }
  cv_.notify_all();
}

void ChunkPipe::CloseWrite(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    // Only the first close counts; a later call cannot replace the recorded error.
    if (writeClosed_) return;
    writeClosed_ = true;
    writeError_ = std::move(err);
  }
  cv_.notify_all();
}

Result<std::optional<ChunkPipe::Chunk>> ChunkPipe::Pop() {
  std::unique_lock lock(mu_);
  // Queued chunks are drained before the end is reported: a writer that pushed two chunks and then
  // failed yields both chunks, then the error.
  cv_.wait(lock, [this] { return !filled_.empty() || writeClosed_; });
  if (!filled_.empty()) {
    Chunk c = filled_.front();
    filled_.pop_front();
    return std::optional<Chunk>(c);
  }
  // The stored error is returned again on every later Pop.
  if (writeError_) return Forward(*writeError_);
  return std::optional<Chunk>();
}

void ChunkPipe::Release(const Chunk& chunk) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(chunk.index);
  }
  cv_.notify_all();
}

void ChunkPipe::CloseRead() {
  {
    std::lock_guard lock(mu_);
    // Wakes a writer blocked in Acquire, which then fails; later pushes are dropped.
    readClosed_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- encryption

struct EncryptingFileStream::MacState {
  Hmac hmac;
};

Result<std::unique_ptr<io::Reader>> EncryptingFileStream::Start(Bytes header, std::unique_ptr<io::Reader> content,
                                                                std::int64_t size, std::string name,
                                                                const symmetric_key::SymKey& key) {
  MORVA_TRY(CheckKeyHalves(key));
  try {
    std::unique_ptr<EncryptingFileStream> s(new EncryptingFileStream());
    s->header_ = std::move(header);
    s->size_ = size;
    s->name_ = std::move(name);
    s->aesKey_ = key.EncryptionKey();
    // A fresh random IV for each stream; the producer writes it ahead of the ciphertext.
    MORVA_TRY(utils::FillRandom(std::span<std::uint8_t>(s->iv_, sizeof(s->iv_))));
    s->mac_ = std::make_unique<MacState>();
    MORVA_TRY(s->mac_->hmac.Init(key.HmacKey()));
    s->pipe_ = std::make_unique<ChunkPipe>(kChunkSize, kPipeDepth);
    // The stream owns the content only once nothing can fail any more, so a
    // failed start leaves the caller's stream closed with nothing running.
    s->content_ = std::move(content);
    // The thread gets a raw pointer; the destructor joins it before any member it uses is
    // destroyed.
    s->thread_ = std::thread(&EncryptingFileStream::Produce, s.get());
    return std::unique_ptr<io::Reader>(std::move(s));
  } catch (const std::system_error& e) {
    return Fail(Error::Plain(fmt::format("cannot start the archive producer: {}", e.what())));
  } catch (const std::exception& e) {
    return Fail(Error::Plain(fmt::format("cannot start the archive producer: {}", e.what())));
  }
}

EncryptingFileStream::~EncryptingFileStream() {
  // Closing the read side first wakes a producer waiting for a free buffer so that the join can
  // finish.
  if (pipe_) pipe_->CloseRead();
  if (thread_.joinable()) thread_.join();
}

void EncryptingFileStream::Produce() {
  Status st;
  try {
    st = ProduceArchive();
  } catch (const std::exception& e) {
    st = Fail(Error::Plain(fmt::format("archive producer: {}", e.what())));
  }
  // Every exit of the producer, success, error or exception, ends in CloseWrite, so the reader's
  // Pop cannot wait forever.
  pipe_->CloseWrite(st ? std::nullopt : std::optional<Error>(st.error()));
}

Status EncryptingFileStream::ProduceArchive() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aesKey_.data(), iv_) != 1) {
    return Fail(OpenSSLFailure("AES-256-CBC"));
  }
  const std::size_t chunkSize = pipe_->ChunkSize();
  // The first chunk begins with the IV, making the output IV followed by ciphertext.
  MORVA_ASSIGN_OR_RETURN(ChunkPipe::Chunk cur, pipe_->Acquire());
  std::memcpy(cur.data, iv_, sizeof(iv_));
  std::size_t pos = sizeof(iv_);

  // Room for `need` more bytes in the current chunk, handing it over when full.
  auto ensure = [&](std::size_t need) -> Status {
    // With too little room left, the current chunk is pushed with its filled size and a new one
    // acquired; if the reader has gone, Acquire fails and so does the producer.
    if (chunkSize - pos >= need) return Ok();
    cur.size = pos;
    pipe_->Push(cur);
    MORVA_ASSIGN_OR_RETURN(cur, pipe_->Acquire());
    pos = 0;
    return Ok();
  };
  auto encrypt = [&](ByteView data) -> Status {
    while (!data.empty()) {
      // Keeping 32 bytes free lets piece be at least one block while its output, at most piece
      // plus one block, still fits: with pos at chunkSize - 32, piece is at most 16 and the output
      // at most 32.
      MORVA_TRY(ensure(2 * symmetric_key::kBlockSize));
      // The cipher may emit up to one block more than it is given.
      const std::size_t piece = std::min(data.size(), chunkSize - pos - symmetric_key::kBlockSize);
      int outLen = 0;
      if (EVP_EncryptUpdate(ctx.get(), cur.data + pos, &outLen, data.data(), static_cast<int>(piece)) != 1) {
        return Fail(OpenSSLFailure("AES-256-CBC"));
      }
      pos += static_cast<std::size_t>(outLen);
      data = data.subspan(piece);
    }
    return Ok();
  };

  // The tar writer calls encrypt as its sink, so the tar header, content, padding and end marker
  // are all encrypted in stream order.
  MORVA_ASSIGN_OR_RETURN(auto writer, TarWriter::Open(name_, size_, encrypt));
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadSize]);
  std::int64_t remaining = size_;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kReadSize));
    MORVA_ASSIGN_OR_RETURN(std::size_t n, content_->Read(std::span<std::uint8_t>(buf.get(), want)));
    // A read of zero before the declared size is a short file: size 1000 with 400 remaining
    // reports "ended after 600 of its declared 1000".
    if (n == 0) {
      return Fail(Error::Plain(
          fmt::format("file content ended after {} of its declared {} bytes", size_ - remaining, size_)));
    }
    MORVA_TRY(writer->Write(ByteView(buf.get(), n)));
    remaining -= static_cast<std::int64_t>(n);
  }
  // The content must end here: more bytes than declared would be lost.
  std::uint8_t probe = 0;
  MORVA_ASSIGN_OR_RETURN(std::size_t extra, content_->Read(std::span<std::uint8_t>(&probe, 1)));
  if (extra != 0) {
    return Fail(Error::Plain(fmt::format("file content is longer than its declared {} bytes", size_)));
  }
  MORVA_TRY(writer->Finish());
  // The final call emits the padding block, so one block of room is needed.
  MORVA_TRY(ensure(symmetric_key::kBlockSize));
  int outLen = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cur.data + pos, &outLen) != 1) return Fail(OpenSSLFailure("AES-256-CBC"));
  pos += static_cast<std::size_t>(outLen);
  cur.size = pos;
  pipe_->Push(cur);
  return Ok();
}

// Each chunk enters the MAC exactly once, here, before the caller sees it; at the clean end the
// tag is computed and tagReady_ set, after which neither Read nor WriteTo asks for more chunks. A
// chunk whose MAC update fails is released because no caller will.
Result<std::optional<ChunkPipe::Chunk>> EncryptingFileStream::NextChunk() {
  Result<std::optional<ChunkPipe::Chunk>> next = pipe_->Pop();
  Status st;
  if (!next) {
    st = Forward(next.error());
  } else if (!*next) {
    st = mac_->hmac.Final(tag_);
    tagReady_ = st.has_value();
  } else {
    st = mac_->hmac.Update((*next)->data, (*next)->size);
    if (!st) pipe_->Release(**next);
  }
  if (!st) {
    err_ = st.error();
    return Forward(*err_);
  }
  return next;
}

// Fills buf with the header, then chunk data, then the tag; it returns short only once the tag is
// fully given, and 0 on every call after that.
Result<std::size_t> EncryptingFileStream::Read(std::span<std::uint8_t> buf) {
  if (err_) return Forward(*err_);
  std::size_t done = 0;
  auto copy = [&](const std::uint8_t* src, std::size_t avail) {
    const std::size_t n = std::min(avail, buf.size() - done);
    std::memcpy(buf.data() + done, src, n);
    done += n;
    return n;
  };
  while (done < buf.size()) {
    if (headerPos_ < header_.size()) {
      headerPos_ += copy(header_.data() + headerPos_, header_.size() - headerPos_);
      continue;
    }
    if (tagReady_) {
      if (tagPos_ == sizeof(tag_)) break;
      tagPos_ += copy(tag_ + tagPos_, sizeof(tag_) - tagPos_);
      continue;
    }
    if (current_) {
      currentPos_ += copy(current_->data + currentPos_, current_->size - currentPos_);
      if (currentPos_ == current_->size) {
        // A fully copied chunk goes straight back to the pipe so the producer can reuse it.
        pipe_->Release(*current_);
        current_.reset();
      }
      continue;
    }
    // Whatever was copied in this call is worthless after an error.
    MORVA_ASSIGN_OR_RETURN(std::optional<ChunkPipe::Chunk> next, NextChunk());
    if (next) {
      current_ = *next;
      currentPos_ = 0;
    }
  }
  return done;
}

// Continues exactly where Read stopped: the rest of the header, the rest of the current chunk, the
// remaining chunks straight from the pipe buffers, then the rest of the tag.
Status EncryptingFileStream::WriteTo(const std::function<Status(ByteView)>& sink) {
  if (err_) return Forward(*err_);
  // Whatever Read left half-given goes first.
  if (headerPos_ < header_.size()) {
    MORVA_TRY(sink(ByteView(header_.data() + headerPos_, header_.size() - headerPos_)));
    headerPos_ = header_.size();
  }
  if (current_) {
    const ChunkPipe::Chunk rest = *current_;
    current_.reset();
    Status st = sink(ByteView(rest.data + currentPos_, rest.size - currentPos_));
    // The chunk is released even when the sink fails, before the failure is returned.
    pipe_->Release(rest);
    MORVA_TRY(st);
  }
  while (!tagReady_) {
    MORVA_ASSIGN_OR_RETURN(std::optional<ChunkPipe::Chunk> next, NextChunk());
    if (!next) break;
    Status st = sink(ByteView(next->data, next->size));
    pipe_->Release(*next);
    if (!st) {
      // A sink failure is kept so later Read and WriteTo calls fail the same way.
      err_ = st.error();
      return st;
    }
  }
  if (tagPos_ < sizeof(tag_)) {
    MORVA_TRY(sink(ByteView(tag_ + tagPos_, sizeof(tag_) - tagPos_)));
    tagPos_ = sizeof(tag_);
  }
  return Ok();
}

// ---------------------------------------------------------------- decryption

struct PipelinedDecryptor::CipherState {
  CipherCtx ctx;
};

Result<std::unique_ptr<PipelinedDecryptor>> PipelinedDecryptor::Start(std::unique_ptr<io::Reader> source,
                                                                      const symmetric_key::SymKey& key) {
  MORVA_TRY(CheckKeyHalves(key));
  try {
    std::unique_ptr<PipelinedDecryptor> d(new PipelinedDecryptor());
    d->aesKey_ = key.EncryptionKey();
    d->hmacKey_ = key.HmacKey();
    d->cipher_ = std::make_unique<CipherState>();
    // Holds one Feed's output: at most a chunk's worth of released ciphertext plus what the cipher
    // still buffered.
    d->plain_.reset(new std::uint8_t[kChunkSize + 128]);
    d->pipe_ = std::make_unique<ChunkPipe>(kChunkSize, kPipeDepth);
    d->source_ = std::move(source);
    // The thread starts only after every member it reads is set.
    d->thread_ = std::thread(&PipelinedDecryptor::ReadAhead, d.get());
    return d;
  } catch (const std::exception& e) {
    return Fail(Error::Plain(fmt::format("cannot start the decryption: {}", e.what())));
  }
}

PipelinedDecryptor::~PipelinedDecryptor() {
  if (pipe_) pipe_->CloseRead();
  if (thread_.joinable()) thread_.join();
}

void PipelinedDecryptor::ReadAhead() {
  auto run = [this]() -> Status {
    Hmac hmac;
    MORVA_TRY(hmac.Init(hmacKey_));
    // The last 32 bytes seen so far are the MAC candidate; everything before
    // them goes into the MAC.
    std::uint8_t tail[32];
    std::size_t tailLen = 0;
    std::uint64_t total = 0;
    for (;;) {
      // Fails once the consumer has closed the read side, which ends this thread.
      MORVA_ASSIGN_OR_RETURN(ChunkPipe::Chunk chunk, pipe_->Acquire());
      Result<std::size_t> got = source_->Read(std::span<std::uint8_t>(chunk.data, pipe_->ChunkSize()));
      if (!got) {
        pipe_->Release(chunk);
        return Forward(got.error());
      }
      const std::size_t n = *got;
      if (n == 0) {
        pipe_->Release(chunk);
        break;
      }
      // With n at least 32, the old tail and all but the chunk's last 32 bytes go into the MAC:
      // tailLen 32 and n 100 MAC 32 then 68 bytes, and bytes 68 to 99 become the tail.
      if (n >= sizeof(tail)) {
        MORVA_TRY(hmac.Update(tail, tailLen));
        MORVA_TRY(hmac.Update(chunk.data, n - sizeof(tail)));
        std::memcpy(tail, chunk.data + n - sizeof(tail), sizeof(tail));
        tailLen = sizeof(tail);
      } else {
        // Here n is under 32, so joined holds at most 64 bytes: tailLen 32 and n 10 give len 42,
        // MAC the first 10 and keep 32; tailLen 5 and n 10 MAC nothing and keep all 15.
        std::uint8_t joined[64];
        std::memcpy(joined, tail, tailLen);
        std::memcpy(joined + tailLen, chunk.data, n);
        const std::size_t len = tailLen + n;
        const std::size_t macLen = len > sizeof(tail) ? len - sizeof(tail) : 0;
        MORVA_TRY(hmac.Update(joined, macLen));
        tailLen = len - macLen;
        std::memcpy(tail, joined + macLen, tailLen);
      }
      total += n;
      chunk.size = n;
      // The chunk goes out whole, MAC bytes included; Feed holds back the end on its own.
      pipe_->Push(chunk);
    }
    // Anything shorter than an IV, one block and a MAC is a cut-off stream; this also guarantees
    // tail is full for the comparison.
    if (total < symmetric_key::kIVSize + symmetric_key::kBlockSize + symmetric_key::kMacSize) {
      return Fail(symmetric_key::ErrUnexpectedEOF());
    }
    std::uint8_t expected[32];
    MORVA_TRY(hmac.Final(expected));
    // Compared in constant time; the computed MAC is wiped right after.
    const bool same = CRYPTO_memcmp(expected, tail, sizeof(tail)) == 0;
    OPENSSL_cleanse(expected, sizeof(expected));
    if (!same) return Fail(symmetric_key::ErrorDecryptMacMismatch);
    return Ok();
  };
  Status st;
  try {
    st = run();
  } catch (const std::exception& e) {
    st = Fail(Error::Plain(fmt::format("decryption read-ahead: {}", e.what())));
  }
  // The verdict becomes the pipe's end: a mismatch or short stream is the error Pop returns after
  // the last chunk, and only a match gives the clean end that leads to Finish.
  pipe_->CloseWrite(st ? std::nullopt : std::optional<Error>(st.error()));
}

// Appends the output at plainLen_; cipherFed_ counts every ciphertext byte given, which Finish
// checks for block alignment.
Status PipelinedDecryptor::Decrypt(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return Ok();
  int outLen = 0;
  if (EVP_DecryptUpdate(cipher_->ctx.get(), plain_.get() + plainLen_, &outLen, p, static_cast<int>(n)) != 1) {
    return Fail(OpenSSLFailure("AES-256-CBC"));
  }
  plainLen_ += static_cast<std::size_t>(outLen);
  cipherFed_ += n;
  return Ok();
}

Status PipelinedDecryptor::Feed(const std::uint8_t* p, std::size_t n) {
  // The first 16 bytes fill the IV, possibly across several calls, and the context is created once
  // it is complete; padding is off because Finish removes it from the held-back block.
  while (ivLen_ < sizeof(iv_) && n > 0) {
    const std::size_t take = std::min(sizeof(iv_) - ivLen_, n);
    std::memcpy(iv_ + ivLen_, p, take);
    ivLen_ += take;
    p += take;
    n -= take;
    if (ivLen_ == sizeof(iv_)) {
      cipher_->ctx.reset(EVP_CIPHER_CTX_new());
      if (!cipher_->ctx ||
          EVP_DecryptInit_ex(cipher_->ctx.get(), EVP_aes_256_cbc(), nullptr, aesKey_.data(), iv_) != 1 ||
          EVP_CIPHER_CTX_set_padding(cipher_->ctx.get(), 0) != 1) {
        return Fail(OpenSSLFailure("AES-256-CBC"));
      }
    }
  }
  if (n == 0) return Ok();
  // Hold back the last 48 bytes seen (the last block and the MAC) until the
  // end is known.
  if (tailLen_ + n <= sizeof(tail_)) {
    std::memcpy(tail_ + tailLen_, p, n);
    tailLen_ += n;
    return Ok();
  }
  // Releases the oldest bytes beyond the 48 kept, held-back ones first: tailLen_ 48 and n 100
  // decrypt 48 plus 52 and keep the input's last 48; tailLen_ 20 and n 40 decrypt 12 old bytes and
  // keep 8 old plus 40 new.
  const std::size_t release = tailLen_ + n - sizeof(tail_);
  const std::size_t fromTail = std::min(release, tailLen_);
  MORVA_TRY(Decrypt(tail_, fromTail));
  const std::size_t fromInput = release - fromTail;
  MORVA_TRY(Decrypt(p, fromInput));
  const std::size_t keep = tailLen_ - fromTail;
  std::memmove(tail_, tail_ + fromTail, keep);
  std::memcpy(tail_ + keep, p + fromInput, n - fromInput);
  tailLen_ = keep + n - fromInput;
  return Ok();
}

Result<ByteView> PipelinedDecryptor::Finish() {
  // The read-ahead thread has seen at least 64 bytes and a matching MAC.
  plainLen_ = 0;
  if (ivLen_ < sizeof(iv_) || tailLen_ < sizeof(tail_)) return Fail(symmetric_key::ErrUnexpectedEOF());
  // Only the first 16 held-back bytes, the last cipher block, are decrypted; the other 32 are the
  // MAC.
  MORVA_TRY(Decrypt(tail_, symmetric_key::kBlockSize));
  // A ciphertext length that is not a whole number of blocks, or no plaintext block at all, is
  // invalid.
  if (cipherFed_ % symmetric_key::kBlockSize != 0 || plainLen_ < symmetric_key::kBlockSize) {
    return Fail(symmetric_key::ErrorDecryptCipherInvalid);
  }
  MORVA_ASSIGN_OR_RETURN(
      std::size_t lastLen,
      symmetric_key::Pkcs7Unpad(ByteView(plain_.get() + plainLen_ - symmetric_key::kBlockSize, symmetric_key::kBlockSize),
                                static_cast<int>(symmetric_key::kBlockSize)));
  // Keeps lastLen bytes of the last block: plainLen_ 32 and lastLen 12 give 28.
  plainLen_ = plainLen_ - symmetric_key::kBlockSize + lastLen;
  finished_ = true;
  return ByteView(plain_.get(), plainLen_);
}

// Loops past chunks that yield no plaintext, since small chunks may only refill the held-back
// bytes; after Finish it returns empty views.
Result<ByteView> PipelinedDecryptor::Next() {
  if (err_) return Forward(*err_);
  if (finished_) return ByteView{};
  for (;;) {
    Result<std::optional<ChunkPipe::Chunk>> next = pipe_->Pop();
    Result<ByteView> out = ByteView{};
    if (!next) {
      out = Forward(next.error());
    } else if (!*next) {
      out = Finish();
    } else {
      plainLen_ = 0;
      Status st = Feed((*next)->data, (*next)->size);
      // Feed has copied or decrypted everything it needs, so the chunk can go back to the
      // read-ahead thread at once.
      pipe_->Release(**next);
      if (!st) {
        out = Forward(st.error());
      } else if (plainLen_ == 0) {
        continue;
      } else {
        out = ByteView(plain_.get(), plainLen_);
      }
    }
    // Any error is kept so every later call returns it again.
    if (!out) err_ = out.error();
    return out;
  }
}

}  // namespace morva::encrypt_decrypt_file::detail
