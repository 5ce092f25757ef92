// Ids a server hands out reach URLs, file headers and the stores: every
// operation that keeps an id the server sent refuses one that is not a
// canonical UUID ("INVALID_UUID") before anything is stored. The server here
// applies the change as usual, then its answer carries "../x" in place of the
// id.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "../sessions/sharing_fixture.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/groups/groups.hpp"

namespace morva::sdk::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kHostile = "../x";
constexpr const char* kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJ0ZWFtIjoiYWNtZSJ9.c2lnbmF0dXJl";

template <class T>
std::string CodeOf(const Result<T>& r) {
  if (r) return "success";
  if (const utils::MorvaError* m = r.error().AsMorva()) return m->Code;
  return r.error().Text();
}

struct Row {
  std::string name;
  std::string method;
  std::string path;
  json::json_pointer member;  // the id in the answer
  // Runs the operation of `me` (who knows `peer`); returns its code.
  std::function<std::string(Actor& me, Actor& peer)> run;
  // Whether anything of the operation reached `me`'s stores.
  std::function<bool(Actor& me)> stored;
};

class ServerIds : public SharingTest {};

TEST_F(ServerIds, AnIdThatIsNotAUuidIsRefusedBeforeAnythingIsStored) {
  const auto noGroupStored = [](Actor& me) { return me.Sdk->store().groups.size() != 0; };
  const auto groupOf = [](Actor& me, Actor& peer) {
    return CodeOf(groups::CreateGroup(*me.Sdk, "team", {me.User.UserId, peer.User.UserId}, {me.User.UserId},
                                      std::nullopt));
  };
  const auto connectorOf = [](Actor& me, Actor&) {
    return CodeOf(connectors::AddConnector(*me.Sdk, "me@example.com", "EM", std::nullopt));
  };
  const auto connectorStored = [](Actor& me) { return me.Sdk->store().connectors.size() != 0; };

  const std::vector<Row> rows = {
      {"session", "POST", "/api/message/", json::json_pointer("/message"),
       [](Actor& me, Actor& peer) {
         return CodeOf(sessions::CreateEncryptionSession(*me.Sdk, {{me.User.UserId, std::nullopt},
                                                                   {peer.User.UserId, std::nullopt}},
                                                         true, ""));
       },
       [](Actor& me) {
         auto cached = me.Sdk->store().encryptionSessionsCache.get(kHostile);
         return me.Db->sessionWrites != 0 || !cached || cached->has_value();
       }},
      {"connector id", "POST", "/api/trustedconnector/add/", json::json_pointer("/connector_data/id"), connectorOf,
       connectorStored},
      {"connector owner", "POST", "/api/trustedconnector/add/", json::json_pointer("/connector_data/tovanuser"),
       connectorOf, connectorStored},
      {"group id", "POST", "/api/group/", json::json_pointer("/group/tovanuser/id"), groupOf, noGroupStored},
      {"group device", "POST", "/api/group/", json::json_pointer("/group/device_id"), groupOf, noGroupStored},
      {"group key message", "POST", "/api/group/", json::json_pointer("/groupdevicekey/message_id"), groupOf,
       noGroupStored},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Actor& me = Add("me" + std::to_string(n));
    Actor& peer = Add("peer" + std::to_string(n++));
    bool rewritten = false;
    server_.RewriteNext(row.method, row.path, [&](fake_server::Answer& answer) {
      json body = json::parse(answer.Body);
      ASSERT_TRUE(body.contains(row.member)) << answer.Body;
      body[row.member] = kHostile;
      answer.Body = body.dump();
      rewritten = true;
    });
    EXPECT_EQ(row.run(me, peer), "INVALID_UUID");
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(row.stored(me));
  }
}

// The same for the ids of a new account: nothing of the account is kept.
TEST_F(ServerIds, AnAccountWhoseIdsAreNotUuidsIsNotKept) {
  for (const char* member : {"/user/id", "/device_id"}) {
    SCOPED_TRACE(member);
    InitializeOptions o = TestOptions(server_.BaseURL());
    o.LogLevel = 7;
    auto state = Initialize(o);
    ASSERT_TRUE(state) << state.error().Text();
    server_.RewriteNext("POST", "/api/user/", [&](fake_server::Answer& answer) {
      json body = json::parse(answer.Body);
      body[json::json_pointer(member)] = kHostile;
      answer.Body = body.dump();
    });
    auto created = accounts::CreateAccount(**state, {.DisplayName = "x", .DeviceName = "laptop", .SignupJWT = kJWT});
    EXPECT_EQ(CodeOf(created), "INVALID_UUID");
    EXPECT_FALSE(accounts::GetCurrentAccountInfo(**state).has_value());
    EXPECT_TRUE((*state)->Close());
  }
}

}  // namespace
}  // namespace morva::sdk::testing
