#include "utils/bson_depth.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morva::utils {

namespace {

Error Malformed(std::size_t offset) {
  return Error::Plain("bson: malformed document at offset " + std::to_string(offset));
}

class Scanner {
 public:
  Scanner(ByteView doc, std::size_t maxDepth) : doc_(doc), maxDepth_(maxDepth) {}

  Status Run() {
    if (doc_.size() < 5) return Fail(Malformed(0));
    std::size_t end = 0;
    if (!DocumentEnd(0, end) || end != doc_.size()) return Fail(Malformed(0));
    MORVA_TRY(Open(0, end));
    while (!ends_.empty()) {
      // At the end of the innermost document: its terminating zero.
      if (pos_ + 1 == ends_.back()) {
        if (doc_[pos_] != 0) return Fail(Malformed(pos_));
        ++pos_;
        ends_.pop_back();
        continue;
      }
      MORVA_TRY(Element());
    }
    return Ok();
  }

 private:
  bool Int32At(std::size_t at, std::int32_t& out) const {
    if (at > doc_.size() || doc_.size() - at < 4) return false;
    const std::uint8_t* p = doc_.data() + at;
    out = static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                    std::uint32_t(p[3]) << 24);
    return true;
  }

  // The end of the document starting at `at`, which must lie inside the
  // innermost open document.
  bool DocumentEnd(std::size_t at, std::size_t& end) const {
    std::int32_t len = 0;
    if (!Int32At(at, len) || len < 5) return false;
    end = at + static_cast<std::size_t>(len);
    const std::size_t limit = ends_.empty() ? doc_.size() : ends_.back() - 1;
    return end <= limit && doc_[end - 1] == 0;
  }

  Status Open(std::size_t at, std::size_t end) {
    if (ends_.size() >= maxDepth_) return Fail(Error::Plain(std::string(kBsonTooDeep) + " " + std::to_string(maxDepth_) + " levels"));
    ends_.push_back(end);
    pos_ = at + 4;
    return Ok();
  }

  // Skips `n` bytes of the innermost document's content.
  bool Skip(std::size_t n) {
    const std::size_t limit = ends_.back() - 1;
    if (pos_ > limit || limit - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  bool CString() {
    const std::size_t limit = ends_.back() - 1;
    if (pos_ >= limit) return false;
    const void* nul = std::memchr(doc_.data() + pos_, 0, limit - pos_);
    if (nul == nullptr) return false;
    pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - doc_.data()) + 1;
    return true;
  }

  // A length-prefixed string: its length counts the terminating zero.
  bool String() {
    std::int32_t len = 0;
    if (!Int32At(pos_, len) || len < 1 || !Skip(4) || !Skip(static_cast<std::size_t>(len))) return false;
    return doc_[pos_ - 1] == 0;
  }

  Status Element() {
    const std::size_t start = pos_;
    const std::uint8_t type = doc_[pos_++];
    if (!CString()) return Fail(Malformed(start));
    bool ok = true;
    switch (type) {
      case 0x01: case 0x09: case 0x11: case 0x12: ok = Skip(8); break;  // double, datetime, timestamp, int64
      case 0x02: case 0x0D: case 0x0E: ok = String(); break;             // text, code, symbol
      case 0x03: case 0x04: {                                            // document, array
        std::size_t end = 0;
        if (!DocumentEnd(pos_, end)) return Fail(Malformed(pos_));
        return Open(pos_, end);
      }
      case 0x05: {  // binary: length, subtype, bytes
        std::int32_t len = 0;
        ok = Int32At(pos_, len) && len >= 0 && Skip(5) && Skip(static_cast<std::size_t>(len));
        break;
      }
      case 0x06: case 0x0A: case 0x7F: case 0xFF: break;  // undefined, null, max key, min key
      case 0x07: ok = Skip(12); break;                     // object id
      case 0x08: ok = Skip(1); break;                      // boolean
      case 0x0B: ok = CString() && CString(); break;       // pattern, options
      case 0x0C: ok = String() && Skip(12); break;         // db pointer
      case 0x0F: {  // code with scope: total length, code, scope document
        std::int32_t total = 0;
        if (!Int32At(pos_, total) || total < 14) return Fail(Malformed(pos_));
        const std::size_t whole = pos_ + static_cast<std::size_t>(total);
        if (!Skip(4) || !String()) return Fail(Malformed(start));
        std::size_t end = 0;
        if (!DocumentEnd(pos_, end) || end != whole) return Fail(Malformed(pos_));
        return Open(pos_, end);
      }
      case 0x10: ok = Skip(4); break;   // int32
      case 0x13: ok = Skip(16); break;  // decimal128
      default: ok = false;
    }
    if (!ok) return Fail(Malformed(start));
    return Ok();
  }

  ByteView doc_;
  std::size_t maxDepth_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> ends_;
};

}  // namespace

Status CheckBsonDepth(ByteView doc, std::size_t maxDepth) { return Scanner(doc, maxDepth).Run(); }

Status OpenBson(ByteView data, bson_t& doc, bson_iter_t& it) {
  // libbson's validation recurses once per nested document.
  MORVA_TRY(CheckBsonDepth(data));
  // libbson asserts on a null pointer: a document has at least 5 bytes.
  if (data.size() < 5 || !bson_init_static(&doc, data.data(), data.size()))
    return Fail(Error::Plain("bson: malformed document (length or terminator)"));
  bson_error_t err;
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &err))
    return Fail(Error::Plain(std::string("bson: malformed document: ") + err.message));
  if (!bson_iter_init(&it, &doc)) return Fail(Error::Plain("bson: malformed document"));
  return Ok();
}

}  // namespace morva::utils
