// The streaming engine of encrypted files. Encryption and authentication run
// in two threads over the same chunks: while one thread runs AES-256-CBC over
// chunk i, the other runs HMAC-SHA256 over chunk i-1.
//
//   encryption: producer thread: content -> tar writer -> AES-CBC -> pipe
//               reader's thread: pipe -> HMAC -> caller (header, IV,
//               ciphertext, then the MAC)
//   decryption: read-ahead thread: source -> HMAC -> pipe (the MAC verdict
//               travels as the pipe's end)
//               reader's thread: pipe -> AES-CBC -> tar reader -> caller
//
// The pipe holds a few fixed-size chunks, so memory stays bounded whatever
// the file size; each stream joins its thread before it releases its source.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::encrypt_decrypt_file::detail {

inline constexpr std::size_t kChunkSize = 256 * 1024;
inline constexpr std::size_t kPipeDepth = 4;

// A bounded queue of buffers between one writer thread and one reader thread.
class ChunkPipe {
 public:
  struct Chunk {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes filled
    std::size_t index = 0;
  };

  ChunkPipe(std::size_t chunkSize, std::size_t depth);
  std::size_t ChunkSize() const { return chunkSize_; }

  // Writer side. Acquire waits for a free buffer and fails once the reader
  // has closed the pipe.
  Result<Chunk> Acquire();
  void Push(const Chunk& chunk);
  // Ends the stream, cleanly (no error) or with `err`. Further pushes are dropped.
  void CloseWrite(std::optional<Error> err);

  // Reader side. Pop waits for the next chunk; nullopt at a clean end.
  Result<std::optional<Chunk>> Pop();
  void Release(const Chunk& chunk);
  // The reader gives up: the writer's next Acquire fails.
  void CloseRead();

 private:
  const std::size_t chunkSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::vector<std::size_t> free_;
  std::deque<Chunk> filled_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::optional<Error> writeError_;
};

// The encrypted file as a stream: the plain header, then the ciphertext of
// the archive produced by a thread from `content`.
class EncryptingFileStream final : public io::Reader {
 public:
  static Result<std::unique_ptr<io::Reader>> Start(Bytes header, std::unique_ptr<io::Reader> content,
                                                   std::int64_t size, std::string name,
                                                   const symmetric_key::SymKey& key);
  ~EncryptingFileStream() override;
  EncryptingFileStream(const EncryptingFileStream&) = delete;
  EncryptingFileStream& operator=(const EncryptingFileStream&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Gives the sink each ciphertext chunk straight from the pipe, once the MAC
  // has taken it in: the consumer's thread does the MAC and the write only.
  Status WriteTo(const std::function<Status(ByteView)>& sink) override;

 private:
  EncryptingFileStream() = default;
  // The next chunk from the producer, taken into the MAC; nullopt once the
  // tag is ready. Errors are kept.
  Result<std::optional<ChunkPipe::Chunk>> NextChunk();
  void Produce();
  Status ProduceArchive();

  // Reader side.
  Bytes header_;
  std::size_t headerPos_ = 0;
  struct MacState;
  std::unique_ptr<MacState> mac_;
  std::optional<ChunkPipe::Chunk> current_;
  std::size_t currentPos_ = 0;
  std::uint8_t tag_[32] = {};
  std::size_t tagPos_ = 0;
  bool tagReady_ = false;
  std::optional<Error> err_;

  // Producer side.
  std::unique_ptr<io::Reader> content_;
  std::int64_t size_ = 0;
  std::string name_;
  SecureBytes aesKey_;
  std::uint8_t iv_[16] = {};

  std::unique_ptr<ChunkPipe> pipe_;
  std::thread thread_;
};

// Authenticated decryption of IV || AES-CBC || HMAC read from `source` by a
// read-ahead thread that computes the MAC. Next hands out plaintext in
// blocks; it reports the end (an empty block) only after the MAC matched.
class PipelinedDecryptor {
 public:
  static Result<std::unique_ptr<PipelinedDecryptor>> Start(std::unique_ptr<io::Reader> source,
                                                           const symmetric_key::SymKey& key);
  ~PipelinedDecryptor();
  PipelinedDecryptor(const PipelinedDecryptor&) = delete;
  PipelinedDecryptor& operator=(const PipelinedDecryptor&) = delete;

  // The next block of plaintext, valid until the next call; empty at the
  // authenticated end. Errors are kept and returned again.
  Result<ByteView> Next();

 private:
  PipelinedDecryptor() = default;
  void ReadAhead();
  Status Feed(const std::uint8_t* p, std::size_t n);
  Status Decrypt(const std::uint8_t* p, std::size_t n);
  Result<ByteView> Finish();

  // Reader side.
  struct CipherState;
  std::unique_ptr<CipherState> cipher_;
  SecureBytes aesKey_;
  std::uint8_t iv_[16] = {};
  std::size_t ivLen_ = 0;
  std::uint8_t tail_[48] = {};  // the last bytes seen: last block and MAC candidates
  std::size_t tailLen_ = 0;
  std::uint64_t cipherFed_ = 0;
  std::unique_ptr<std::uint8_t[]> plain_;
  std::size_t plainLen_ = 0;
  bool finished_ = false;
  std::optional<Error> err_;

  // Read-ahead side.
  std::unique_ptr<io::Reader> source_;
  SecureBytes hmacKey_;

  std::unique_ptr<ChunkPipe> pipe_;
  std::thread thread_;
};

}  // namespace morva::encrypt_decrypt_file::detail
