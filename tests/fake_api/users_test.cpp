// Accounts, login, sessions and search on the stateful fake API server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_api_fixture.hpp"
#include "exported_identity/exported_identity.hpp"
#include "sdk/instance/wrappers.hpp"

namespace morva::fake_server::testing {
namespace {

// Builds an account through the client rather than by seeding. The device stays in state "P" until
// its first block is added, and then becomes "A".
TEST_F(FakeApi, AccountCreationLoginAndFirstBlockMadeByTheLibrary) {
  auto client = NewClient();
  const auto encryption = NewKey();
  const auto signing = NewKey();
  auto created = client->createAccount({.EncryptionPublicKey = encryption.Public().ToB64(),
                                        .SigningPublicKey = signing.Public().ToB64(),
                                        .DisplayName = "Alice",
                                        .DeviceName = "laptop",
                                        .SignupJWT = "aaa.bbb.ccc"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AdditionalJWTStatus.Status, "success");
  EXPECT_FALSE(created->AdditionalJWTStatus.TeamJoined.Id.empty());
  EXPECT_EQ(created->User.DisplayName, "Alice");
  EXPECT_EQ(created->DeviceData.State, "P");
  // Creation answers with a challenge but opens no session, so the client must still log in.
  EXPECT_FALSE(client->isAuthenticated()) << "creation opens no session";

  // Log in with the creation answer's challenge, then send the first block.
  SeededUser u{
      .UserId = created->User.Id, .DeviceId = created->DeviceId, .EncryptionKey = encryption, .SigningKey = signing};
  // Signs the challenge from the creation answer; no getChallenge call is needed before this
  // login.
  auto signature = signing.Sign(AsBytes(created->Challenge));
  ASSERT_TRUE(signature);
  ASSERT_TRUE(client->login({.UserId = u.UserId,
                             .DeviceId = u.DeviceId,
                             .KeyId = u.DeviceId,
                             .SignedChallenge = utils::Base64Encode(*signature),
                             .SigningPubkeyHash = signing.Public().GetHash()}));
  const auto block = MakeBlock(u, "creation", u.DeviceId, encryption, signing);
  auto added = client->addSigChainTransaction({.TransactionData = block, .IntegrityCheck = true});
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(server_.Device(u.DeviceId)->State, "A");

  // The chain comes back as sent and the library's validator accepts it.
  auto chain = client->retrieveSigchain({.UserId = u.UserId});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->Blocks.size(), 1u);
  // The stored block comes back byte for byte, and the library's own validator accepts the
  // one-block chain.
  EXPECT_EQ(chain->Blocks[0], block);
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(chain->Blocks, false));
}

// Replaces the sign-up JWT check with a test predicate. Both the encryption and signing fields get
// the same key here.
TEST_F(FakeApi, SignUpJWTCheckIsConfigurable) {
  auto client = NewClient();
  const auto key = NewKey();
  sdk::createAccountRequest req{.EncryptionPublicKey = key.Public().ToB64(),
                                .SigningPublicKey = key.Public().ToB64(),
                                .SignupJWT = "aaa.bbb.ccc"};
  server_.SetJWTCheck([](const std::string& jwt) { return jwt == "xxx.yyy.zzz"; });
  auto refused = client->createAccount(req);
  // A refused JWT still creates a successful call; the refusal shows only in AdditionalJWTStatus.
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->AdditionalJWTStatus.Status, "success");
  EXPECT_EQ(refused->AdditionalJWTStatus.ErrorCode, "INVALID_JWT");
  req.SignupJWT = "xxx.yyy.zzz";
  auto accepted = client->createAccount(req);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->AdditionalJWTStatus.Status, "success");
}

// Each case gets one part of the login wrong while the rest are valid. Only the wrong signing-key
// hash has its own status and code; every other case gives the same 403.
TEST_F(FakeApi, LoginRefusesEachBadPart) {
  const auto u = Seed();
  const auto other = Seed();
  const auto stranger = NewKey();
  struct Case {
    const char* name;
    std::string userId, deviceId, keyId, keyHash;
    const asymkey::PrivateKey* signer;
    int status;
    const char* code;
  } cases[] = {
      {"wrong signing key hash", u.UserId, u.DeviceId, u.DeviceId, stranger.Public().GetHash(), &u.SigningKey, 406,
       "LOGIN_WRONG_SIGNING_PUBKEY_HASH"},
      {"signature by another key", u.UserId, u.DeviceId, u.DeviceId, u.SigningKey.Public().GetHash(), &stranger, 403,
       "AUTHENTICATION_FAILED"},
      {"device of another user", u.UserId, other.DeviceId, other.DeviceId, other.SigningKey.Public().GetHash(),
       &other.SigningKey, 403, "AUTHENTICATION_FAILED"},
      {"key_id not the device", u.UserId, u.DeviceId, other.DeviceId, u.SigningKey.Public().GetHash(), &u.SigningKey,
       403, "AUTHENTICATION_FAILED"},
      {"unknown device", u.UserId, NewUUID(), u.DeviceId, u.SigningKey.Public().GetHash(), &u.SigningKey, 403,
       "AUTHENTICATION_FAILED"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    // Each case fetches a fresh challenge, so a failure cannot come from a challenge left over
    // from an earlier case.
    auto challenge = client->getChallenge();
    ASSERT_TRUE(challenge);
    auto signature = c.signer->Sign(AsBytes(challenge->NextChallenge));
    ASSERT_TRUE(signature);
    auto r = client->login({.UserId = c.userId,
                            .DeviceId = c.deviceId,
                            .KeyId = c.keyId,
                            .SignedChallenge = utils::Base64Encode(*signature),
                            .SigningPubkeyHash = c.keyHash});
    EXPECT_EQ(StatusOf(r), std::make_pair(c.status, std::string(c.code))) << c.name;
  }
  // None of the cases opened a session or counted as an accepted login.
  EXPECT_EQ(server_.LoginsAccepted(), 0u);
  EXPECT_EQ(server_.OpenSessions(), 0u);
}

// Logs in once, drops the client's session, then replays the identical signed request. It is
// refused because its challenge was used up by the first login.
TEST_F(FakeApi, ChallengeIsSingleUse) {
  const auto u = Seed();
  auto client = NewClient();
  auto challenge = client->getChallenge();
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(challenge->NextChallenge.starts_with("TOVAN-AUTH-"));
  auto signature = u.SigningKey.Sign(AsBytes(challenge->NextChallenge));
  const sdk::loginRequest req{.UserId = u.UserId,
                              .DeviceId = u.DeviceId,
                              .KeyId = u.DeviceId,
                              .SignedChallenge = utils::Base64Encode(*signature),
                              .SigningPubkeyHash = u.SigningKey.Public().GetHash()};
  ASSERT_TRUE(client->login(req));
  client->clear();
  EXPECT_EQ(StatusOf(client->login(req)), std::make_pair(403, std::string("AUTHENTICATION_FAILED")));
}

// Checks three ways a session can be invalid, each giving 403 "NOT_AUTHENTICATED".
TEST_F(FakeApi, CallsNeedALiveSessionAndItsCSRFToken) {
  const auto u = Seed();
  auto client = ClientOf(u);
  ASSERT_TRUE(client->heartbeat({}));

  // A wrong CSRF token, then no session at all, then an expired one.
  client->transport().SetSession(client->transport().SessionId(), "not-the-token");
  EXPECT_EQ(StatusOf(client->heartbeat({})), std::make_pair(403, std::string("NOT_AUTHENTICATED")));
  client->clear();
  EXPECT_EQ(StatusOf(client->heartbeat({})), std::make_pair(403, std::string("NOT_AUTHENTICATED")));
  LogIn(*client, u);
  // Expires only this user's sessions on the server; the client still sends its old id and token.
  server_.ExpireSessionsOf(u.UserId);
  EXPECT_EQ(StatusOf(client->heartbeat({})), std::make_pair(403, std::string("NOT_AUTHENTICATED")));
}

// Bob's search result must show his display name, his one active device key, and the hash of his
// seeded block's signature as the chain's last hash.
TEST_F(FakeApi, SearchShowsDevicesLastHashAndTeamState) {
  const auto alice = Seed("Alice");
  const auto bob = Seed("Bob");
  auto client = ClientOf(alice);

  auto found = client->search({.Type = "TQ", .Value = bob.UserId});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->UserId, bob.UserId);
  EXPECT_EQ(found->DisplayName, "Bob");
  EXPECT_FALSE(found->UserTeamDisabled);
  EXPECT_EQ(found->SigchainLastHash, bob.Block.Signature.Hash);
  ASSERT_EQ(found->Keys.size(), 1u);
  EXPECT_EQ(found->Keys[0].Id, bob.DeviceId);
  EXPECT_EQ(found->Keys[0].State, "A");
  EXPECT_EQ(found->Keys[0].EncryptionPublicKey.GetHash(), bob.EncryptionKey.Public().GetHash());

  // The team flag is per user: disabling Bob's leaves Alice's search result unchanged.
  server_.SetUserTeamEnabled(bob.UserId, false);
  EXPECT_TRUE(client->search({.Type = "TQ", .Value = bob.UserId})->UserTeamDisabled);
  EXPECT_FALSE(client->search({.Type = "TQ", .Value = alice.UserId})->UserTeamDisabled);

  // Unknown users: 404 with the raw body the client maps to UNKNOWN_USER_ID.
  auto unknown = client->search({.Type = "TQ", .Value = NewUUID()});
  EXPECT_EQ(StatusOf(unknown).first, 404);
  EXPECT_EQ(RawBodyOf(unknown), R"({"model":"TovanUser"})");
  EXPECT_EQ(RawBodyOf(client->retrieveSigchain({.UserId = NewUUID()})), R"({"model":"TovanUser"})");
}

// Logs in through an SDK instance: autoLogin wraps the heartbeat so that a login happens before it
// is sent.
TEST_F(FakeApi, SeededDeviceLogsInThroughAnSdkInstance) {
  const auto u = Seed();
  auto state = InstanceOf(u);
  ASSERT_TRUE(state);
  auto heartbeat =
      sdk::autoLogin(*state, [&](const sdk::emptyInterface& r) { return state->apiClient().heartbeat(r); });
  ASSERT_TRUE(heartbeat(sdk::emptyInterface{}));
  EXPECT_EQ(server_.LoginsAccepted(), 1u);
  // The "*" method matches any method, so this counts every recorded request under /api/user/.
  EXPECT_EQ(server_.RequestCount("*", "/api/user/.*"), 3u);
  EXPECT_TRUE(state->Close());

  // The exported identity names the same device and keys.
  auto exported = u.ExportIdentity();
  ASSERT_TRUE(exported);
  exported_identity::ExportedIdentity read;
  ASSERT_TRUE(read.UnmarshalBSON(*exported));
  EXPECT_EQ(read.UserId, u.UserId);
  EXPECT_EQ(read.KeyId, u.DeviceId);
  EXPECT_EQ(read.SigningKey.Public().GetHash(), u.SigningKey.Public().GetHash());
}

// Queues two 423 answers for the heartbeat, so only the third call reaches the real handler. All
// three calls are recorded.
TEST_F(FakeApi, QueuedAnswersComeFirst) {
  const auto u = Seed();
  auto client = ClientOf(u);
  server_.Queue("GET", "/api/user/heartbeat/", ApiServer::Error(423, "LOCKED"), 2);
  EXPECT_EQ(StatusOf(client->heartbeat({})).first, 423);
  EXPECT_EQ(StatusOf(client->heartbeat({})).first, 423);
  EXPECT_TRUE(client->heartbeat({}));
  EXPECT_EQ(server_.RequestCount("GET", "/api/user/heartbeat/"), 3u);
}

}  // namespace
}  // namespace morva::fake_server::testing
