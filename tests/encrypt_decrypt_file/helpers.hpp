// Shared helpers of the encrypted-file tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/io.hpp"
#include "support/temp_dir.hpp"

namespace morva::encrypt_decrypt_file::testing {

inline constexpr const char* kSession = "123e4567-e89b-42d3-a456-426614174000";
inline constexpr const char* kOtherSession = "ffffffff-ffff-4fff-bfff-ffffffffffff";

inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Reads a stream to its end with reads of `chunk` bytes.
inline Result<Bytes> ReadAllBy(io::Reader& r, std::size_t chunk) {
  Bytes out;
  Bytes buf(chunk);
  for (;;) {
    MORVA_ASSIGN_OR_RETURN(std::size_t n, r.Read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// A reader that hands out at most `step` bytes per Read.
class TrickleReader final : public io::Reader {
 public:
  TrickleReader(Bytes data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Full decryption through the stream: header, entry and content to the end.
inline Result<common_models::ClearFile> DecryptStreamed(ByteView encrypted, std::string_view session,
                                                        const symmetric_key::SymKey& key, std::size_t chunk = 4096) {
  MORVA_ASSIGN_OR_RETURN(auto clear,
                         DecryptReader(std::make_unique<io::BytesReader>(Bytes(encrypted.begin(), encrypted.end())),
                                       session, &key));
  MORVA_ASSIGN_OR_RETURN(Bytes content, ReadAllBy(clear, chunk));
  return common_models::ClearFile{clear.Filename, clear.SessionId, std::move(content)};
}

// Writes the checksum of a 512-byte header whose other fields are set.
inline void Checksum(Bytes& h) {
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (std::uint8_t b : h) sum += b;
  char field[16];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy(field, field + 7, h.begin() + 148);  // six digits and a NUL, the space stays
}

// One 512-byte ustar header, written field by field as any tar writer does.
inline Bytes UstarHeader(const std::string& name, char type, std::size_t size) {
  Bytes h(512, 0);
  auto put = [&h](std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), h.begin() + at); };
  put(0, name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char field[16];
  std::snprintf(field, sizeof field, "%011zo", size);
  put(124, field);
  put(136, "00000000000");
  put(148, "        ");
  h[156] = static_cast<std::uint8_t>(type);
  put(257, std::string("ustar\0" "00", 8));
  Checksum(h);
  return h;
}

inline void Append(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
  out.resize((out.size() + 511) / 512 * 512, 0);
}

// "<len> path=<name>\n", the length counting itself.
inline std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// An encrypted file holding `archive` as it is, well-formed or not: what a
// holder of the session key can make.
inline Bytes SealArchive(const symmetric_key::SymKey& key, ByteView archive) {
  Bytes out = GenerateFileHeader(kSession).value();
  Bytes ct = key.Encrypt(archive).value();
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

struct TempDir : morva::testing::TempDir {
  TempDir() : morva::testing::TempDir("morva-files") {}
};

inline void WriteFile(const std::string& path, ByteView data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace morva::encrypt_decrypt_file::testing
