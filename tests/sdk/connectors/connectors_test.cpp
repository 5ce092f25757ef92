/*
 * Exercises the connector operations of an instance against the fake API server. Much of it goes
 * through GetMorvaIdsFromConnectors, which asks the verify endpoint who owns each type/value pair,
 * caches the answers in the instance's store and saves them through the database. Tests follow
 * each call through three places: the requests the server journals, the in-memory store, and the
 * writes that ConnectorsDb counts and keeps and can be made to fail. Other tests check that
 * answers not matching the question are refused and that only the owner acts on a connector. They
 * also check that secrets stay out of the log, concurrent calls on one instance, and the instance
 * checks each operation makes.
 */
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors_fixture.hpp"
#include "sdk/common/errors.hpp"

namespace morva::sdk::testing {
namespace {

constexpr const char* kVerify = "/api/trustedconnector/verify/";

// Reduces an error to one comparable string: the Morva error code first, then the API error code,
// else the full text.
std::string Code(const Error& e) {
  if (const auto* m = e.AsMorva()) return m->Code;
  if (const auto* a = e.AsAPI()) return a->Code;
  return e.Text();
}
template <class T>
std::string Code(const Result<T>& r) {
  // Empty on success, so a test can compare the code of any result.
  return r ? std::string() : Code(r.error());
}
template <class T>
std::string Details(const Result<T>& r) {
  // Details exist only on Morva errors; every other case yields an empty string.
  const auto* m = r ? nullptr : r.error().AsMorva();
  return m != nullptr ? m->Details : std::string();
}

// Builds a verify answer from comma-joined entries; the input must form valid JSON since
// nlohmann's parse throws otherwise.
nlohmann::json VerifyBody(const std::string& results) {
  return nlohmann::json::parse("{\"results\":[" + results + "]}");
}
// One result entry with empty id and state, owned by `owner`, in the shape the verify endpoint
// answers.
std::string Entry(const std::string& type, const std::string& value, const std::string& owner) {
  return nlohmann::json{{"type", type}, {"value", value}, {"id", ""}, {"state", ""}, {"tovanuser_id", owner}}.dump();
}

TEST_F(ConnectorsTest, ResolutionTellsEntriesApartByIdentity) {
  auto& a = Add("a");
  auto& b = Add("b");
  Validated(a, "EM", "a@example.com");
  const ConnectorTypeValue entry{.Type = "EM", .Value = "a@example.com"};
  const ConnectorTypeValue twin = entry;

  // Cleared so that only the requests of this resolution are inspected below.
  server_.journal().Clear();
  // Two pointers to the same object: resolution tells entries apart by address, not by content.
  const std::vector<const ConnectorTypeValue*> same = {&entry, &entry};
  auto ids = connectors::GetMorvaIdsFromConnectors(*b.Sdk, same);
  ASSERT_TRUE(ids) << ids.error().Text();
  // One id comes back for the two identical pointers.
  EXPECT_EQ(*ids, std::vector<std::string>{a.User.UserId});
  std::vector<std::string> bodies;
  for (const auto& r : server_.journal().All()) {
    if (r.Path == kVerify) bodies.push_back(r.Body);
  }
  ASSERT_EQ(bodies.size(), 1u);
  // The single verify request named the connector once.
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["connectors"].size(), 1u);

  // Two distinct objects with equal content count as two entries.
  const std::vector<const ConnectorTypeValue*> equal = {&entry, &twin};
  ids = connectors::GetMorvaIdsFromConnectors(*b.Sdk, equal);
  ASSERT_TRUE(ids) << ids.error().Text();
  // Each of the two equal entries gets its own id.
  EXPECT_EQ(*ids, (std::vector<std::string>{a.User.UserId, a.User.UserId}));
}

// The store is written once per resolution, however many connectors it
// learned; a failed write is returned and what was learned stays in memory.
TEST_F(ConnectorsTest, ResolutionWritesOnceAndKeepsMemoryOnFailedWrite) {
  auto& a = Add("a");
  auto& b = Add("b");
  std::vector<ConnectorTypeValue> asked;
  // Twelve AP connectors owned by a, none yet known to b.
  for (int i = 0; i < 12; ++i) {
    const std::string value = "c" + std::to_string(i) + "@" + kApp;
    Validated(a, "AP", value);
    asked.push_back({.Type = "AP", .Value = value});
  }
  const std::size_t verifies = Count("POST", kVerify);
  ASSERT_TRUE(connectors::GetMorvaIdsFromConnectors(*b.Sdk, asked));
  // Twelve connectors take exactly two verify requests in one resolution.
  EXPECT_EQ(Count("POST", kVerify), verifies + 2);
  // One database write holds all twelve learned connectors.
  EXPECT_EQ(b.Db->connectorWrites, 1);
  EXPECT_EQ(b.Db->Written().size(), 12u);

  Validated(a, "EM", "late@example.com");
  // From now on ConnectorsDb fails before forwarding and keeps its last written map.
  b.Db->failWrites = true;
  auto ids = connectors::GetMorvaIdsFromConnectors(*b.Sdk, {{.Type = "EM", .Value = "late@example.com"}});
  // The database's error text reaches the caller.
  EXPECT_EQ(ids.error().Text().find("disk full") != std::string::npos, true);
  auto cached = connectors::GetConnectorsFromMorvaId(*b.Sdk, a.User.UserId);
  ASSERT_TRUE(cached);
  // Memory holds the twelve earlier connectors plus the late one learned by the failed call.
  EXPECT_EQ(cached->size(), 13u);
  // The database still holds only the twelve from the first write.
  EXPECT_EQ(b.Db->Written().size(), 12u);
}

TEST_F(ConnectorsTest, UnknownConnectorKeepsEarlierOnesInMemoryOnly) {
  auto& a = Add("a");
  auto& b = Add("b");
  Validated(a, "EM", "known@example.com");
  auto ids = connectors::GetMorvaIdsFromConnectors(
      *b.Sdk, {{.Type = "EM", .Value = "known@example.com"}, {.Type = "EM", .Value = "nobody@example.com"}});
  // One unknown pair fails the whole call, and Details names that pair.
  EXPECT_EQ(Code(ids), "GET_MORVA_IDS_UNKNOWN_CONNECTORS");
  EXPECT_EQ(Details(ids), "type: \"EM\", value: \"nobody@example.com\"");
  auto cached = connectors::GetConnectorsFromMorvaId(*b.Sdk, a.User.UserId);
  ASSERT_TRUE(cached);
  // The known connector learned on the way stays cached.
  EXPECT_EQ(cached->size(), 1u);
  // A failed resolution makes no database write.
  EXPECT_EQ(b.Db->connectorWrites, 0);
}

// A cached connector of the same user keeps its id and state; one cached for
// another user is replaced by the resolved one, with empty id and state.
TEST_F(ConnectorsTest, ResolutionReplacesOnlyAnotherOwner) {
  auto& a = Add("a");
  const auto mine = Validated(a, "EM", "a@example.com");
  const std::string other = "f0000000-0000-4000-8000-000000000009";
  // Caches in a's store the AP connector as owned by another id, with an id and a state.
  ASSERT_TRUE(a.Sdk->store().connectors.set({.MorvaId = other, .Type = "AP", .Value = std::string("x@") + kApp,
                                             .Id = "f0000000-0000-4000-8000-00000000000a", .State = "VO"}));
  Validated(a, "AP", std::string("x@") + kApp);  // the server says it is a's now
  // Validating stored the connector as a's, so the foreign entry is put back for the resolution to
  // meet.
  ASSERT_TRUE(a.Sdk->store().connectors.set({.MorvaId = other, .Type = "AP", .Value = std::string("x@") + kApp,
                                             .Id = "f0000000-0000-4000-8000-00000000000a", .State = "VO"}));

  // The mixed-case e-mail still matches a's cached lower-case one.
  auto ids = connectors::GetMorvaIdsFromConnectors(
      *a.Sdk, {{.Type = "EM", .Value = "A@Example.com"}, {.Type = "AP", .Value = std::string("x@") + kApp}});
  ASSERT_TRUE(ids) << ids.error().Text();
  auto kept = a.Sdk->store().connectors.getByValue("a@example.com", "EM");
  ASSERT_TRUE(kept && *kept);
  // Same owner: the cached connector, id and state included, is left as it was.
  EXPECT_EQ(**kept, mine);
  auto replaced = a.Sdk->store().connectors.getByValue(std::string("x@") + kApp, "AP");
  ASSERT_TRUE(replaced && *replaced);
  // Other owner: replaced by the resolved one, which carries only owner, type and value.
  EXPECT_EQ(**replaced, (common_models::Connector{.MorvaId = a.User.UserId, .Type = "AP",
                                                  .Value = std::string("x@") + kApp}));
}

// Each answer must name exactly the connectors asked; otherwise the call
// fails and nothing of the answer reaches the store.
TEST_F(ConnectorsTest, AnswerNotMatchingTheQuestionIsRefused) {
  auto& b = Add("b");
  const std::string owner = "f0000000-0000-4000-8000-000000000001";
  const std::vector<ConnectorTypeValue> asked = {{.Type = "EM", .Value = "p@x.com"}, {.Type = "EM", .Value = "q@x.com"}};
  struct Row {
    const char* name;
    std::string results;
    std::string code;
  };
  // Rows: fewer entries than asked, more, a different connector, one asked connector twice, a
  // different type, and an owner that is not a UUID, which fails with its own code.
  const Row rows[] = {
      {"short", Entry("EM", "p@x.com", owner), "GET_MORVA_IDS_UNKNOWN_CONNECTORS"},
      {"long", Entry("EM", "p@x.com", owner) + "," + Entry("EM", "q@x.com", owner) + "," + Entry("EM", "r@x.com", owner),
       "GET_MORVA_IDS_UNKNOWN_CONNECTORS"},
      {"other connector", Entry("EM", "p@x.com", owner) + "," + Entry("EM", "r@x.com", owner),
       "GET_MORVA_IDS_UNKNOWN_CONNECTORS"},
      {"one asked twice", Entry("EM", "p@x.com", owner) + "," + Entry("EM", "p@x.com", owner),
       "GET_MORVA_IDS_UNKNOWN_CONNECTORS"},
      {"other type", Entry("EM", "p@x.com", owner) + "," + Entry("AP", "q@x.com", owner),
       "GET_MORVA_IDS_UNKNOWN_CONNECTORS"},
      {"owner not a UUID", Entry("EM", "p@x.com", "../admin") + "," + Entry("EM", "q@x.com", owner), "INVALID_UUID"},
  };
  for (const Row& row : rows) {
    server_.Queue("POST", kVerify, {.Status = 200, .Body = VerifyBody(row.results).dump()});
    auto ids = connectors::GetMorvaIdsFromConnectors(*b.Sdk, asked);
    EXPECT_EQ(Code(ids), row.code) << row.name;
    // Nothing of a refused answer reaches b's store.
    EXPECT_EQ(b.Sdk->store().connectors.size(), 0u) << row.name;
  }
  // Matching ignores the case of an e-mail address and the answer's order.
  server_.Queue("POST", kVerify,
                {.Status = 200, .Body = VerifyBody(Entry("EM", "Q@X.com", owner) + "," + Entry("EM", "p@x.com", owner)).dump()});
  auto ids = connectors::GetMorvaIdsFromConnectors(*b.Sdk, asked);
  ASSERT_TRUE(ids) << ids.error().Text();
  // Two ids, one per asked connector.
  EXPECT_EQ(ids->size(), 2u);
  // The accepted answer is written once.
  EXPECT_EQ(b.Db->connectorWrites, 1);
}

// An answer without connector data fails without touching the store.
TEST_F(ConnectorsTest, AnswerWithoutConnectorDataChangesNothing) {
  auto& a = Add("a");
  const auto c = Validated(a, "EM", "a@example.com");
  const int writes = a.Db->connectorWrites;
  // Status 200 with a body lacking any connector fields.
  const fake_server::Answer empty{.Status = 200, .Body = R"({"status":"ok"})"};
  server_.Queue("POST", "/api/trustedconnector/add/", empty);
  EXPECT_FALSE(connectors::AddConnector(*a.Sdk, "b@example.com", "EM", std::nullopt));
  // Paths given to Queue are patterns, so .* matches any connector id.
  server_.Queue("POST", "/api/trustedconnector/.*/validate/", empty);
  EXPECT_FALSE(connectors::ValidateConnector(*a.Sdk, c.Id, "challenge"));
  server_.Queue("GET", "/api/trustedconnector/.*/remove/", empty);
  EXPECT_FALSE(connectors::RemoveConnector(*a.Sdk, c.Id));
  server_.Queue("GET", "/api/trustedconnector/[^/]+/", empty);
  EXPECT_FALSE(connectors::RetrieveConnector(*a.Sdk, c.Id));
  EXPECT_EQ(a.Sdk->store().connectors.copy(), (connectorsMap{{"EM/a@example.com", c}}));
  EXPECT_EQ(a.Db->connectorWrites, writes);
}

// Validation and removal reach the database like an addition; listing and
// retrieval cache in memory only.
TEST_F(ConnectorsTest, WhatReachesTheDatabase) {
  auto& a = Add("a");
  // The address is in mixed case; the stored key below is lower-case.
  auto added = connectors::AddConnector(*a.Sdk, "Pending@Example.com", "EM", std::nullopt);
  ASSERT_TRUE(added) << added.error().Text();
  // Adding a connector writes to the database.
  EXPECT_EQ(a.Db->connectorWrites, 1);
  // The challenge the fake server issued for this connector.
  const auto challenge = fake_server::ConnectorChallenge(server_, added->Id);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(connectors::ValidateConnector(*a.Sdk, added->Id, *challenge));
  EXPECT_EQ(a.Db->connectorWrites, 2);
  // Validation writes the connector with state "VO".
  EXPECT_EQ(a.Db->Written().at("EM/pending@example.com").State, "VO");

  ASSERT_TRUE(connectors::ListConnectors(*a.Sdk));
  ASSERT_TRUE(connectors::RetrieveConnector(*a.Sdk, added->Id));
  // Listing and retrieval left the write count at two.
  EXPECT_EQ(a.Db->connectorWrites, 2);

  ASSERT_TRUE(connectors::RemoveConnector(*a.Sdk, added->Id));
  EXPECT_EQ(a.Db->connectorWrites, 3);
  // After removal the last write held no connectors.
  EXPECT_TRUE(a.Db->Written().empty());
}

// A user acts only on its own connectors: another user's connector id is
// unknown to it, and a wrong challenge validates nothing.
TEST_F(ConnectorsTest, OnlyTheOwnerActsOnAConnector) {
  auto& a = Add("a");
  auto& b = Add("b");
  auto added = connectors::AddConnector(*a.Sdk, "own@example.com", "EM", std::nullopt);
  ASSERT_TRUE(added) << added.error().Text();
  const auto challenge = fake_server::ConnectorChallenge(server_, added->Id);
  ASSERT_TRUE(challenge);
  // b holds a's connector id and the right challenge, yet every action fails.
  EXPECT_FALSE(connectors::ValidateConnector(*b.Sdk, added->Id, *challenge));
  EXPECT_FALSE(connectors::RemoveConnector(*b.Sdk, added->Id));
  EXPECT_FALSE(connectors::RetrieveConnector(*b.Sdk, added->Id));
  // The owner with a wrong challenge gets INVALID_CHALLENGE.
  EXPECT_EQ(Code(connectors::ValidateConnector(*a.Sdk, added->Id, "CHALLENGE-wrong")), "INVALID_CHALLENGE");
  // None of b's failed calls cached anything.
  EXPECT_EQ(b.Sdk->store().connectors.size(), 0u);
  auto still = connectors::RetrieveConnector(*a.Sdk, added->Id);
  ASSERT_TRUE(still) << still.error().Text();
  // Still "PE": neither b's calls nor the wrong challenge validated it.
  EXPECT_EQ(still->State, "PE");
}

// Neither the challenge nor the pre-validation token reaches the log, even
// at trace level where request bodies are logged.
TEST_F(ConnectorsTest, SecretsStayOutOfTheLog) {
  auto& a = Add("a");
  auto added = connectors::AddConnector(*a.Sdk, "secret@example.com", "EM", std::nullopt);
  ASSERT_TRUE(added);
  const auto challenge = fake_server::ConnectorChallenge(server_, added->Id);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(connectors::ValidateConnector(*a.Sdk, added->Id, *challenge));
  const auto token = fake_server::MintPreValidationToken(server_, "EM", "proved@example.com");
  ASSERT_TRUE(connectors::AddConnector(*a.Sdk, "proved@example.com", "EM", token));

  const std::string log = a.Log->str();
  // Request traffic shows up in the log, so a secret missing from it was left out rather than
  // never logged.
  EXPECT_NE(log.find("trustedconnector"), std::string::npos);  // bodies were logged
  // The challenge and each part of the pre-validation token are looked for.
  for (const std::string& secret : {*challenge, token.Token, token.Nonce, token.DomainValidationKeyId}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Several operations at once on one instance: resolutions, listings and
// reads of the cache share the store (each call under the device lock held
// shared); every call succeeds and the cache ends with what was learned.
TEST_F(ConnectorsTest, ConcurrentOperationsOnOneInstance) {
  auto& a = Add("a");
  auto& b = Add("b");
  std::vector<ConnectorTypeValue> asked;
  // Four connectors of a, one per thread.
  for (int i = 0; i < 4; ++i) {
    asked.push_back({.Type = "EM", .Value = "t" + std::to_string(i) + "@example.com"});
    Validated(a, asked.back().Type, asked.back().Value);
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each thread resolves its own connector, reads a's cached connectors and lists b's own,
        // three rounds each.
        if (!connectors::GetMorvaIdsFromConnectors(*b.Sdk, {asked[static_cast<std::size_t>(t)]})) ++failed;
        if (!connectors::GetConnectorsFromMorvaId(*b.Sdk, a.User.UserId)) ++failed;
        if (!connectors::ListConnectors(*b.Sdk)) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  auto cached = connectors::GetConnectorsFromMorvaId(*b.Sdk, a.User.UserId);
  ASSERT_TRUE(cached);
  // Cache and database both hold exactly the four learned connectors.
  EXPECT_EQ(cached->size(), 4u);
  EXPECT_EQ(b.Db->Written().size(), 4u);
}

TEST_F(ConnectorsTest, EveryOperationChecksTheInstance) {
  auto& a = Add("a");
  // Registered in users_ so that TearDown closes this instance too.
  ConnectorUser& none = users_["none"];
  // No device is seeded for this instance, so it has no account.
  InitializeOptions o = TestOptions(server_.BaseURL());
  auto s = Initialize(o);
  ASSERT_TRUE(s);
  none.Sdk = *s;
  const std::string id = "f0000000-0000-4000-8000-000000000001";
  const auto all = [&](State& st) {
    return std::vector<std::string>{
        Code(connectors::GetMorvaIdsFromConnectors(st, {{.Type = "EM", .Value = "a@x"}})), Code(connectors::GetConnectorsFromMorvaId(st, id)),
        Code(connectors::AddConnector(st, "a@x", "EM", std::nullopt)),   Code(connectors::ValidateConnector(st, id, "c")),
        Code(connectors::RemoveConnector(st, id)),                       Code(connectors::ListConnectors(st)),
        Code(connectors::RetrieveConnector(st, id))};
  };
  // All seven operations fail on the account check.
  EXPECT_EQ(all(*none.Sdk), std::vector<std::string>(7, "REQUIRE_ACCOUNT"));
  ASSERT_TRUE(a.Sdk->Close());
  // After Close every operation reports SDK_CLOSED instead.
  EXPECT_EQ(all(*a.Sdk), std::vector<std::string>(7, "SDK_CLOSED"));
  // Dropped so TearDown does not close the instance a second time.
  a.Sdk.reset();
}

}  // namespace
}  // namespace morva::sdk::testing
