// Adding recipients and proxy sessions to an existing session.
#include <gtest/gtest.h>

#include "sdk/sessions/sessions.hpp"
#include "sharing_fixture.hpp"

namespace morva::sdk::testing {
namespace {

// The "[^/]+" segment matches the session id, as in the sharing fixture's path patterns.
constexpr const char* kAddKeyPath = "/api/message/[^/]+/add_key/";
constexpr const char* kProxyPath = "/api/message/[^/]+/add_key_proxy/";

class RecipientsTest : public SharingTest {
 protected:
  void SetUp() override {
    alice_ = &Add("alice");
    bob_ = &Add("bob");
    carol_ = &Add("carol");
    dave_ = &Add("dave");
  }
  // The flags are passed as they stand, with lookupProxy last but one. It answers true only if the
  // retrieval succeeds, yields a key, and that key encodes the same as s's key, so a refused
  // retrieval counts as false.
  bool Reads(Actor& who, const EncryptionSession& s, bool lookupProxy = false) {
    auto got = sdk::sessions::RetrieveEncryptionSession(*who.Sdk, s.Id(), false, lookupProxy, false);
    return got && (*got)->Key() != nullptr && (*got)->Key()->Encode() == s.Key()->Encode();
  }

  Actor* alice_ = nullptr;
  Actor* bob_ = nullptr;
  Actor* carol_ = nullptr;
  Actor* dave_ = nullptr;
};

TEST_F(RecipientsTest, KeysWrappedForEveryDeviceWithRightsAndStatuses) {
  auto s = Create(*alice_, {alice_});
  ASSERT_TRUE(s);
  // Bob has a second device: both get a key.
  auto second = fake_server::AddSeededDevice(server_, bob_->User);
  ASSERT_TRUE(second) << second.error().Text();
  Actor& bob2 = Install("bob2", *second);

  // Bob has no rights given, so default rights are used; carol gets explicit rights with forward
  // off.
  auto answer = s->AddRecipients({{bob_->User.UserId, std::nullopt},
                                  {carol_->User.UserId, RecipientRights{.Read = true, .Forward = false, .Revoke = true}}});
  ASSERT_TRUE(answer) << answer.error().Text();
  // Status holds one entry per user, not per device: bob's two devices give one entry.
  ASSERT_EQ(answer->Status.size(), 2u);
  EXPECT_EQ(answer->Status.at(bob_->User.UserId).StatusCode, 200);
  EXPECT_EQ(answer->Status.at(carol_->User.UserId).StatusCode, 200);

  auto sent = Requests("POST", kAddKeyPath);
  ASSERT_EQ(sent.size(), 1u);
  // The first attempt asks for no proxy or group lookups.
  EXPECT_EQ(sent[0].Query, "lookup_proxy_key=0&lookup_group_key=0");
  auto body = nlohmann::json::parse(sent[0].Body);
  EXPECT_EQ(body["multistatus"], true);
  // Three tokens, one per device: bob's two plus carol's one.
  EXPECT_EQ(body["tokens"].size(), 3u);
  // Only carol appears under rights, because bob's std::nullopt sends no rights entry.
  EXPECT_EQ(body["rights"], (nlohmann::json{{carol_->User.UserId, {{"read", true}, {"forward", false}, {"revoke", true}}}}));
  EXPECT_TRUE(Reads(*bob_, *s));
  EXPECT_TRUE(Reads(bob2, *s));
  EXPECT_TRUE(Reads(*carol_, *s));
  // Dave was never added, so his retrieval fails.
  EXPECT_FALSE(Reads(*dave_, *s));

  // Nothing to add: one request, no key.
  auto none = s->AddRecipients({});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Status.empty());

  // Bad ids are refused before any request; an unknown user's refusal is
  // the server's (not turned into "UNKNOWN_USER_ID").
  const std::size_t before = Count("POST", kAddKeyPath);
  EXPECT_EQ(CodeOf(s->AddRecipients({{"not-a-uuid", std::nullopt}})), "INVALID_UUID_SLICE");
  // The same id given twice is refused as NOT_UNIQUE.
  EXPECT_EQ(CodeOf(s->AddRecipients({{dave_->User.UserId, std::nullopt}, {dave_->User.UserId, std::nullopt}})),
            "NOT_UNIQUE");
  auto unknown = s->AddRecipients({{"f0000000-0000-4000-8000-0000000000ff", std::nullopt}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(CodeOf(unknown), "UNKNOWN_USER_ID");
  EXPECT_EQ(Count("POST", kAddKeyPath), before);
}

TEST_F(RecipientsTest, WithoutTheForwardRightTheRefusalIsRetriedWithLookupsThenReturned) {
  auto s = Create(*alice_, {alice_});
  ASSERT_TRUE(s);
  // Bob can read but has no forward right, so his later attempt to add carol is refused.
  ASSERT_TRUE(s->AddRecipients({{bob_->User.UserId, RecipientRights{.Read = true, .Forward = false, .Revoke = false}}}));
  auto bobs = sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, s->Id(), false, false, false);
  ASSERT_TRUE(bobs) << bobs.error().Text();
  // Clearing the journal leaves only bob's attempts for Requests to see.
  server_.journal().Clear();

  auto refused = (*bobs)->AddRecipients({{carol_->User.UserId, std::nullopt}});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().AsAPI(), nullptr);
  EXPECT_EQ(refused.error().AsAPI()->Status, 403);
  EXPECT_EQ(CodeOf(refused), "NO_ACL");
  auto sent = Requests("POST", kAddKeyPath);
  // Two attempts with the same body: the first has no lookups, the retry forces both. The retry's
  // 403 NO_ACL is what the caller gets back.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Query, "lookup_proxy_key=0&lookup_group_key=0");
  EXPECT_EQ(sent[1].Query, "lookup_proxy_key=1&lookup_group_key=1");
  EXPECT_EQ(sent[0].Body, sent[1].Body);
  // Carol still cannot read after the refused add.
  EXPECT_FALSE(Reads(*carol_, *s));

  // A refusal the retry mends: the first answer is scripted.
  server_.Queue("POST", kAddKeyPath, fake_server::ApiServer::Error(403, "UNAUTHORIZED_MESSAGE"));
  auto mended = s->AddRecipients({{carol_->User.UserId, std::nullopt}});
  ASSERT_TRUE(mended) << mended.error().Text();
  EXPECT_TRUE(Reads(*carol_, *s));
  // Other refusals are not retried.
  server_.journal().Clear();
  server_.Queue("POST", kAddKeyPath, fake_server::ApiServer::Error(403, "SOMETHING_ELSE"));
  EXPECT_EQ(CodeOf(s->AddRecipients({{dave_->User.UserId, std::nullopt}})), "SOMETHING_ELSE");
  // A count of 1 shows no retry followed the unlisted refusal code.
  EXPECT_EQ(Count("POST", kAddKeyPath), 1u);
}

TEST_F(RecipientsTest, ProxySessionLetsItsMembersRead) {
  auto s = Create(*alice_, {alice_});
  auto proxy = Create(*alice_, {alice_, dave_});
  ASSERT_TRUE(s && proxy);
  // With std::nullopt rights the stored link gets read and forward but not revoke, as checked
  // below.
  ASSERT_TRUE(s->AddProxySession(proxy->Id(), std::nullopt));
  // Reads the server's own record of the message to see the proxy link it stored.
  auto link = server_.Message(s->Id())->Proxies.at(0);
  EXPECT_EQ(link.ProxyMessageId, proxy->Id());
  EXPECT_TRUE(link.Acl.Read && link.Acl.Forward && !link.Acl.Revoke);
  auto body = nlohmann::json::parse(Requests("POST", kProxyPath).back().Body);
  EXPECT_EQ(body["acl"], (nlohmann::json{{"read", true}, {"forward", true}, {"revoke", false}}));
  // The proxy's key was retrieved with the cache: it is cached now.
  auto cachedProxy = alice_->Sdk->store().encryptionSessionsCache.get(proxy->Id());
  ASSERT_TRUE(cachedProxy && cachedProxy->has_value());

  // Dave reads through the proxy (flow 3), only when asking for proxies.
  EXPECT_FALSE(Reads(*dave_, *s));
  // With the proxy lookup flag on, dave gets the key through proxy, and the details name which
  // proxy was used.
  auto viaProxy = sdk::sessions::RetrieveEncryptionSession(*dave_->Sdk, s->Id(), false, true, false);
  ASSERT_TRUE(viaProxy) << viaProxy.error().Text();
  EXPECT_EQ((*viaProxy)->RetrievalDetails().Flow, EncryptionSessionRetrievalViaProxy);
  EXPECT_EQ((*viaProxy)->RetrievalDetails().ProxySessionId, proxy->Id());
  EXPECT_EQ((*viaProxy)->Key()->Encode(), s->Key()->Encode());

  // A session held through a proxy asks the server to look through proxies.
  server_.journal().Clear();
  auto added = (*viaProxy)->AddRecipients({{carol_->User.UserId, std::nullopt}});
  ASSERT_TRUE(added) << added.error().Text();
  auto sent = Requests("POST", kAddKeyPath);
  ASSERT_EQ(sent.size(), 1u);
  // A session reached through a proxy sets lookup_proxy_key=1 but leaves lookup_group_key at 0 on
  // its first attempt.
  EXPECT_EQ(sent[0].Query, "lookup_proxy_key=1&lookup_group_key=0");
  EXPECT_TRUE(Reads(*carol_, *s));

  // Rights given are sent as they are; a proxy the caller cannot read is
  // the retrieval's error, before anything is sent.
  auto proxy2 = Create(*alice_, {alice_, bob_});
  ASSERT_TRUE(s->AddProxySession(proxy2->Id(), RecipientRights{.Read = true, .Forward = false, .Revoke = false}));
  body = nlohmann::json::parse(Requests("POST", kProxyPath).back().Body);
  EXPECT_EQ(body["acl"], (nlohmann::json{{"read", true}, {"forward", false}, {"revoke", false}}));
  auto foreign = Create(*bob_, {bob_});
  const std::size_t before = Count("POST", kProxyPath);
  // Alice cannot retrieve bob's session, so the retrieval error is returned as is.
  EXPECT_EQ(CodeOf(s->AddProxySession(foreign->Id(), std::nullopt)), "NO_TOKEN_FOR_YOU");
  // A malformed id fails at retrieval, before any request is built.
  EXPECT_EQ(CodeOf(s->AddProxySession("../x", std::nullopt)), "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  EXPECT_EQ(Count("POST", kProxyPath), before);
}

TEST_F(RecipientsTest, SessionWithoutKeySendsNothing) {
  auto s = Create(*alice_, {alice_});
  ASSERT_TRUE(s);
  // Built by hand with no key, so every sharing call must fail locally.
  EncryptionSession keyless(alice_->Sdk, s->Id(), std::nullopt, {});
  EXPECT_EQ(CodeOf(keyless.AddRecipients({{bob_->User.UserId, std::nullopt}})), "ENCRYPT_MESSAGE_NO_SYMKEY");
  EXPECT_EQ(CodeOf(keyless.AddTmrAccess({.AuthFactor = {.Type = "EM", .Value = "x@example.com"},
                                         .OverEncryptionKey = SecureBytes(64, 1)})),
            "ENCRYPT_MESSAGE_NO_SYMKEY");
  // The add_key count stays 0 because the keyless calls failed before any request.
  EXPECT_EQ(Count("POST", kAddKeyPath), 0u);
}

}  // namespace
}  // namespace morva::sdk::testing
