// Sessions on the stateful fake API server, between several users: keys per
// device, rights, retrieval, added keys, proxies and revocation.
#include <gtest/gtest.h>

#include "fake_api_fixture.hpp"

namespace morva::fake_server::testing {
namespace {

// Create gives Bob these rights by default, so he can retrieve a message but addKey and
// revokeRecipients refuse him with 403 "NO_ACL".
const sdk::RecipientRights kReadOnly{.Read = true, .Forward = false, .Revoke = false};

// Seeds three users, each with a client that is already logged in, and shares one message key
// across every test, so any unwrapped token can be compared with key_.
class Messages : public FakeApi {
 protected:
  // Seeding comes before ClientOf because each client logs in as the seeded user and device it is
  // given.
  void SetUp() override {
    alice_ = Seed("Alice");
    bob_ = Seed("Bob");
    carol_ = Seed("Carol");
    aliceClient_ = ClientOf(alice_);
    bobClient_ = ClientOf(bob_);
    carolClient_ = ClientOf(carol_);
  }

  // A session by Alice for herself and Bob (read only), or for `recipients`.
  std::string Create(const std::vector<const SeededUser*>& recipients = {}, bool bobReadOnly = true) {
    // An empty `recipients` means Alice and Bob; each recipient gets key_ wrapped for its own
    // device.
    sdk::createMessageRequest req;
    std::vector<const SeededUser*> to = recipients;
    if (to.empty()) to = {&alice_, &bob_};
    for (const SeededUser* u : to) req.Tokens.push_back(Wrap(*u, key_));
    // Rights is emplaced even when it stays empty, so the request always carries a map and the
    // next line can index it.
    req.Rights.emplace();
    // Bob's read-only entry is added whenever bobReadOnly is true, even if Bob is not a recipient,
    // as in Create({&alice_}).
    if (bobReadOnly) (*req.Rights)[bob_.UserId] = kReadOnly;
    auto r = aliceClient_->createMessage(req);
    // The check is non-fatal, so on failure the test goes on with an empty id and its later calls
    // fail instead.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->Message : "";
  }

  // The 64 bytes are wrapped unchanged for each recipient and are what Unwrap must give back.
  Bytes key_ = Bytes(64, 0x5a);
  SeededUser alice_, bob_, carol_;
  std::unique_ptr<sdk::tovanApiClient> aliceClient_, bobClient_, carolClient_;
};

// Sends one good token for Alice, one for Bob whose key hash is swapped for Alice's, and one for
// Carol naming a random key id. Creation still succeeds: only the good key is kept, and the
// refused ones are listed.
TEST_F(Messages, CreationKeepsGoodKeysAndNamesTheRefusedOnes) {
  auto wrongHash = Wrap(bob_, key_);
  wrongHash.CreatedForKeyHash = alice_.EncryptionKey.Public().GetHash();
  auto unknown = Wrap(carol_, key_);
  unknown.CreatedForKey = NewUUID();
  sdk::createMessageRequest req{.MetaData = "meta", .Tokens = {Wrap(alice_, key_), wrongHash, unknown}};
  auto r = aliceClient_->createMessage(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SucceededCreatedForKey, std::vector<std::string>{alice_.DeviceId});
  // The failed list keeps request order: Bob's device id for the hash mismatch, then the unknown
  // key id as it was sent.
  EXPECT_EQ(r->FailedCreatedForKey, (std::vector<std::string>{bob_.DeviceId, unknown.CreatedForKey}));
  // Reads the stored message straight from the server, so the owner and metadata are checked on
  // the server side, not as the client reports them.
  const auto m = server_.Message(r->Message);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->OwnerId, alice_.UserId);
  EXPECT_EQ(m->MetaData, "meta");
}

TEST_F(Messages, RecipientsRetrieveTheirOwnKeyOthersGetNoTokenForYou) {
  const auto id = Create();
  auto mine = bobClient_->retrieveMessage({.Id = id});
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->OwnerId, alice_.UserId);
  // Bob gets exactly one token, the one for his own device, and it unwraps to the shared key.
  ASSERT_EQ(mine->Token.size(), 1u);
  EXPECT_EQ(mine->Token[0].KeyId, bob_.DeviceId);
  EXPECT_EQ(mine->Token[0].CreatedForKeyHash, bob_.EncryptionKey.Public().GetHash());
  EXPECT_EQ(Unwrap(bob_, mine->Token[0].Token), key_);

  // Both a message Carol has no token for and an id never created give the same code, so a missing
  // message cannot be told apart from one she may not read.
  EXPECT_EQ(CodeOf(carolClient_->retrieveMessage({.Id = id})), "NO_TOKEN_FOR_YOU");
  EXPECT_EQ(CodeOf(carolClient_->retrieveMessage({.Id = NewUUID()})), "NO_TOKEN_FOR_YOU");

  const auto second = Create();
  // Results is keyed by message id, so each message's token is looked up by its id rather than by
  // position.
  auto many = bobClient_->retrieveMultipleMessages({.MessageIds = {id, second}});
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->Results.size(), 2u);
  EXPECT_EQ(Unwrap(bob_, many->Results.at(second)->EncryptedMessageKey->Token), key_);
  // One unreadable id refuses the whole request.
  EXPECT_EQ(CodeOf(carolClient_->retrieveMultipleMessages({.MessageIds = {id}})), "NO_TOKEN_FOR_YOU");
}

// Adding keys needs both read and forward: Bob lacks forward and Carol lacks read, so both get 403
// before any key is added.
TEST_F(Messages, AddingKeysNeedsReadAndForward) {
  const auto id = Create();
  sdk::addKeysRequest req{.Id = id, .MultiStatus = true, .EncryptedMessageKeys = {Wrap(carol_, key_)}};
  // Bob may read but not forward; Carol may not read.
  EXPECT_EQ(StatusOf(bobClient_->addKey(req)), std::make_pair(403, std::string("NO_ACL")));
  EXPECT_EQ(StatusOf(carolClient_->addKey(req)), std::make_pair(403, std::string("NO_ACL")));

  // The refused calls left req unchanged, so it now holds Carol's good token plus one naming a
  // random key id.
  auto unknown = Wrap(carol_, key_);
  unknown.CreatedForKey = NewUUID();
  req.EncryptedMessageKeys.push_back(unknown);
  auto added = aliceClient_->addKey(req);
  ASSERT_TRUE(added) << added.error().Text();
  // With MultiStatus the per-key results are keyed by the recipient's user id for a good key and
  // by the unknown key id for a bad one, with 200 and 404 respectively.
  EXPECT_EQ(added->Status.at(carol_.UserId).StatusCode, 200);
  EXPECT_EQ(added->Status.at(unknown.CreatedForKey).StatusCode, 404);
  ASSERT_TRUE(added->Status.at(unknown.CreatedForKey).Error);
  EXPECT_EQ(added->Status.at(unknown.CreatedForKey).Error->Code, "DEVICE_NOT_FOUND");

  // Carol's token was stored by Alice's call, so she can now retrieve the message directly.
  auto carols = carolClient_->retrieveMessage({.Id = id});
  ASSERT_TRUE(carols);
  EXPECT_EQ(Unwrap(carol_, carols->Token.at(0).Token), key_);
}

// Carol is a recipient only of the proxy message, and the link to it gives read and forward but
// not revoke on the target.
TEST_F(Messages, ProxyLinksAnswerOnlyWhenLookupsAsk) {
  const auto target = Create({&alice_});
  const auto proxy = Create({&alice_, &carol_}, false);
  auto link = aliceClient_->addKeyProxy({.Id = target, .ProxyMessage = proxy, .Data = "c2VhbGVk"});
  ASSERT_TRUE(link) << link.error().Text();
  // addKeyProxy succeeded and also returned a link, which is only present when the outer check
  // passes.
  ASSERT_TRUE(*link);
  EXPECT_EQ((*link)->ProxyMessageId, proxy);
  EXPECT_TRUE((*link)->AclRead && (*link)->AclForward && !(*link)->AclRevoke);

  // Without LookupProxyKey the link is ignored and Carol is refused as if it did not exist.
  EXPECT_EQ(CodeOf(carolClient_->retrieveMessage({.Id = target})), "NO_TOKEN_FOR_YOU");
  auto via = carolClient_->retrieveMessage({.Id = target, .LookupProxyKey = true});
  ASSERT_TRUE(via) << via.error().Text();
  // Through the link Carol gets no direct token. Instead she gets the link's stored data and her
  // token for the proxy message.
  EXPECT_TRUE(via->Token.empty());
  ASSERT_TRUE(via->ProxyKeyInfo && via->ProxyKeyInfo->ProxyMk && via->ProxyKeyInfo->EncryptedProxyMessageKey);
  EXPECT_EQ(via->ProxyKeyInfo->ProxyMk->Data, "c2VhbGVk");
  EXPECT_EQ(via->ProxyKeyInfo->EncryptedProxyMessageKey->KeyId, carol_.DeviceId);
  auto many = carolClient_->retrieveMultipleMessages({.MessageIds = {target}, .LookupProxyKey = true});
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_TRUE(many->Results.at(target)->ProxyKeyInfo);

  // Through the proxy Carol may forward, but only when the lookups are asked.
  sdk::addKeysRequest add{.Id = target, .MultiStatus = true, .EncryptedMessageKeys = {Wrap(bob_, key_)}};
  // The forward right that comes through the link only counts once forceLookups() is applied to
  // the request.
  EXPECT_EQ(StatusOf(carolClient_->addKey(add)), std::make_pair(403, std::string("NO_ACL")));
  EXPECT_TRUE(carolClient_->addKey(add.forceLookups()));

  // A revoked link no longer answers.
  auto revoked = aliceClient_->revokeRecipients({.MessageId = target, .ProxyMkIds = {proxy}});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->ProxyMkIds.at(proxy), "ok");
  EXPECT_EQ(CodeOf(carolClient_->retrieveMessage({.Id = target, .LookupProxyKey = true})), "NO_TOKEN_FOR_YOU");
}

// All three users are recipients, and Bob is read-only with no revoke right.
TEST_F(Messages, RevocationOfUsersOthersAndAll) {
  const auto id = Create({&alice_, &bob_, &carol_});
  // Bob has no revoke right.
  EXPECT_EQ(StatusOf(bobClient_->revokeRecipients({.MessageId = id, .UserIds = {carol_.UserId}})),
            std::make_pair(403, std::string("NO_ACL")));

  // Revokes Bob together with a random id. Only Bob's entry is checked, and Carol still reads
  // afterwards.
  auto one = aliceClient_->revokeRecipients({.MessageId = id, .UserIds = {bob_.UserId, NewUUID()}});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->UserIds.at(bob_.UserId), "ok");
  EXPECT_EQ(CodeOf(bobClient_->retrieveMessage({.Id = id})), "NO_TOKEN_FOR_YOU");
  EXPECT_TRUE(carolClient_->retrieveMessage({.Id = id}));

  // "others" removes everyone but the caller: the answer lists Carol, she is refused, and Alice
  // still reads.
  auto others = aliceClient_->revokeRecipients({.MessageId = id, .RevokeAll = "others"});
  ASSERT_TRUE(others);
  EXPECT_EQ(others->RevokeAll.UserIds.count(carol_.UserId), 1u);
  EXPECT_EQ(CodeOf(carolClient_->retrieveMessage({.Id = id})), "NO_TOKEN_FOR_YOU");
  EXPECT_TRUE(aliceClient_->retrieveMessage({.Id = id}));

  // "all" removes the caller's own access too.
  ASSERT_TRUE(aliceClient_->revokeRecipients({.MessageId = id, .RevokeAll = "all"}));
  EXPECT_EQ(CodeOf(aliceClient_->retrieveMessage({.Id = id})), "NO_TOKEN_FOR_YOU");
}

}  // namespace
}  // namespace morva::fake_server::testing
