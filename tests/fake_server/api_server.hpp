// The stateful fake of the Tovan API server, on the fake-server framework.
//
// What it does so far:
// - login without account creation for seeded users and devices:
//   POST /api/user/create_challenge/ hands out "TOVAN-AUTH-" + a lower-case
//   v4 UUID; POST /api/user/login/ checks the user, the device, key_id, the
//   signing-key hash and the RSASSA-PSS signature over one outstanding
//   challenge, which is then used up; the answer opens a session given in the
//   "X-HDR-Session-Id" and "X-HDR-CSRF-Token" headers;
// - every other request must carry a live session ("X-HDR-Session-Id" and
//   "X-CSRFToken"), else 403 "NOT_AUTHENTICATED";
// - authenticated routes: GET /api/user/heartbeat/, and whatever tests or
//   later servers add with HandleAuthenticated; anything else is 404.
//
// Scripted answers of the underlying FakeServer (server().Script) come before
// all of this, for fault injection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "asymkey/asymkey.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::fake_server {

// Who a request was sent by.
struct SessionInfo {
  std::string UserId;
  std::string DeviceId;
};

using AuthenticatedHandler = std::function<Answer(const RecordedRequest&, const SessionInfo&)>;

class ApiServer {
 public:
  ApiServer();
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::string BaseURL() const { return server_.BaseURL(); }
  FakeServer& server() { return server_; }
  Journal& journal() { return server_.journal(); }

  // Makes a device known, with the public half of its signing key.
  void SeedDevice(const std::string& userId, const std::string& deviceId, const asymkey::PublicKey& signingKey);

  // Adds a route served only with a live session (consulted in the order
  // added, before the built-in heartbeat). `pathPattern` is an RE2 pattern
  // that must match the whole path (the target without its query).
  void HandleAuthenticated(std::string method, std::string pathPattern, AuthenticatedHandler handler);

  // Ends every open session (the next request gets 403 "NOT_AUTHENTICATED").
  void ExpireSessions();

  std::size_t ChallengesIssued() const;
  std::size_t LoginsAccepted() const;
  std::size_t OpenSessions() const;

  // The error answer the server sends: {"error_code", "error_id", "detail"}.
  static Answer Error(int status, const std::string& code, const std::string& detail = "");

 private:
  struct Device {
    std::string UserId;
    asymkey::PublicKey SigningKey;
  };
  struct Session {
    std::string CSRFToken;
    SessionInfo Who;
  };
  struct Route {
    std::string Method;
    std::shared_ptr<const RE2> Pattern;  // must match the whole path
    AuthenticatedHandler Handler;
  };

  Answer dispatch(const RecordedRequest& request);
  Answer createChallenge();
  Answer login(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;      // device id -> device
  std::set<std::string> challenges_;           // outstanding challenges
  std::map<std::string, Session> sessions_;    // session id -> session
  std::vector<Route> routes_;
  std::size_t challengesIssued_ = 0;
  std::size_t loginsAccepted_ = 0;

  FakeServer server_;  // last: stops before the state above goes away
};

}  // namespace morva::fake_server
