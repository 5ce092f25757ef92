// Values from outside stay inside their own path segment or query value;
// requests that must not be sent are not; the session-not-found answer.
#include <string>

#include "api_fixture.hpp"
#include "sdk/common/errors.hpp"

namespace morva::sdk::testing {
namespace {

// Fixture for requests whose path or query is built from caller-given values.
class Safety : public ApiClientTest {};

// Each value holds a separator, a traversal sequence, an encoded dot or whitespace that could
// escape its segment if sent raw.
const char* const kNasty[] = {"../../user/login", "a?lookup_group_key=1", "a&b=c", "x#frag", "with space",
                              "a/b", "%2e%2e", "tab\there"};

// One answer that holds what every endpoint below needs.
const char* const kAnyShape =
    R"({"status":"ok","token":[],"Results":[],"results":[],"tmr_mks":[],"connector_data":{},)"
    R"("gtmrtk":{"status":"t"}})";

TEST_F(Safety, PathValuesStayInTheirSegment) {
  // One answer body fits every endpoint called here, so each call succeeds and only the request it
  // sent is checked.
  AnswerAll(200, kAnyShape);
  for (const char* id : kNasty) {
    SCOPED_TRACE(id);
    const std::string enc = api_helper::PercentEncode(id);
    // The checks below rely on the encoded form holding no path, query or line separator.
    ASSERT_EQ(enc.find_first_of("/?&# \r\n"), std::string::npos) << enc;

    auto got = client_->retrieveMessage({id, false, false});
    ASSERT_TRUE(got) << got.error().Text();
    auto r = Last();
    EXPECT_EQ(r.Path, "/api/message/" + enc + "/");
    EXPECT_EQ(r.Query, "lookup_proxy_key=0&lookup_group_key=0");

    ASSERT_TRUE(client_->deleteGroupTMRTemporaryKey({id, id}));
    EXPECT_EQ(Last().Path, "/api/group/" + enc + "/manage/" + enc + "/");

    ASSERT_TRUE(client_->retrieveSigchain({id, 0, 0}));
    EXPECT_EQ(Last().Path, "/api/sigchain/" + enc + "/");
    // A sigchain request with zeros for `from` and the page size still sends page 1 with size 100.
    EXPECT_EQ(Last().Query, "page=1&page_size=100");

    ASSERT_TRUE(client_->renewKeys({id, "", "", {}}));
    EXPECT_EQ(Last().Path, "/api/device/" + enc + "/renew/");

    ASSERT_TRUE(client_->removeConnector({id}));
    EXPECT_EQ(Last().Path, "/api/trustedconnector/" + enc + "/remove/");
  }
}

TEST_F(Safety, QueryValuesCannotAddMembers) {
  AnswerAll(200, kAnyShape);
  // Holds `&`, `=`, `#` and a space, which would add or cut query members if sent unencoded.
  const std::string crafted = "x&page=99&full=true#y z";
  const std::string enc = api_helper::PercentEncode(crafted);

  ASSERT_TRUE(client_->listGroupDevices({kGroup, crafted}));
  EXPECT_EQ(Last().Query, "page=1&after_message=" + enc);
  // The value decodes back whole, and the injected `page=99` does not replace the real page.
  EXPECT_EQ(Last().QueryParam("after_message"), crafted);
  EXPECT_EQ(Last().QueryParam("page"), "1");

  ASSERT_TRUE(client_->searchGroupTMRTemporaryKeys({crafted, "a.b.c", 1}));
  EXPECT_EQ(Last().Query, "page=1&group_id=" + enc);

  ASSERT_TRUE(client_->retrieveTmrAccesses({"a.b.c", TmrAccessesConvertFilters{crafted, crafted, crafted}, 1}));
  // Each filter is encoded on its own and keeps its fixed order after `page`.
  EXPECT_EQ(Last().Query, "page=1&id=" + enc + "&created_by_id=" + enc + "&message_id=" + enc);
  EXPECT_EQ(Last().QueryParam("message_id"), crafted);
}

// Values that need no escaping, as these identifiers show, go into the target unchanged.
TEST_F(Safety, UUIDsAreSentUnchanged) {
  AnswerAll(200, kAnyShape);
  ASSERT_TRUE(client_->getGroupTMRTemporaryKey({kGroup, kTempKey, "a.b.c", 1}));
  EXPECT_EQ(Last().Target,
            "/api/group/" + std::string(kGroup) + "/manage/" + std::string(kTempKey) + "/convert/?page=1");
}

// A bearer holding CR or LF fails locally with status 0 and code REQUEST_ERROR, so no request is
// sent at all.
TEST_F(Safety, BearerWithLineBreaksIsRefusedBeforeSending) {
  AnswerAll(200, "{}");
  for (const char* jwt : {"a.b.c\r\nX-Evil: 1", "a.b.c\n", "a.b\rc"}) {
    auto r = client_->convertTmrAccesses({jwt, false, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(utils::APIError{.Status = 0, .Code = "REQUEST_ERROR"})) << r.error().Text();
  }
  EXPECT_EQ(Sent(), 0u);
}

// With MultiStatus left unset, addKey fails before sending, with a traced error; the 207 answer is
// never used.
TEST_F(Safety, AddKeyWithoutMultiStatusSendsNothing) {
  AnswerAll(207, "{}");
  addKeysRequest req;
  req.Id = kSession;
  auto r = client_->addKey(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorApiAddKeyMultistatusRequired));
  EXPECT_TRUE(r.error().HasTrace());
  EXPECT_EQ(Sent(), 0u);
}

// Only a 404 whose body is exactly {"model":"Message"} becomes ErrorNoTokenForYou, for single and
// multiple message retrieval alike. Any other body, including one with extra whitespace or an
// empty one, stays a 404 API error with its raw body kept.
TEST_F(Safety, SessionNotFoundBecomesNoTokenForYou) {
  struct Case {
    std::string body;
    bool mapped;
  } cases[] = {
      {R"({"model":"Message"})", true},
      {R"({"model":"TovanUser"})", false},
      {R"({"model": "Message"})", false},  // only the exact 19 characters
      {R"({"model":"Message"} )", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AnswerAll(404, c.body);
    auto one = client_->retrieveMessage({kSession, false, false});
    auto many = client_->retrieveMultipleMessages({{kSession}, false, false});
    ASSERT_FALSE(one);
    ASSERT_FALSE(many);
    for (const Error* e : {&one.error(), &many.error()}) {
      if (c.mapped) {
        EXPECT_TRUE(e->Is(ErrorNoTokenForYou));
        // The mapped error no longer exposes the API error it came from.
        EXPECT_EQ(e->AsAPI(), nullptr);
      } else {
        EXPECT_FALSE(e->Is(ErrorNoTokenForYou));
        ASSERT_NE(e->AsAPI(), nullptr);
        EXPECT_EQ(e->AsAPI()->Status, 404);
        EXPECT_EQ(e->AsAPI()->Raw, c.body);
      }
    }
  }
  // Other endpoints never map it.
  AnswerAll(404, R"({"model":"Message"})");
  // The same 404 body on another endpoint stays a plain API error.
  auto other = client_->addKeyProxy({kSession, false, false, kGroup, "d", std::nullopt});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrorNoTokenForYou));
  EXPECT_EQ(other.error().AsAPI()->Status, 404);
}

}  // namespace
}  // namespace morva::sdk::testing
