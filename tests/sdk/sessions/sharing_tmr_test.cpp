// Two-man-rule accesses: adding them for authentication factors, and
// retrieving a session through one with a factor token and the
// over-encryption key.
#include <gtest/gtest.h>

#include "sdk/common/errors.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sharing_fixture.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace morva::sdk::testing {
namespace {

// The [^/]+ segment stands for the session id in the add URL, so one path covers the add request
// of any session.
constexpr const char* kAddPath = "/api/message/[^/]+/add_key_tmr/";
constexpr const char* kListPath = "/api/tmr_keys/";
constexpr const char* kEmail = "carol@example.com";

// A fresh key in encoded form, used as the over-encryption key. Its encoded length is the one that
// is accepted; lengths of 0, 63 and 65, and the key one byte short, are refused below.
SecureBytes NewKeyBytes() {
  auto k = symmetric_key::Generate();
  EXPECT_TRUE(k);
  return k->Encode();
}

// Builds a recipient for an email ("EM") factor. When rights is nullopt, no rights entry is sent
// for this item, as the rights check at the end of the second test shows.
TmrRecipientWithRights Em(const std::string& value, const SecureBytes& key,
                          std::optional<RecipientRights> rights = std::nullopt) {
  return TmrRecipientWithRights{.AuthFactor = {.Type = "EM", .Value = value}, .Rights = rights, .OverEncryptionKey = key};
}

// alice_ creates session_ with only herself as recipient, so bob_ can reach it only through a
// two-man-rule access.
class TmrTest : public SharingTest {
 protected:
  void SetUp() override {
    alice_ = &Add("alice");
    bob_ = &Add("bob");
    session_ = Create(*alice_, {alice_});
    ASSERT_TRUE(session_);
  }

  // The filters come last here but go before tryIfMultiple and useCache in the SDK call. By
  // default the wrapper does not tolerate several accesses and does not use the cache.
  Result<std::shared_ptr<EncryptionSession>> Retrieve(Actor& who, const std::string& jwt, const std::string& id,
                                                      const SecureBytes& key, bool tryIfMultiple = false,
                                                      bool useCache = false,
                                                      std::optional<TmrAccessesRetrievalFilters> f = std::nullopt) {
    return sdk::sessions::RetrieveEncryptionSessionByTmr(*who.Sdk, jwt, id, key, f, tryIfMultiple, useCache);
  }
  // The encoded session key, compared to show that two handles hold the same key.
  static SecureBytes KeyOf(const EncryptionSession& s) { return s.Key()->Encode(); }

  Actor* alice_ = nullptr;
  Actor* bob_ = nullptr;
  std::shared_ptr<EncryptionSession> session_;
};

TEST_F(TmrTest, AccessRetrievedWithTheFactorsTokenAndTheRightKey) {
  const SecureBytes key = NewKeyBytes();
  auto id = session_->AddTmrAccess(Em(kEmail, key, RecipientRights{.Read = true, .Forward = false, .Revoke = false}));
  ASSERT_TRUE(id) << id.error().Text();
  // The server's stored record shows what the add request sent: the session id, the factor value
  // and the read-only ACL.
  auto stored = server_.WithState([&](fake_server::ServerState& s) { return s.TmrAccesses.at(*id); });
  EXPECT_EQ(stored.MessageId, session_->Id());
  EXPECT_EQ(stored.FactorValue, kEmail);
  EXPECT_TRUE(stored.Acl.Read && !stored.Acl.Forward && !stored.Acl.Revoke);

  const std::string jwt = server_.MintFactorJWT("EM", kEmail);
  // The TmrAccessId filter narrows the listing to this access; the query checked below shows where
  // the filter appears.
  auto got = Retrieve(*bob_, jwt, session_->Id(), key, false, false, TmrAccessesRetrievalFilters{.TmrAccessId = *id});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Id(), session_->Id());
  EXPECT_EQ((*got)->RetrievalDetails().Flow, EncryptionSessionRetrievalViaTmrAccess);
  EXPECT_FALSE((*got)->RetrievalDetails().FromCache);
  EXPECT_EQ(KeyOf(**got), KeyOf(*session_));
  auto listing = Requests("GET", kListPath);
  ASSERT_FALSE(listing.empty());
  // Query order: page, then the filter id, then message_id.
  EXPECT_EQ(listing.back().Query, "page=1&id=" + *id + "&message_id=" + session_->Id());
  // The factor token is sent as the bearer credential.
  EXPECT_EQ(listing.back().Header("AUTHORIZATION").value_or(""), "Bearer " + jwt);

  // A wrong over-encryption key opens nothing; a token for another factor
  // lists nothing; a key of the wrong length is refused before any request.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, session_->Id(), NewKeyBytes())), "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE");
  // A token for another email finds no access for this session.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, server_.MintFactorJWT("EM", "dave@example.com"), session_->Id(), key)),
            "TMR_ACCESS_NOT_FOUND");
  // The same value under another factor type also finds nothing, so both type and value must
  // match.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, server_.MintFactorJWT("SMS", kEmail), session_->Id(), key)),
            "TMR_ACCESS_NOT_FOUND");
  // The listing count is unchanged after the next two calls, so a key of bad length and a
  // malformed session id are refused locally.
  const std::size_t before = Count("GET", kListPath);
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, session_->Id(), SecureBytes(key.begin(), key.end() - 1))),
            "SYMKEY_DECODE_INVALID_LENGTH");
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, "not-a-uuid", key)), "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  EXPECT_EQ(Count("GET", kListPath), before);
  // A token the server does not accept is the server's refusal.
  auto refused = Retrieve(*bob_, "a.b.c", session_->Id(), key);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().AsAPI(), nullptr);
  EXPECT_EQ(refused.error().AsAPI()->Status, 403);
}

TEST_F(TmrTest, AddingRefusesBadKeysBeforeAnyRequestAndReportsItemErrors) {
  const SecureBytes key = NewKeyBytes();
  // Each wrong length is tried alone and in a batch. The batch's first item is valid, yet the
  // whole batch is refused.
  for (std::size_t len : {0u, 63u, 65u}) {
    SecureBytes bad(len, 7);
    EXPECT_EQ(CodeOf(session_->AddTmrAccess(Em(kEmail, bad))), "SYMKEY_DECODE_INVALID_LENGTH") << len;
    EXPECT_EQ(CodeOf(session_->AddMultipleTmrAccesses({Em("x@example.com", key), Em(kEmail, bad)})),
              "SYMKEY_DECODE_INVALID_LENGTH");
  }
  EXPECT_EQ(Count("POST", kAddPath), 0u);

  // The server refuses the factor type: the item's error, as text.
  TmrRecipientWithRights odd = Em(kEmail, key);
  // An unknown factor type is refused by the server; the item error's details read "Status:
  // <status>, Code: <code>".
  odd.AuthFactor.Type = "FAX";
  auto failed = session_->AddTmrAccess(odd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed), "TMR_ACCESS_ERROR");
  EXPECT_EQ(failed.error().AsMorva()->Details, "Status: 400, Code: INVALID_TMR_ACCESS");

  // Answers without a usable entry for the factor.
  struct Case {
    std::string body, code, details;
  };
  // Each body is a 207 answer whose per-factor map holds nothing usable for the factor. An error
  // object's status string is reported verbatim, and a 500 with no error object leaves the code
  // empty.
  const std::vector<Case> cases = {
      {R"({"status":{}})", "TMR_ACCESS_UNEXPECTED_RESPONSE", ""},
      {R"({"status":{"carol@example.com":null}})", "TMR_ACCESS_UNEXPECTED_RESPONSE", ""},
      {R"({"status":{"carol@example.com":{"status":200}}})", "TMR_ACCESS_UNEXPECTED_RESPONSE", "created access missing"},
      {R"({"status":{"carol@example.com":{"status":409,"error":{"status":"conflict","code":"DUP"}}}})",
       "TMR_ACCESS_ERROR", "Status: conflict, Code: DUP"},
      {R"({"status":{"carol@example.com":{"status":500}}})", "TMR_ACCESS_ERROR", "Status: 500, Code: "},
  };
  for (const Case& c : cases) {
    // The queued answer replaces the server's reply to the next add request.
    server_.Queue("POST", kAddPath, fake_server::Answer{.Status = 207, .Body = c.body});
    auto r = session_->AddTmrAccess(Em(kEmail, key));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(CodeOf(r), c.code) << c.body;
    EXPECT_EQ(r.error().AsMorva()->Details, c.details) << c.body;
  }

  // Several at once: the answer as received, failed items included; rights
  // by factor value.
  odd.AuthFactor.Value = "fax";
  auto many = session_->AddMultipleTmrAccesses(
      {Em(kEmail, key, RecipientRights{.Read = true, .Forward = false, .Revoke = true}), odd});
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->Status.size(), 2u);
  // Results are keyed by factor value. The refused item comes back as its 400 entry while the call
  // as a whole succeeds.
  ASSERT_TRUE(many->Status.at(kEmail) && many->Status.at(kEmail)->TmrKey);
  EXPECT_EQ(many->Status.at(kEmail)->Status, 200);
  EXPECT_TRUE(many->Status.at(kEmail)->TmrKey->AclRevoke);
  EXPECT_EQ(many->Status.at("fax")->Status, 400);
  auto body = nlohmann::json::parse(Requests("POST", kAddPath).back().Body);
  // Only the item that had rights appears in "rights"; both items appear in "tokens".
  EXPECT_EQ(body["rights"], (nlohmann::json{{kEmail, {{"read", true}, {"forward", false}, {"revoke", true}}}}));
  EXPECT_EQ(body["tokens"].size(), 2u);
}

TEST_F(TmrTest, SeveralAccessesPagingAndTryIfMultiple) {
  const SecureBytes first = NewKeyBytes(), second = NewKeyBytes();
  ASSERT_TRUE(session_->AddTmrAccess(Em(kEmail, first)));
  ASSERT_TRUE(session_->AddTmrAccess(Em(kEmail, second)));
  const std::string jwt = server_.MintFactorJWT("EM", kEmail);

  // Without tryIfMultiple, two accesses on one page fail even though the second one would open the
  // session.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, session_->Id(), second)), "MULTIPLE_TMR_ACCESS_FOUND");
  for (const SecureBytes* key : {&first, &second}) {
    // With tryIfMultiple each access is tried, so either key opens the session.
    auto got = Retrieve(*bob_, jwt, session_->Id(), *key, true);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(KeyOf(**got), KeyOf(*session_));
  }

  // One access per page: a key that opens neither is refused after the last
  // page, having asked for each.
  server_.SetTmrPageSize(1);
  server_.journal().Clear();
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, session_->Id(), NewKeyBytes())), "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE");
  EXPECT_EQ(Count("GET", kListPath), 2u);
  server_.journal().Clear();
  auto got = Retrieve(*bob_, jwt, session_->Id(), second);  // one per page: no MULTIPLE
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(KeyOf(**got), KeyOf(*session_));
}

TEST_F(TmrTest, AccessListedForAnotherSessionIsNeverOpened) {
  // Another session with an access for the same factor and key.
  auto other = Create(*alice_, {alice_});
  ASSERT_TRUE(other);
  const SecureBytes key = NewKeyBytes();
  auto otherAccess = other->AddTmrAccess(Em(kEmail, key));
  ASSERT_TRUE(otherAccess);
  auto foreign = server_.WithState([&](fake_server::ServerState& s) { return s.TmrAccesses.at(*otherAccess); });
  const auto item = [](const fake_server::TmrAccessRecord& a) {
    return nlohmann::json{{"id", a.Id},           {"data", a.Data},       {"message_id", a.MessageId},
                          {"created_by_id", a.CreatedById}, {"acl_read", true}, {"acl_forward", true},
                          {"acl_revoke", false}};
  };
  const std::string jwt = server_.MintFactorJWT("EM", kEmail);

  // A server that lists the other session's access for this one: skipped.
  server_.Queue("GET", kListPath,
                fake_server::JsonAnswer(200, {{"nb_page", 1}, {"pagination_limit", 100}, {"tmr_mks", {item(foreign)}}}));
  // The result is NOT_FOUND and not a decryption failure, so an entry for another session is
  // dropped before any attempt to open it, even with tryIfMultiple.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, jwt, session_->Id(), key, true)), "TMR_ACCESS_NOT_FOUND");

  // Beside an access of this session, the foreign one neither counts as a
  // second access nor is opened first.
  auto ownAccess = session_->AddTmrAccess(Em(kEmail, key));
  ASSERT_TRUE(ownAccess);
  auto own = server_.WithState([&](fake_server::ServerState& s) { return s.TmrAccesses.at(*ownAccess); });
  server_.Queue("GET", kListPath,
                fake_server::JsonAnswer(
                    200, {{"nb_page", 1}, {"pagination_limit", 100}, {"tmr_mks", {item(foreign), nullptr, item(own)}}}));
  auto got = Retrieve(*bob_, jwt, session_->Id(), key, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(KeyOf(**got), KeyOf(*session_));
  EXPECT_NE(KeyOf(**got), KeyOf(*other));
}

// A listing that keeps announcing pages cannot keep the retrieval asking:
// the same page again, or a count past the most pages a listing reads, ends
// it with an error after one or two requests.
TEST_F(TmrTest, AListingThatNeverEndsEndsTheRetrieval) {
  const SecureBytes key = NewKeyBytes();
  auto access = session_->AddTmrAccess(Em(kEmail, key));
  ASSERT_TRUE(access);
  auto record = server_.WithState([&](fake_server::ServerState& s) { return s.TmrAccesses.at(*access); });
  // A minimal entry for the listing: id, encrypted data and message id.
  const nlohmann::json item = {{"id", record.Id}, {"data", record.Data}, {"message_id", record.MessageId}};
  const std::string jwt = server_.MintFactorJWT("EM", kEmail);
  struct Case {
    std::int64_t nbPage;
    std::size_t requests;
    const char* why;
  } cases[] = {{1000000, 1, "more than the 1000 a listing reads"}, {50, 2, "page 2 repeats results"}};
  for (const Case& c : cases) {
    // The answer is queued once for each expected request, so every page read gets the same entry
    // and the same nb_page.
    server_.Queue("GET", kListPath,
                  fake_server::JsonAnswer(200, {{"nb_page", c.nbPage}, {"pagination_limit", 100}, {"tmr_mks", {item}}}),
                  static_cast<int>(c.requests));
    server_.journal().Clear();
    // A key that opens no access: every page is read for one.
    auto got = Retrieve(*bob_, jwt, session_->Id(), NewKeyBytes());
    ASSERT_FALSE(got);
    // The error text names the limit that was hit: the 1000-page cap after one request, or the
    // repeated page 2 after two.
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << got.error().Text();
    EXPECT_EQ(Count("GET", kListPath), c.requests);
  }
}

TEST_F(TmrTest, FilterValuesArePercentEncoded) {
  const SecureBytes key = NewKeyBytes();
  ASSERT_TRUE(session_->AddTmrAccess(Em(kEmail, key)));
  const std::string jwt = server_.MintFactorJWT("EM", kEmail);
  // The filter values hold '/', '?', '#', '&' and '='. The query checked below shows each one
  // escaped, so none can add or end a parameter.
  auto r = Retrieve(*bob_, jwt, session_->Id(), key, false, false,
                    TmrAccessesRetrievalFilters{.CreatedById = "x&message_id=y", .TmrAccessId = "a/b?c#d"});
  EXPECT_EQ(CodeOf(r), "TMR_ACCESS_NOT_FOUND");
  auto listing = Requests("GET", kListPath);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Query,
            "page=1&id=a%2Fb%3Fc%23d&created_by_id=x%26message_id%3Dy&message_id=" + session_->Id());
}

TEST_F(TmrTest, CachedRetrievalNeedsNoRequest) {
  const SecureBytes key = NewKeyBytes();
  ASSERT_TRUE(session_->AddTmrAccess(Em(kEmail, key)));
  // Counts the writes to bob_'s store; a cached retrieval that fetched its key adds exactly one.
  const int writes = bob_->Db->sessionWrites.load();
  auto first = Retrieve(*bob_, server_.MintFactorJWT("EM", kEmail), session_->Id(), key, false, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(bob_->Db->sessionWrites.load(), writes + 1);
  const std::size_t before = Count("GET", kListPath);
  // A bad token and an unrelated key still succeed without a listing request, so a cache hit is
  // answered before either one is used.
  auto second = Retrieve(*bob_, "not.a.token", session_->Id(), NewKeyBytes(), false, true);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Count("GET", kListPath), before);
  EXPECT_TRUE((*second)->RetrievalDetails().FromCache);
  EXPECT_EQ((*second)->RetrievalDetails().Flow, EncryptionSessionRetrievalViaTmrAccess);
  EXPECT_EQ(KeyOf(**second), KeyOf(*session_));
}

// A cache store that cannot be written costs the persistence of the entry,
// never the key in hand: every retrieval that fetched a key, and a creation,
// hand back their session; the entry stays in memory.
TEST_F(TmrTest, AFailedCacheWriteStillReturnsTheSession) {
  // Every write of encryption sessions to bob_'s store is refused and counted.
  std::atomic<int> refused{0};
  bob_->Db->Before(ForwardingDatabase::Op::WriteEncryptionSessions, [&]() -> Status {
    ++refused;
    return Fail(Error::Plain("disk full"));
  });
  // Both sessions include bob_, so he can retrieve them directly.
  auto single = Create(*alice_, {alice_, bob_});
  auto many = Create(*alice_, {alice_, bob_});
  ASSERT_TRUE(single && many);
  const SecureBytes key = NewKeyBytes();
  ASSERT_TRUE(session_->AddTmrAccess(Em(kEmail, key)));

  auto direct = sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, single->Id(), true, false, false);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(KeyOf(**direct), KeyOf(*single));
  auto both = sdk::sessions::RetrieveMultipleEncryptionSessions(*bob_->Sdk, {many->Id()}, true, false, false);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(KeyOf(*(*both)[0]), KeyOf(*many));
  auto byTmr = Retrieve(*bob_, server_.MintFactorJWT("EM", kEmail), session_->Id(), key, false, true);
  ASSERT_TRUE(byTmr) << byTmr.error().Text();
  auto own = sdk::sessions::CreateEncryptionSession(*bob_->Sdk, {{bob_->User.UserId, std::nullopt}}, true, "");
  ASSERT_TRUE(own) << own.error().Text();
  // Four refused writes, one for each path that obtained a key: direct retrieval, multiple
  // retrieval, retrieval through the access and creation.
  EXPECT_EQ(refused.load(), 4);

  // Each key stays cached in memory: no further request.
  server_.journal().Clear();
  // Each id is served from memory with FromCache set, and the journal stays empty.
  for (const std::string& id : {single->Id(), many->Id(), session_->Id(), (*own)->Id()}) {
    auto again = sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, id, true, false, false);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->RetrievalDetails().FromCache);
  }
  EXPECT_EQ(server_.journal().Size(), 0u);
}

TEST_F(TmrTest, RetrievalChecksTheInstance) {
  const SecureBytes key = NewKeyBytes();
  ASSERT_TRUE(bob_->Sdk->Close());
  // A closed instance is reported before the token is used.
  EXPECT_EQ(CodeOf(Retrieve(*bob_, "a.b.c", session_->Id(), key)), "SDK_CLOSED");
  bob_->Sdk.reset();
}

}  // namespace
}  // namespace morva::sdk::testing
