// Pull streams. A Reader fills the caller's buffer with up to its size and
// returns how many bytes it wrote; 0 for a non-empty buffer means the end of
// the stream. A Writer consumes the whole buffer or fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns 0 only at the end of the stream (or
  // for an empty buffer). Errors are sticky for well-behaved implementations.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;

  // Hands every remaining byte of the stream to `sink`, piece by piece, until
  // the end. A stream that already holds its output in buffers of its own
  // overrides this to give those buffers to the sink as they are, without the
  // copy into a caller's buffer that Read needs.
  virtual Status WriteTo(const std::function<Status(ByteView)>& sink);
};

inline Status Reader::WriteTo(const std::function<Status(ByteView)>& sink) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPiece]);
  if (!buf) return Fail(Error::Plain("out of memory"));
  for (;;) {
    MORVA_ASSIGN_OR_RETURN(std::size_t n, Read(std::span<std::uint8_t>(buf.get(), kPiece)));
    if (n == 0) return Ok();
    MORVA_TRY(sink(ByteView(buf.get(), n)));
  }
}

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(ByteView data) = 0;
};

// Reads until `buf` is full or the stream ends; returns the bytes read.
inline Result<std::size_t> ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    MORVA_ASSIGN_OR_RETURN(std::size_t n, r.Read(buf.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Reads the whole stream into memory.
inline Result<Bytes> ReadAll(Reader& r, std::size_t chunk = 64 * 1024) {
  Bytes out;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    auto n = r.Read(std::span<std::uint8_t>(out.data() + old, chunk));
    if (!n) return Forward(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
  }
}

// A Reader over bytes held elsewhere (the caller keeps them alive).
class SpanReader final : public Reader {
 public:
  explicit SpanReader(ByteView data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// A Reader that owns its bytes.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)), inner_(data_) {}
  BytesReader(const BytesReader&) = delete;
  BytesReader& operator=(const BytesReader&) = delete;
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_.Read(buf); }

 private:
  Bytes data_;
  SpanReader inner_;
};

}  // namespace morva::io
