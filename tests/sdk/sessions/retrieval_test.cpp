// Creating sessions and retrieving them between instances on the fake
// server: directly, from each carrier, many at once, and through the cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sdk/sessions/sessions.hpp"
#include "sessions_fixture.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

// Creates sessions on instance a_ and retrieves them on b_ and c_ against the fake server server_,
// whose journal records each request and whose records hold one token per recipient device.
// Retrieval goes by id, from a sealed message, bytes or a file, or for many ids at once, and the
// first bool of each retrieval turns the cache on. The tests check which requests reach the
// server, how many cache-store writes a call makes, the flow and FromCache kept in the retrieval
// details, error codes and the ids they name. They also check that concurrent retrievals of one id
// ask the server once.
TEST_F(SessionsTest, CreateForTwoUsersAndOpenOnTheOtherInstanceFromEveryCarrier) {
  // The first bool is false here; with true, as in a later test, the creator caches its own key.
  auto created = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&a_, &b_}), false, "meta");
  ASSERT_TRUE(created) << created.error().Text();
  const auto& session = *created;
  // A freshly created session carries default retrieval details.
  EXPECT_EQ(session->RetrievalDetails(), EncryptionSessionRetrievalDetails{});
  EXPECT_EQ(count("POST", kCreatePath), 1u);
  // One key per device of each recipient.
  auto record = server_.Message(session->Id());
  ASSERT_TRUE(record);
  // A and B have one device each, so the server holds two tokens.
  EXPECT_EQ(record->Tokens.size(), 2u);

  const std::string message = *session->EncryptMessage("hello B");
  const Bytes file = *session->EncryptFile(Bytes{1, 2, 3}, "f.bin");
  TempDir dir;
  const std::string clearPath = dir.path() + "/doc.txt";
  std::ofstream(clearPath) << "on disk";
  // The same session seals a message, in-memory bytes and a file on disk, one for each retrieval
  // carrier below.
  const std::string filePath = *session->EncryptFileFromPath(clearPath);

  // With the cache off, B fetches from the server, and the details record the direct flow and no
  // cache hit.
  auto direct = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, session->Id(), false, false, false);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ((*direct)->RetrievalDetails().Flow, EncryptionSessionRetrievalDirect);
  EXPECT_FALSE((*direct)->RetrievalDetails().FromCache);
  EXPECT_EQ(*(*direct)->DecryptMessage(message), "hello B");

  // The message, the bytes and the file each carry the session id, from which B retrieves the key
  // again.
  auto fromMessage = sdk::sessions::RetrieveEncryptionSessionFromMessage(*b_.Instance, message, false, false, false);
  ASSERT_TRUE(fromMessage) << fromMessage.error().Text();
  EXPECT_EQ(*(*fromMessage)->DecryptMessage(message), "hello B");
  auto fromBytes = sdk::sessions::RetrieveEncryptionSessionFromBytes(*b_.Instance, file, false, false, false);
  ASSERT_TRUE(fromBytes) << fromBytes.error().Text();
  EXPECT_EQ((*fromBytes)->DecryptFile(file)->FileContent, (Bytes{1, 2, 3}));
  auto fromFile = sdk::sessions::RetrieveEncryptionSessionFromFile(*b_.Instance, filePath, false, false, false);
  ASSERT_TRUE(fromFile) << fromFile.error().Text();
  // The clear file is removed, so the decryption must write it afresh.
  std::filesystem::remove(clearPath);
  auto opened = (*fromFile)->DecryptFileFromPath(filePath);
  ASSERT_TRUE(opened) << opened.error().Text();

  // C is no recipient: the server refuses, nothing is cached.
  auto refused = sdk::sessions::RetrieveEncryptionSession(*c_.Instance, session->Id(), true, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused), "NO_TOKEN_FOR_YOU") << refused.error().Text();
  // The lookup itself succeeds and holds no value.
  EXPECT_FALSE(*c_.Instance->store().encryptionSessionsCache.get(session->Id()));
}

// The creator shares its stored contacts instead of copying them: a contact
// a refresh replaced must reach the next creation, and a snapshot already
// handed out must keep what it held.
TEST_F(SessionsTest, CreationWrapsForTheContactAsTheLastRefreshLeftIt) {
  // Lists the key hash of each token the server stored for a session, in the server's order, and
  // is empty when the server has no record.
  auto keyHashes = [this](const std::string& sessionId) {
    std::vector<std::string> out;
    const auto record = server_.Message(sessionId);
    if (record) {
      for (const auto& t : record->Tokens) out.push_back(t.KeyHash);
    }
    return out;
  };
  auto first = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(first) << first.error().Text();
  const std::string oldHash = b_.User.EncryptionKey.Public().GetHash();
  EXPECT_EQ(keyHashes((*first)->Id()), std::vector<std::string>{oldHash});
  // snapshot hands out a shared pointer to a const contact, and that contact must stay unchanged
  // below.
  const std::shared_ptr<const contact> held = a_.Instance->store().contacts.snapshot(b_.User.UserId);
  ASSERT_TRUE(held);

  // B renews its keys and adds a device: its chain changes on the server.
  auto enc = asymkey::Generate(1024);
  auto sign = asymkey::Generate(1024);
  ASSERT_TRUE(enc && sign);
  // Both changes happen only on the fake server; A's stored contact still shows the old key until
  // a creation refreshes it.
  ASSERT_TRUE(fake_server::RenewSeededDevice(server_, b_.User, *enc, *sign));
  auto second = fake_server::AddSeededDevice(server_, b_.User);
  ASSERT_TRUE(second) << second.error().Text();

  auto renewed = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // The tokens follow B's new chain: first the renewed key of the original device, then the added
  // device's key.
  const std::vector<std::string> now = {enc->Public().GetHash(), second->EncryptionKey.Public().GetHash()};
  EXPECT_EQ(keyHashes((*renewed)->Id()), now);
  // The renewed device opens it with its new key.
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*b_.Instance, b_.User.CurrentDevice()));
  auto opened = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, (*renewed)->Id(), false, false, false);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The renewed device unwraps the same symmetric key the creator holds.
  EXPECT_EQ(*(*opened)->Key(), *(*renewed)->Key());

  // The snapshot taken before is unchanged; the store holds the new contact.
  ASSERT_EQ(held->Devices.size(), 1u);
  EXPECT_EQ(held->Devices[0].EncryptionKey.GetHash(), oldHash);
  EXPECT_EQ(a_.Instance->store().contacts.snapshot(b_.User.UserId)->Devices.size(), 2u);

  // Unchanged since: the same keys again, from the stored contact.
  auto again = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(again) << again.error().Text();
  // With nothing changed on the server, the stored contact gives the same two hashes.
  EXPECT_EQ(keyHashes((*again)->Id()), now);
}

TEST_F(SessionsTest, CreationErrors) {
  // B appears twice in one recipient list.
  auto notUnique = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_, &b_}), false, "");
  EXPECT_EQ(CodeOf(notUnique), "NOT_UNIQUE");
  // A recipient id that is not a UUID; nullopt means no explicit rights.
  auto notUUID = sdk::sessions::CreateEncryptionSession(*a_.Instance, {{"bob", std::nullopt}}, false, "");
  EXPECT_EQ(CodeOf(notUUID), "INVALID_UUID_SLICE");
  // A well-formed UUID that belongs to no user.
  auto unknown = sdk::sessions::CreateEncryptionSession(*a_.Instance, {{"0f0f0f0f-0000-4000-8000-000000000000", std::nullopt}}, false, "");
  EXPECT_EQ(CodeOf(unknown), "UNKNOWN_USER_ID");
  // All three failures happen before any create request is sent.
  EXPECT_EQ(count("POST", kCreatePath), 0u);
  // Rights travel to the server; the recipient without rights gets the defaults.
  auto created = sdk::sessions::CreateEncryptionSession(*a_.Instance,
      {{b_.User.UserId, RecipientRights{.Read = true, .Forward = false, .Revoke = false}}, {c_.User.UserId, std::nullopt}},
      false, "");
  ASSERT_TRUE(created) << created.error().Text();
  auto record = server_.Message((*created)->Id());
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->UserRights.contains(b_.User.UserId));
  // The server received B's rights with Forward off.
  EXPECT_FALSE(record->UserRights.at(b_.User.UserId).Forward);
}

TEST_F(SessionsTest, CachedRetrievalSendsNoRequestAndRecordsItsFlow) {
  // true caches the key for the creator.
  auto created = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&a_, &b_}), true, "");
  ASSERT_TRUE(created) << created.error().Text();
  const std::string id = (*created)->Id();
  // The creator cached its own key (flow 0).
  server_.journal().Clear();
  auto own = sdk::sessions::RetrieveEncryptionSession(*a_.Instance, id, true, false, false);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_TRUE((*own)->RetrievalDetails().FromCache);
  // The creator's cached entry records the created flow.
  EXPECT_EQ((*own)->RetrievalDetails().Flow, EncryptionSessionRetrievalCreated);
  EXPECT_EQ(server_.journal().Size(), 0u);

  auto first = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, id, true, false, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE((*first)->RetrievalDetails().FromCache);
  // B's first retrieval went to the server and filled B's cache.
  const std::size_t after = sessionRequests();
  auto second = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, id, true, false, false);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(sessionRequests(), after);
  EXPECT_TRUE((*second)->RetrievalDetails().FromCache);
  // The cached entry keeps the flow of the fetch that filled it.
  EXPECT_EQ((*second)->RetrievalDetails().Flow, EncryptionSessionRetrievalDirect);
  EXPECT_TRUE(*(*second)->Key() == *(*created)->Key());
  // Without useCache the server is asked again.
  auto uncached = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, id, false, false, false);
  ASSERT_TRUE(uncached);
  EXPECT_FALSE((*uncached)->RetrievalDetails().FromCache);
  EXPECT_EQ(sessionRequests(), after + 1);
}

TEST_F(SessionsTest, ExpiredCacheEntryIsFetchedAgain) {
  // The old instance is released before a replacement whose cache entries expire after 150 ms,
  // which this test relies on.
  b_.Instance = nullptr;
  b_.Instance = instanceFor(b_.User, std::chrono::milliseconds(150));
  auto created = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(sdk::sessions::RetrieveEncryptionSession(*b_.Instance, (*created)->Id(), true, false, false));
  const std::size_t after = sessionRequests();
  ASSERT_TRUE(sdk::sessions::RetrieveEncryptionSession(*b_.Instance, (*created)->Id(), true, false, false));
  EXPECT_EQ(sessionRequests(), after);
  // 200 ms outlasts the 150 ms lifetime, so the next retrieval fetches again and is not from the
  // cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto again = sdk::sessions::RetrieveEncryptionSession(*b_.Instance, (*created)->Id(), true, false, false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->RetrievalDetails().FromCache);
  EXPECT_EQ(sessionRequests(), after + 1);
}

TEST_F(SessionsTest, RetrievalRefusesBadIdsBeforeAnyRequest) {
  // A malformed id fails before any request is sent.
  EXPECT_EQ(CodeOf(sdk::sessions::RetrieveEncryptionSession(*b_.Instance, "../x", true, false, false)),
            "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  auto many = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {"5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f", "x"}, true,
                                                              false, false);
  EXPECT_EQ(CodeOf(many), "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID");
  // In a list, the error details name the bad id.
  EXPECT_EQ(many.error().AsMorva()->Details, "x");
  EXPECT_FALSE(sdk::sessions::RetrieveEncryptionSessionFromMessage(*b_.Instance, "not json", true, false, false));
  // None of the three calls reached the server.
  EXPECT_EQ(sessionRequests(), 0u);
}

TEST_F(SessionsTest, ManyAtOnceInOrderMixingCacheAndServer) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
    ASSERT_TRUE(s) << s.error().Text();
    ids.push_back((*s)->Id());
  }
  // ids[1] is cached before the multiple retrieval; ids[0] and ids[2] are not.
  ASSERT_TRUE(sdk::sessions::RetrieveEncryptionSession(*b_.Instance, ids[1], true, false, false));
  server_.journal().Clear();
  // A repeated id is locked and fetched once and fills both its slots.
  const std::vector<std::string> asked = {ids[2], ids[1], ids[0], ids[2]};
  const std::uint64_t writesBefore = b_.Instance->encryptionSessionsWrites();
  auto got = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, asked, true, false, false);
  ASSERT_TRUE(got) << got.error().Text();
  // Two sessions fetched and cached, one write of the cache store.
  EXPECT_EQ(b_.Instance->encryptionSessionsWrites(), writesBefore + 1);
  ASSERT_EQ(got->size(), 4u);
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ((*got)[i]->Id(), asked[i]);
  // Slot 1 comes from the cache and slot 0 from the server.
  EXPECT_TRUE((*got)[1]->RetrievalDetails().FromCache);
  EXPECT_FALSE((*got)[0]->RetrievalDetails().FromCache);
  // Both slots of the repeated id share one session object.
  EXPECT_EQ((*got)[0], (*got)[3]);
  EXPECT_EQ(count("POST", kRetrieveManyPath), 1u);
  const auto sent = nlohmann::json::parse(server_.journal().All().back().Body);
  // The request lists only the uncached ids, each once, in the order first asked: ids[2], then
  // ids[0].
  EXPECT_EQ(sent["messages_ids"], nlohmann::json({ids[2], ids[0]}));

  // Everything cached now: no request at all; an empty list neither.
  server_.journal().Clear();
  ASSERT_TRUE(sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, ids, true, false, false));
  // An empty list returns an empty result.
  auto none = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {}, true, false, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server_.journal().Size(), 0u);

  // Without the cache a repeated id is sent as given.
  auto plain = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {ids[0], ids[0]}, false, false, false);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)[0]->Id(), ids[0]);
  EXPECT_EQ((*plain)[1]->Id(), ids[0]);
}

// The answer of the multiple retrieval for B, built from the server's records.
nlohmann::json EntryFor(const fake_server::ApiServer& server, const std::string& id, const std::string& deviceId) {
  // Returns JSON null when the server has no record or no token for the device; otherwise returns
  // an entry in the shape the multiple retrieval answers with.
  auto record = server.Message(id);
  const fake_server::TokenRecord* t = record ? record->TokenFor(deviceId) : nullptr;
  if (t == nullptr) return nullptr;
  return {{"token", {{"key_id", t->DeviceId}, {"token", t->Token}, {"created_for_key_hash", t->KeyHash}}}};
}

TEST_F(SessionsTest, ManyAtOnceKeepsOnlyTheIdsAskedAndNamesAMissingOne) {
  auto asked = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  auto other = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(asked && other);
  const std::string askedId = (*asked)->Id();
  const std::string otherId = (*other)->Id();
  // The queued answer also carries an entry for an id that was not asked.
  nlohmann::json results = {{askedId, EntryFor(server_, askedId, b_.User.DeviceId)},
                            {otherId, EntryFor(server_, otherId, b_.User.DeviceId)}};
  // Queue makes the next POST to that path get this answer.
  server_.Queue("POST", kRetrieveManyPath, fake_server::JsonAnswer(200, {{"results", results}}));
  auto got = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {askedId}, true, false, false);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->Id(), askedId);
  // The extra entry was neither opened nor cached.
  auto cachedOther = b_.Instance->store().encryptionSessionsCache.get(otherId);
  ASSERT_TRUE(cachedOther);
  EXPECT_FALSE(cachedOther->has_value());

  // An answer without one of the ids names it.
  server_.Queue("POST", kRetrieveManyPath,
                fake_server::JsonAnswer(200, {{"results", {{askedId, EntryFor(server_, askedId, b_.User.DeviceId)}}}}));
  // The cache is off, so askedId, cached above, is not served from it, and both ids must come from
  // the answer.
  auto missing = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {askedId, otherId}, false, false, false);
  EXPECT_EQ(CodeOf(missing), "SESSION_NOT_RETRIEVED_UNEXPECTEDLY");
  // The details name the id missing from the answer.
  EXPECT_EQ(missing.error().AsMorva()->Details, otherId);
}

// An entry that cannot be opened ends the call; the sessions cached before
// it stay cached and reach the store in the one write of the call.
TEST_F(SessionsTest, ManyAtOnceFailingPartWayWritesWhatItCached) {
  auto one = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  auto two = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(one && two);
  // Entries are opened in id order: the good one first.
  std::string good = (*one)->Id(), bad = (*two)->Id();
  // Putting good before bad by string comparison makes the good entry the first one opened.
  if (bad < good) std::swap(good, bad);
  // An empty object holds no token for B and is refused as an unexpected count.
  nlohmann::json results = {{good, EntryFor(server_, good, b_.User.DeviceId)}, {bad, nlohmann::json::object()}};
  server_.Queue("POST", kRetrieveManyPath, fake_server::JsonAnswer(200, {{"results", results}}));
  const std::uint64_t writesBefore = b_.Instance->encryptionSessionsWrites();
  auto got = sdk::sessions::RetrieveMultipleEncryptionSessions(*b_.Instance, {good, bad}, true, false, false);
  EXPECT_EQ(CodeOf(got), "SESSION_RETRIEVE_UNEXPECTED_NUM_ENC_MK");
  // The failing call still makes its one store write.
  EXPECT_EQ(b_.Instance->encryptionSessionsWrites(), writesBefore + 1);
  auto cached = b_.Instance->store().encryptionSessionsCache.get(good);
  ASSERT_TRUE(cached);
  // The good session, opened before the failure, stays cached.
  EXPECT_TRUE(cached->has_value());
}

TEST_F(SessionsTest, ConcurrentRetrievalsOfOneIdAskTheServerOnce) {
  auto created = sdk::sessions::CreateEncryptionSession(*a_.Instance, to({&b_}), false, "");
  ASSERT_TRUE(created);
  server_.journal().Clear();
  std::vector<std::thread> threads;
  // Incremented from several threads, hence atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (sdk::sessions::RetrieveEncryptionSession(*b_.Instance, (*created)->Id(), true, false, false)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six concurrent retrievals of one id with the cache on send a single GET; the other five are
  // served without a request.
  EXPECT_EQ(count("GET", kRetrievePath), 1u);
}

}  // namespace
}  // namespace morva::sdk::testing
