// A bound on the nesting of BSON documents read from outside or from disk.
//
// libbson's validation and its iterators recurse once per nested document, so
// a small hostile document (20,000 levels in 140 KB) overflows the stack of
// the thread that reads it. `CheckBsonDepth` walks the document's structure
// with an explicit stack of end offsets, never recursing, and refuses a
// document that nests deeper than `maxDepth` or whose lengths do not add up,
// before any recursive code sees the bytes.
#pragma once

#include <cstddef>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::utils {

// The documents this library reads nest two or three levels deep.
inline constexpr std::size_t kMaxBsonDepth = 32;

MORVA_DECLARE_ERROR(ErrorBsonTooDeep);  // details: the limit

// Ok when `doc` is one well-framed BSON document (lengths, terminators and
// element types consistent) nesting at most `maxDepth` documents, the outer
// one counting as 1. Fails with ErrorBsonTooDeep when it nests deeper, with a
// plain "bson: malformed document" error when its framing is broken.
Status CheckBsonDepth(ByteView doc, std::size_t maxDepth = kMaxBsonDepth);

void StartupBsonDepth();

}  // namespace morva::utils
