// The stateful fake of the Vesk key-storage server used by the backup
// plugins, on the fake-server framework (its own port, its own state).
//
// Password side (every request checks that "X-MORVA-APPID" equals the body's
// app_id):
//   POST /push/    {app_id, data_b64, secret, user_id} -> {id}; a push for an
//                  existing (app_id, user_id, secret) overwrites its text and
//                  keeps its id.
//   POST /search/  {app_id, secret, user_id} -> {data_b64}; no entry: 404
//                  with the raw body {"model":"StrictUser"}.
// Two-man-rule side (every request carries "X-MORVA-SESSION"; every answer
// carries the session id in effect after it in "X-MORVA-SESSION"):
//   a session belongs to (application, factor) and is opened by the
//   application's back end (OpenSession, or POST /tmr/back/session/ with
//   {auth_factor: {type, value}}), which sends a fresh 8-digit challenge to
//   the factor (kept in the outbox that tests read, Challenges());
//   POST /tmr/front/challenge_validate/ {auth_factor, challenge}: the right
//     code for the session's factor authenticates it under a new id (the old
//     one stops working) -> {new_id}; an empty challenge on a session already
//     authenticated keeps it -> {new_id: same id}; a wrong code is 403
//     "INVALID_CHALLENGE" and the third one closes the session;
//   POST /tmr/front/push/ {data_b64} -> {id}, one entry per (application,
//     factor), overwritten by a later push;
//   POST /tmr/front/search/ -> {data_b64, authenticated}: authenticated is
//     false for a session the back end opened as trusted (no challenge
//     answered), true otherwise;
//   POST /tmr/front/get_factor_token/ {auth_factor_type, auth_factor_value}
//     -> {factor_token} for the session's own factor.
//   Unknown session: 404 "SESSION_NOT_FOUND"; expired: 403 "SESSION_EXPIRED";
//   not authenticated yet: 403 "SESSION_NOT_AUTHENTICATED"; another factor:
//   403 "AUTH_FACTOR_MISMATCH".
// Fault injection: Queue (scripted answers before any check).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fake_server/fake_server.hpp"

namespace morva::fake_server {

struct SentChallenge {
  std::string AppId;
  std::string FactorType;
  std::string FactorValue;
  std::string Code;
};

class VeskServer {
 public:
  explicit VeskServer(int port = 0);
  ~VeskServer();
  VeskServer(const VeskServer&) = delete;
  VeskServer& operator=(const VeskServer&) = delete;

  std::string BaseURL() const { return server_.BaseURL(); }
  FakeServer& server() { return server_; }
  Journal& journal() { return server_.journal(); }

  // The next `count` requests matching get `answer` (before any check).
  void Queue(std::string method, std::string pathPattern, Answer answer, int count = 1);
  // The request `skip` requests from now (0: the next one), whatever its
  // path, gets `answer` and changes nothing: for fault-injection loops over
  // the requests of one operation.
  void FailAfter(int skip, Answer answer);

  // Opens a two-man-rule session for the factor and returns its id; unless
  // `trusted`, a challenge is sent to the factor first.
  std::string OpenSession(const std::string& appId, const std::string& factorType, const std::string& factorValue,
                          bool trusted = false);
  // Every challenge sent so far, in order; the last one sent to a factor value.
  std::vector<SentChallenge> Challenges() const;
  std::string LastChallenge(const std::string& factorValue) const;
  // Every factor token handed out so far.
  std::vector<std::string> FactorTokens() const;
  // Ends every session: later requests in them get 403 "SESSION_EXPIRED".
  void ExpireSessions();
  // Called with every challenge sent (the development server shows them, as
  // the factor's mailbox would); runs with the server's lock held.
  void OnChallenge(std::function<void(const SentChallenge&)> observer);
  // Replaces the stored text of every entry (password and two-man-rule).
  void OverwriteStoredTexts(const std::string& dataB64);

 private:
  struct Session {
    std::string AppId;
    std::string FactorType;
    std::string FactorValue;
    std::string Challenge;  // empty once answered
    int Failures = 0;
    bool Authenticated = false;
    bool Trusted = false;
    bool Expired = false;
  };
  struct Entry {
    std::string Id;
    std::string DataB64;
  };

  Answer handle(const RecordedRequest& request);
  Answer passwordPush(const RecordedRequest& request);
  Answer passwordSearch(const RecordedRequest& request);
  Answer tmr(const RecordedRequest& request);
  std::string sendChallenge(Session& s);

  mutable std::mutex mu_;
  // (app id, user id, secret) -> entry
  std::map<std::tuple<std::string, std::string, std::string>, Entry> passwordEntries_;
  // (app id, factor type, factor value) -> entry
  std::map<std::tuple<std::string, std::string, std::string>, Entry> tmrEntries_;
  std::map<std::string, Session> sessions_;
  std::vector<SentChallenge> outbox_;
  std::vector<std::string> factorTokens_;
  std::function<void(const SentChallenge&)> observer_;
  int failIn_ = -1;
  Answer failAnswer_;
  FakeServer server_;
};

}  // namespace morva::fake_server
