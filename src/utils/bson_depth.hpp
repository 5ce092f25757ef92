// A bound on the nesting of BSON documents read from outside or from disk.
//
// libbson's validation and its iterators recurse once per nested document, so
// a small hostile document (20,000 levels in 140 KB) overflows the stack of
// the thread that reads it. `CheckBsonDepth` walks the document's structure
// with an explicit stack of end offsets, never recursing, and refuses a
// document that nests deeper than `maxDepth` or whose lengths do not add up,
// before any recursive code sees the bytes.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::utils {

// The documents this library reads nest two or three levels deep.
inline constexpr std::size_t kMaxBsonDepth = 32;

// The start of the plain error of a document that nests too deep.
inline constexpr std::string_view kBsonTooDeep = "bson: the document nests deeper than";

// Ok when `doc` is one well-framed BSON document (lengths, terminators and
// element types consistent) nesting at most `maxDepth` documents, the outer
// one counting as 1. Fails with a plain error starting with kBsonTooDeep when
// it nests deeper (like every malformed document it reads as bad input), with a
// plain "bson: malformed document" error when its framing is broken.
Status CheckBsonDepth(ByteView doc, std::size_t maxDepth = kMaxBsonDepth);

// The one way to open a BSON document that comes from outside or from disk:
// its nesting checked first (CheckBsonDepth), then libbson's own validation;
// `doc` then reads `data` in place and `it` stands before its first element.
// Fails with a plain "bson: ..." error; `data` must outlive both.
Status OpenBson(ByteView data, bson_t& doc, bson_iter_t& it);


}  // namespace morva::utils
