// The one paging rule of every listing that follows a server's page count
// (chains, missing keys, group generations and members, two-man-rule
// accesses, group temporary keys). A server decides how many requests a
// listing makes only within these bounds:
//  - a page asked by number is always requested;
//  - an empty page ends the listing; a page whose every result an earlier
//    page of the same listing brought is a broken answer (an error);
//  - the next page is asked only while the latest answer announces it, and a
//    listing never reads more than kMaxListingPages pages: an announcement
//    past that is an error as soon as it is seen, never a silent cut;
//  - page numbers never overflow (the next page exists only below an
//    announced count that fits a signed 64-bit integer).
// For a valid server, the pages requested are those of its page count.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sdk/api/api_json.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// Most pages one listing reads: 100,000 chain blocks or group members at the
// default 100 per page. The bound the temporary-key listings always had.
inline constexpr std::int64_t kMaxListingPages = 1000;

// What one page brought.
struct PageSeen {
  std::int64_t NbPage = 0;       // the page count the answer announces
  std::vector<std::string> Ids;  // what names each usable result (an id, a position)
  bool Enough = false;           // the caller holds all it wants
};

// Pages `first` (below 1: page 1) and, with `all`, the following ones within
// the rule above. `fetch(page)` sends one request, keeps its results and says
// what it saw; its error ends the listing and is returned. A broken paging is
// the error of an unreadable answer of `listing` (a plain error).
template <class Fetch>
Status ForEachPage(std::string_view listing, std::int64_t first, bool all, Fetch&& fetch) {
  const std::int64_t start = first > 1 ? first : 1;
  std::unordered_set<std::string> seen;
  for (std::int64_t page = start;; ++page) {
    MORVA_ASSIGN_OR_RETURN(PageSeen got, fetch(page));
    if (!all || got.Enough || got.Ids.empty()) return Ok();
    bool fresh = false;
    for (std::string& id : got.Ids) fresh = seen.insert(std::move(id)).second || fresh;
    if (!fresh) {
      return Fail(AnswerDecodeError(listing, fmt::format(": page {} repeats results of earlier pages", page)));
    }
    if (got.NbPage <= page) return Ok();
    // got.NbPage > page >= start >= 1: no overflow.
    if (got.NbPage - start >= kMaxListingPages) {
      return Fail(AnswerDecodeError(listing, fmt::format(": {} pages announced from page {}, more than the {} a listing reads",
                                                        got.NbPage - start + 1, start, kMaxListingPages)));
    }
  }
}

}  // namespace morva::sdk
