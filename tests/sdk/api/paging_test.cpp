// The paging loops: chain retrieval, missing message keys, group devices
// and members, against valid and hostile servers.
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "api_fixture.hpp"
#include "sdk/api/paging.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::Answer;
using fake_server::RecordedRequest;

// Reads the request's page number from its query; a request without `page` counts as page 0, and a
// value that is not a number makes std::stoi throw.
int PageOf(const RecordedRequest& r) { return std::stoi(r.QueryParam("page").value_or("0")); }

// Builds one chain page with two blocks whose positions are page*10 and page*10+1, so page 2 gives
// 20 and 21, under a page count stored at the key `countKey`.
std::string ChainPage(int page, int count, const std::string& countKey) {
  std::string results;
  for (int i = 0; i < 2; ++i) {
    sigchain::Block b;
    b.Transaction.Position = page * 10 + i;
    if (!results.empty()) results += ",";
    results += R"({"created":"2024-01-01T00:00:00Z","hash":"h","position":)" + std::to_string(page * 10 + i) +
               R"(,"transaction":)" + sigchain::ToJSON(b).dump() + "}";
  }
  // The count key is spliced in verbatim, so a case can test a differently spelled or differently
  // cased key.
  return R"({"status":"ok",")" + countKey + R"(":)" + std::to_string(count) + R"(,"results":[)" + results + "]}";
}

class Paging : public ApiClientTest {};

// Page 1 is always fetched, so counts 0 and 1 each give one request. The key is matched regardless
// of case, and "nb_page" is not found at all, which ends the loop after page 1.
TEST_F(Paging, ChainFollowsNbPageInAnyCase) {
  struct Case {
    const char* countKey;
    int count;
    int requests;
  } cases[] = {
      {"NbPage", 3, 3}, {"nbpage", 3, 3}, {"NBPAGE", 2, 2}, {"NbPage", 0, 1}, {"NbPage", 1, 1},
      {"nb_page", 3, 1},  // not the same name: counts as 0 pages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.countKey) + "=" + std::to_string(c.count));
    // Each case reuses the fixture's server, so the journal is cleared to count only this case's
    // requests.
    server_.journal().Clear();
    HandleAll([&](const RecordedRequest& r) { return JsonAnswer(200, ChainPage(PageOf(r), c.count, c.countKey)); });
    // With the last two fields 0, the expected target carries no `from` and a page_size of 100.
    auto chain = client_->retrieveSigchain({kUser, 0, 0});
    ASSERT_TRUE(chain) << chain.error().Text();
    auto sent = server_.journal().All();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.requests));
    // Two blocks per page, appended in page order; with 3 pages, 6 blocks.
    ASSERT_EQ(chain->Blocks.size(), 2u * c.requests);
    for (int p = 1; p <= c.requests; ++p) {
      EXPECT_EQ(sent[p - 1].Target, "/api/sigchain/" + std::string(kUser) + "/?page=" + std::to_string(p) +
                                        "&page_size=100");
      // For p=3 these are indexes 4 and 5, holding positions 30 and 31.
      EXPECT_EQ(chain->Blocks[2 * (p - 1)].Transaction.Position, p * 10);
      EXPECT_EQ(chain->Blocks[2 * (p - 1) + 1].Transaction.Position, p * 10 + 1);
    }
  }
}

// Each page's own count replaces the earlier one, so the loop ends as soon as the page number
// reaches the latest count.
TEST_F(Paging, ChainCountOfTheLatestPageDecides) {
  // Page 1 says 3 pages, page 2 says 2: the loop stops after page 2.
  HandleAll([](const RecordedRequest& r) {
    int p = PageOf(r);
    return JsonAnswer(200, ChainPage(p, p == 1 ? 3 : 2, "NbPage"));
  });
  auto chain = client_->retrieveSigchain({kUser, 7, 50});
  ASSERT_TRUE(chain);
  ASSERT_EQ(Sent(), 2u);
  // Nonzero `from` and page size appear in the query after `page`, and they are repeated on every
  // page.
  EXPECT_EQ(Last().Target, "/api/sigchain/" + std::string(kUser) + "/?page=2&from=7&page_size=50");
}

// A 500 on page 2 of 3 makes the whole retrieval fail with that page's error, the blocks of page 1
// are dropped, and page 3 is never asked for.
TEST_F(Paging, AFailedPageDropsEverything) {
  HandleAll([](const RecordedRequest& r) {
    int p = PageOf(r);
    if (p == 2) return JsonAnswer(500, R"({"error_code":"BOOM"})");
    return JsonAnswer(200, ChainPage(p, 3, "NbPage"));
  });
  auto chain = client_->retrieveSigchain({kUser, 0, 0});
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().Is(utils::APIError{.Status = 500, .Code = "BOOM"}));
  EXPECT_EQ(Sent(), 2u);
}

// Builds a missing-keys page with `perPage` entries named "m<page>-<i>" under "data", and the page
// count under "nb_page".
std::string KeysPage(int page, int perPage, int count) {
  std::string data;
  for (int i = 0; i < perPage; ++i) {
    if (!data.empty()) data += ",";
    data += R"({"message_id":"m)" + std::to_string(page) + "-" + std::to_string(i) +
            R"(","token":"t","created_for_key_hash":"h"})";
  }
  return R"({"nb_page":)" + std::to_string(count) + R"(,"data":[)" + data + "]}";
}

// Whole pages are kept while fewer than maxResults keys are collected and pages remain. For 150,
// 100 keys after page 1 is below the limit, page 2 brings 200, and nothing is trimmed; for 201, a
// third page is needed.
TEST_F(Paging, MissingKeysStopAtMaxResultsOrThePageCount) {
  struct Case {
    std::int64_t maxResults;
    int pages;  // the server's nb_page
    int requests;
    std::size_t keys;
  } cases[] = {
      {0, 5, 1, 100},    // 0 = exactly one page
      {150, 5, 2, 200},  // nothing is cut from the last page
      {200, 5, 2, 200},
      {201, 5, 3, 300},
      {150, 1, 1, 100},  // the page count comes first
      {1000, 3, 3, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxResults) + "/" + std::to_string(c.pages));
    server_.journal().Clear();
    HandleAll([&](const RecordedRequest& r) { return JsonAnswer(200, KeysPage(PageOf(r), 100, c.pages)); });
    auto keys = client_->missingMessageKeys({kDevice, c.maxResults, false});
    ASSERT_TRUE(keys) << keys.error().Text();
    EXPECT_EQ(Sent(), static_cast<std::size_t>(c.requests));
    ASSERT_EQ(keys->MissingMessageKey.size(), c.keys);
    // The first key of page 1 and the last key of the last page prove the pages are joined in
    // order.
    EXPECT_EQ(keys->MissingMessageKey.front().MessageId, "m1-0");
    EXPECT_EQ(keys->MissingMessageKey.back().MessageId, "m" + std::to_string(c.requests) + "-99");
  }
}

// This listing reads only "nb_page", so a count under "NbPage" is ignored and one page is fetched
// even though 10 results were allowed.
TEST_F(Paging, MissingKeysReadOnlyNbUnderscorePage) {
  HandleAll([](const RecordedRequest& r) {
    return JsonAnswer(200, R"({"NbPage":4,"data":[{"message_id":"p)" + std::to_string(PageOf(r)) + R"(","token":"t"}]})");
  });
  auto keys = client_->missingMessageKeys({kDevice, 10, true});
  ASSERT_TRUE(keys);
  EXPECT_EQ(Sent(), 1u);
}

// Devices take their count from "nbpage" and send after_message without a page size. Members find
// "NbPage" even after "results" and send page_size=100 when the size field is 0.
TEST_F(Paging, GroupDevicesAndMembersJoinEveryPage) {
  HandleAll([](const RecordedRequest& r) {
    int p = PageOf(r);
    if (r.Path.ends_with("/groupdevices/")) {
      return JsonAnswer(200, R"({"nbpage":2,"results":[{"message_id":"g)" + std::to_string(p) +
                                 R"(","key_expiration_date":)" + std::to_string(p) + "}]}");
    }
    return JsonAnswer(200, R"({"results":[{"id":"u)" + std::to_string(p) + R"(","is_admin":true}],"NbPage":3})");
  });
  auto devices = client_->listGroupDevices({kGroup, kSession});
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->DeviceKeys.size(), 2u);
  EXPECT_EQ(devices->DeviceKeys[1].MessageId, "g2");
  EXPECT_EQ(devices->DeviceKeys[1].KeyExpirationDate, 2);
  EXPECT_EQ(Last().Target, "/api/group/" + std::string(kGroup) + "/groupdevices/?page=2&after_message=" + kSession);

  server_.journal().Clear();
  auto members = client_->listGroupMembers({kGroup, 0});
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->GroupMember.size(), 3u);
  EXPECT_EQ(members->GroupMember[2].Id, "u3");
  EXPECT_TRUE(members->GroupMember[2].IsAdmin);
  EXPECT_EQ(Sent(), 3u);
  EXPECT_EQ(Last().Target, "/api/group/" + std::string(kGroup) + "/members/?page=3&page_size=100");

  // "nb_page" is not the page count of these lists.
  AnswerAll(200, R"({"nb_page":3,"results":[]})");
  server_.journal().Clear();
  ASSERT_TRUE(client_->listGroupDevices({kGroup, ""}));
  ASSERT_TRUE(client_->listGroupMembers({kGroup, 5}));
  EXPECT_EQ(Sent(), 2u);
}

// How many results a paged list brought.
template <class R, class F>
Result<std::size_t> CountOf(R result, F count) {
  if (!result) return Forward(result.error());
  return count(*result);
}

// A server announcing more pages than it fills cannot keep the client asking:
// every paging loop stops at the first page that brings no results, and keeps
// what the pages before it brought.
TEST_F(Paging, EveryLoopStopsAtTheFirstEmptyPage) {
  // One paging loop: how many results a filled page brings, how to answer page `p`, and how to run
  // the listing and count what it kept.
  struct Loop {
    const char* name;
    std::size_t perPage;
    std::function<std::string(int page, bool filled)> answer;
    std::function<Result<std::size_t>()> run;
  } loops[] = {
      {"chain", 2,
       [](int p, bool filled) {
         // The empty page still claims 50 pages, so only emptiness can end the loop.
         return filled ? ChainPage(p, 50, "NbPage") : std::string(R"({"NbPage":50,"results":[]})");
       },
       [&] { return CountOf(client_->retrieveSigchain({kUser, 0, 0}), [](auto& r) { return r.Blocks.size(); }); }},
      {"missing keys", 100,
       [](int p, bool filled) { return KeysPage(p, filled ? 100 : 0, 50); },
       [&] {
         // A maxResults of 1000000 keeps the key limit from ending this loop before the empty page
         // does.
         return CountOf(client_->missingMessageKeys({kDevice, 1000000, false}),
                        [](auto& r) { return r.MissingMessageKey.size(); });
       }},
      {"group devices", 1,
       [](int p, bool filled) {
         return filled ? R"({"NbPage":50,"results":[{"message_id":"g)" + std::to_string(p) + R"("}]})"
                       : std::string(R"({"NbPage":50,"results":[]})");
       },
       [&] { return CountOf(client_->listGroupDevices({kGroup, ""}), [](auto& r) { return r.DeviceKeys.size(); }); }},
      {"group members", 1,
       [](int p, bool filled) {
         return filled ? R"({"NbPage":50,"results":[{"id":"u)" + std::to_string(p) + R"("}]})"
                       : std::string(R"({"NbPage":50,"results":[]})");
       },
       [&] { return CountOf(client_->listGroupMembers({kGroup, 0}), [](auto& r) { return r.GroupMember.size(); }); }},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    // Page 1 already empty; then two filled pages before an empty one.
    for (int filledPages : {0, 2}) {
      server_.journal().Clear();
      HandleAll([&](const RecordedRequest& r) {
        const int p = PageOf(r);
        return JsonAnswer(200, loop.answer(p, p <= filledPages));
      });
      auto results = loop.run();
      ASSERT_TRUE(results) << results.error().Text();
      EXPECT_EQ(Sent(), static_cast<std::size_t>(filledPages + 1));
      EXPECT_EQ(*results, loop.perPage * static_cast<std::size_t>(filledPages));
    }
  }
}

}  // namespace
}  // namespace morva::sdk::testing

namespace morva::sdk::testing {
namespace {

// Keeps only whether a listing succeeded, so listings of different result types share one `run`
// type.
template <class R>
Status StatusOf(const R& result) {
  if (!result) return Forward(result.error());
  return Ok();
}

// A hostile server cannot keep a listing asking: endless pages, a page that
// repeats the previous one, or a page count too large to read all end the
// listing promptly with the error of an unreadable answer, never with a
// partial success; the page count is never stepped past a signed 64-bit
// integer.
TEST_F(Paging, AServerCannotKeepAListingAsking) {
  // The largest signed 64-bit value in decimal, sent as a page count.
  const std::string huge = std::to_string(std::numeric_limits<std::int64_t>::max());
  // One page of each listing: `tag` makes its results distinct.
  struct Loop {
    const char* name;
    std::function<std::string(const std::string& count, const std::string& tag)> page;
    std::function<Status()> run;
  } loops[] = {
      {"chain",
       [](const std::string& count, const std::string& tag) {
         sigchain::Block b;
         // The tag becomes the block position, so chain tags must be numeric for std::stoll.
         b.Transaction.Position = std::stoll(tag);
         return R"({"NbPage":)" + count + R"(,"results":[{"transaction":)" + sigchain::ToJSON(b).dump() + "}]}";
       },
       [&]() -> Status { return StatusOf(client_->retrieveSigchain({kUser, 0, 0})); }},
      {"missing keys",
       [](const std::string& count, const std::string& tag) {
         return R"({"nb_page":)" + count + R"(,"data":[{"message_id":"m)" + tag + R"(","token":"t"}]})";
       },
       [&]() -> Status { return StatusOf(client_->missingMessageKeys({kDevice, 1000000, false})); }},
      {"group devices",
       [](const std::string& count, const std::string& tag) {
         return R"({"NbPage":)" + count + R"(,"results":[{"message_id":"g)" + tag + R"("}]})";
       },
       [&]() -> Status { return StatusOf(client_->listGroupDevices({kGroup, ""})); }},
      {"group members",
       [](const std::string& count, const std::string& tag) {
         return R"({"NbPage":)" + count + R"(,"results":[{"id":"u)" + tag + R"("}]})";
       },
       [&]() -> Status { return StatusOf(client_->listGroupMembers({kGroup, 0})); }},
  };
  // One server behaviour: page `p` gets a count and a tag. `requests` is how many pages the
  // listing must ask for before giving up, and `why` is text its error must contain.
  struct Server {
    const char* name;
    // The page count and the tag of page `p`.
    std::function<std::pair<std::string, std::string>(int p)> page;
    std::size_t requests;
    const char* why;
  } servers[] = {
      {"one more page each time", [](int p) { return std::pair{std::to_string(p + 1), std::to_string(p)}; },
       static_cast<std::size_t>(kMaxListingPages), "more than the 1000 a listing reads"},
      {"the largest page count", [&](int p) { return std::pair{huge, std::to_string(p)}; }, 1,
       "more than the 1000 a listing reads"},
      {"the same page again", [](int) { return std::pair{std::string("50"), std::string("7")}; }, 2,
       "page 2 repeats results of earlier pages"},
      {"two pages in turn", [](int p) { return std::pair{std::string("50"), std::to_string(p % 2)}; }, 3,
       "page 3 repeats results of earlier pages"},
  };
  for (const Loop& loop : loops) {
    for (const Server& s : servers) {
      SCOPED_TRACE(std::string(loop.name) + ", " + s.name);
      server_.journal().Clear();
      HandleAll([&](const RecordedRequest& r) {
        auto [count, tag] = s.page(PageOf(r));
        return JsonAnswer(200, loop.page(count, tag));
      });
      Status st = loop.run();
      ASSERT_FALSE(st);
      // Each hostile server ends the listing with an error naming its own reason.
      EXPECT_NE(st.error().Text().find(s.why), std::string::npos) << st.error().Text();
      EXPECT_EQ(Sent(), s.requests);
    }
  }
  // A listing of exactly the most pages is read whole.
  server_.journal().Clear();
  // A count of exactly 1000 with distinct members on every page is within the cap, so all 1000
  // pages are joined.
  HandleAll([](const RecordedRequest& r) {
    return JsonAnswer(200, R"({"NbPage":1000,"results":[{"id":"u)" + std::to_string(PageOf(r)) + R"("}]})");
  });
  auto members = client_->listGroupMembers({kGroup, 0});
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(members->GroupMember.size(), 1000u);
}

}  // namespace
}  // namespace morva::sdk::testing
