// Keys for new devices, two-man-rule accesses and pushed JWTs on the
// stateful fake API server.
#include <gtest/gtest.h>

#include "fake_api_fixture.hpp"

namespace morva::fake_server::testing {
namespace {

class Keys : public FakeApi {
 protected:
  // Creates a message whose session key key_ is wrapped for each listed device and returns its id
  // ("" on failure). The rights map is always sent, and is empty unless rights are given and there
  // are at least two recipients, in which case they go to the second one.
  std::string Create(sdk::tovanApiClient& client, const std::vector<const SeededUser*>& to,
                     std::optional<sdk::RecipientRights> rightsOfSecond = std::nullopt) {
    sdk::createMessageRequest req;
    for (const SeededUser* u : to) req.Tokens.push_back(Wrap(*u, key_));
    req.Rights.emplace();
    if (rightsOfSecond && to.size() > 1) (*req.Rights)[to[1]->UserId] = *rightsOfSecond;
    auto r = client.createMessage(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->Message : "";
  }

  // 64 bytes of 0x33, used as every message's session key; unwrapped tokens are compared against
  // it.
  Bytes key_ = Bytes(64, 0x33);
};

TEST_F(Keys, MissingKeysOfANewDevicePageAndAreFilledByAnOlderOne) {
  const auto first = Seed();
  auto client = ClientOf(first);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Create(*client, {&first}));
  auto second = AddSeededDevice(server_, first);
  ASSERT_TRUE(second);
  // Three messages were wrapped only for the first device, so the new device lacks three keys,
  // served two per page.
  server_.SetMissingKeysPageSize(2);

  auto devices = client->devicesMissingKeys({});
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->DevicesMissingKeys.size(), 1u);
  EXPECT_TRUE(devices->DevicesMissingKeys.contains(second->DeviceId));

  // Clearing the journal makes RequestCount see only the requests below.
  server_.journal().Clear();
  // Without MaxResults a single page (2 keys) comes back. With MaxResults 3 the client asks for a
  // second page to reach 3 (2 + 1), so there are three GETs in all.
  auto onePage = client->missingMessageKeys({.DeviceId = second->DeviceId});
  ASSERT_TRUE(onePage) << onePage.error().Text();
  EXPECT_EQ(onePage->MissingMessageKey.size(), 2u);
  auto all = client->missingMessageKeys({.DeviceId = second->DeviceId, .MaxResults = 3});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->MissingMessageKey.size(), 3u);
  EXPECT_EQ(server_.RequestCount("GET", ".*/missing_encrypted_message_keys/"), 3u) << "1 page, then 2 pages";

  // Re-wrap each key for the new device, as mass re-encryption does.
  sdk::addMissingKeysRequest upload{.DeviceId = second->DeviceId};
  // Each token was made for the first device's encryption key. Unwrapping it gives key_, which is
  // wrapped again for the second device.
  for (const auto& k : all->MissingMessageKey) {
    EXPECT_EQ(k.CreatedForKeyHash, first.EncryptionKey.Public().GetHash());
    const Bytes sessionKey = Unwrap(first, k.Token);
    EXPECT_EQ(sessionKey, key_);
    upload.Keys.push_back({.MessageId = k.MessageId,
                           .CreatedForKeyHash = second->EncryptionKey.Public().GetHash(),
                           .EncryptedMessageKey = Wrap(*second, sessionKey).Token});
  }
  // An entry for an unknown message with made-up hash and key. The server lists it among Errors
  // while the three real keys succeed.
  upload.Keys.push_back({.MessageId = NewUUID(), .CreatedForKeyHash = "x", .EncryptedMessageKey = "y"});
  auto added = client->addMissingKeys(upload);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->Success.size(), 3u);
  EXPECT_EQ(added->Errors.size(), 1u);

  // The second device now gets its own token for the first message, and no device is left missing
  // keys.
  auto secondClient = ClientOf(*second);
  auto got = secondClient->retrieveMessage({.Id = ids[0]});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Unwrap(*second, got->Token.at(0).Token), key_);
  EXPECT_TRUE(client->devicesMissingKeys({})->DevicesMissingKeys.empty());
}

TEST_F(Keys, UnprovisionedDeviceAnswers406WhenAsked) {
  const auto first = Seed();
  auto client = ClientOf(first);
  Create(*client, {&first});
  // Provisioning is held before the device is added, and the device is then marked unprovisioned.
  server_.HoldProvisioning(true);
  auto second = AddSeededDevice(server_, first);
  ASSERT_TRUE(second);
  server_.SetDeviceProvisioned(second->DeviceId, false);

  // With ErrorIfNotProvisioned the call fails with 406; without it the same device gets an empty
  // list.
  auto refused = client->missingMessageKeys({.DeviceId = second->DeviceId, .ErrorIfNotProvisioned = true});
  EXPECT_EQ(StatusOf(refused), std::make_pair(406, std::string("DEVICE_NOT_PROVISIONED_YET")));
  auto empty = client->missingMessageKeys({.DeviceId = second->DeviceId});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->MissingMessageKey.empty());

  server_.SetDeviceProvisioned(second->DeviceId, true);
  // Once the device is provisioned, the one message's key is missing.
  EXPECT_EQ(client->missingMessageKeys({.DeviceId = second->DeviceId, .ErrorIfNotProvisioned = true})
                ->MissingMessageKey.size(),
            1u);
  // Another user's device is not found.
  const auto other = Seed();
  // A device of another user is reported as an unfound Device, shown by the raw body.
  auto r = ClientOf(other)->missingMessageKeys({.DeviceId = second->DeviceId});
  EXPECT_EQ(RawBodyOf(r), R"({"model":"Device"})");
}

TEST_F(Keys, TwoManRuleAccessesAreStoredListedByFactorAndConverted) {
  const auto alice = Seed();
  const auto bob = Seed();
  const auto erin = Seed();
  auto aliceClient = ClientOf(alice);
  const auto id = Create(*aliceClient, {&alice, &bob}, sdk::RecipientRights{.Read = true});

  // An email factor and a factor of unknown type "XX". Rights are keyed by the factor value.
  sdk::addTmrAccessesRequest add{.MessageId = id,
                                 .TmrKeys = {{.Type = "EM", .Value = "erin@example.com", .Token = "c2VhbGVk"},
                                             {.Type = "XX", .Value = "bad", .Token = "c2VhbGVk"}},
                                 .Rights = {{"erin@example.com", {.Read = true, .Forward = true}}}};
  // Bob was given only Read on the message and is refused with 403 NO_ACL; Alice, who created it,
  // is accepted.
  EXPECT_EQ(StatusOf(ClientOf(bob)->addTmrAccesses(add)), std::make_pair(403, std::string("NO_ACL")));
  auto added = aliceClient->addTmrAccesses(add);
  ASSERT_TRUE(added) << added.error().Text();
  // Results are keyed by factor value: the email access is stored with status 200, and the unknown
  // type gets an error whose status is the string "400".
  const auto& ok = added->Status.at("erin@example.com");
  ASSERT_TRUE(ok && ok->TmrKey);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->TmrKey->AuthFactorType, "EM");
  const auto& bad = added->Status.at("bad");
  ASSERT_TRUE(bad && bad->Error);
  EXPECT_EQ(bad->Error->Status, "400");
  const std::string accessId = ok->TmrKey->Id;

  auto erinClient = ClientOf(erin);
  // A JWT the server mints for Erin's email lets her list, for this message, the access Alice
  // made, with its sealed data unchanged.
  const std::string jwt = server_.MintFactorJWT("EM", "erin@example.com");
  auto listed = erinClient->retrieveTmrAccesses(
      {.TmrJWT = jwt, .TmrAccessesFilters = sdk::TmrAccessesConvertFilters{.SessionId = id}, .Page = 1});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->TmrAccesses.size(), 1u);
  EXPECT_EQ(listed->TmrAccesses[0]->Id, accessId);
  EXPECT_EQ(listed->TmrAccesses[0]->Data, "c2VhbGVk");
  EXPECT_EQ(listed->TmrAccesses[0]->CreatedById, alice.UserId);
  EXPECT_EQ(listed->NbPage, 1);

  // Another factor sees nothing; a token not minted by the server is refused.
  auto otherFactor = erinClient->retrieveTmrAccesses({.TmrJWT = server_.MintFactorJWT("EM", "x@y.z"), .Page = 1});
  ASSERT_TRUE(otherFactor);
  EXPECT_TRUE(otherFactor->TmrAccesses.empty());
  // A made-up token, the real one with its last two characters changed, and one minted with -10 as
  // an extra argument are each refused with 403 INVALID_TMR_JWT.
  for (const std::string& forged : {std::string("aaa.bbb.ccc"), jwt.substr(0, jwt.size() - 2) + "AA",
                                    server_.MintFactorJWT("EM", "erin@example.com", -10)}) {
    EXPECT_EQ(StatusOf(erinClient->retrieveTmrAccesses({.TmrJWT = forged, .Page = 1})),
              std::make_pair(403, std::string("INVALID_TMR_JWT")));
  }

  // Conversion gives Erin's device a key and deletes the access.
  auto converted = erinClient->convertTmrAccesses(
      {.TmrJWT = jwt,
       .DeleteOnConvert = true,
       .FullyConvertedTmrKeys = {accessId},
       .MessageTokens = {{.TmrKeyId = accessId,
                          .DeviceTokens = {{.CreatedForKeyId = erin.DeviceId,
                                            .CreatedForKeyHash = erin.EncryptionKey.Public().GetHash(),
                                            .Token = Wrap(erin, key_).Token}}}}});
  // The access is reported converted for Erin's device. Her wrapped key then opens the message,
  // and because DeleteOnConvert is set, the access is no longer listed.
  ASSERT_TRUE(converted) << converted.error().Text();
  EXPECT_EQ(converted->Converted, std::vector<std::string>{accessId});
  EXPECT_EQ(converted->Succeeded.at(accessId), std::vector<std::string>{erin.DeviceId});
  auto got = erinClient->retrieveMessage({.Id = id});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Unwrap(erin, got->Token.at(0).Token), key_);
  EXPECT_TRUE(erinClient->retrieveTmrAccesses({.TmrJWT = jwt, .Page = 1})->TmrAccesses.empty());
}

TEST_F(Keys, PushedJWTsAreCheckedAndHeartbeatAnswers) {
  const auto u = Seed();
  auto client = ClientOf(u);
  EXPECT_TRUE(client->heartbeat({}));
  // A token of three dot-separated parts is accepted with status "ok" and no teams joined, and a
  // string without that form is refused with 400 INVALID_JWT.
  auto pushed = client->pushJWT({.JWT = "aaa.bbb.ccc"});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Status, "ok");
  EXPECT_TRUE(pushed->TeamJoined.empty());
  EXPECT_EQ(StatusOf(client->pushJWT({.JWT = "not a jwt"})), std::make_pair(400, std::string("INVALID_JWT")));
}

}  // namespace
}  // namespace morva::fake_server::testing
