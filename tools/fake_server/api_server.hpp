// The stateful fake of the Tovan API server, on the fake-server framework.
// One server is shared by several users' SDK instances in a test (and served
// by the morva-dev-server executable).
//
// It keeps users (display name, team with an enabled flag, devices, chain),
// devices (keys, state, provisioning), sessions ("messages": tokens per
// device, rights per user, proxies, two-man-rule accesses), login challenges
// and server sessions, and checks what a real server checks: session and
// CSRF headers, the login signature, chain blocks (position, previous hash,
// canonical hash, signature, key hashes; with its own code, chain_check.hpp),
// rights on sessions.
//
// Dispatch of one request, in order:
// 1. scripted answers of the underlying FakeServer (server().Script, or
//    Queue below), for fault injection;
// 2. public routes (challenge, login, account creation);
// 3. anything else needs a live session ("X-HDR-Session-Id" and
//    "X-CSRFToken"), else 403 "NOT_AUTHENTICATED";
// 4. routes added by tests with HandleAuthenticated (no state lock held);
// 5. the stateful routes, added per topic by the functions of routes.hpp
//    (each runs with the state lock held); anything else is 404.
//
// Adding a topic: write tools/fake_server/<topic>_routes.cpp with a function
// `void Add<Topic>Routes(ApiServer&)` that calls Route(...) for each
// endpoint, declare it in routes.hpp and call it from AddAllRoutes there.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/fake_server.hpp"
#include "fake_server/server_state.hpp"

namespace morva::fake_server {

using AuthenticatedHandler = std::function<Answer(const RecordedRequest&, const SessionInfo&)>;

// One request handed to a stateful route, with the state lock held.
struct Call {
  const RecordedRequest& Request;
  ServerState& State;
  // The caller; empty ids on public routes.
  SessionInfo Who;
  // The body parsed as JSON (an empty object when the request had no body).
  // A body that is not a JSON object is refused with 400 before the handler.
  nlohmann::json Body;
  // Sub-matches of the route pattern (index 0 = whole path).
  std::vector<std::string> Params;
  // The "lookup_proxy_key" and "lookup_group_key" query members ("1").
  bool LookupProxy = false;
  bool LookupGroup = false;

  const std::string& Param(std::size_t i) const { return Params.at(i); }
};

using RouteHandler = std::function<Answer(Call&)>;

enum class Access { Public, Session };

class ApiServer {
 public:
  // Serves on 127.0.0.1:`port` (0: an ephemeral port).
  explicit ApiServer(int port = 0);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::string BaseURL() const { return server_.BaseURL(); }
  FakeServer& server() { return server_; }
  Journal& journal() { return server_.journal(); }

  // ---------------------------------------------------------------- routes

  // Adds a stateful route. `pathPattern` is an RE2 pattern that must match
  // the whole path (the target without its query); routes are consulted in
  // the order added.
  void Route(std::string method, std::string pathPattern, Access access, RouteHandler handler);

  // Adds a route served only with a live session, consulted before the
  // stateful routes and called without the state lock.
  void HandleAuthenticated(std::string method, std::string pathPattern, AuthenticatedHandler handler);

  // Runs `f` with the state lock held (for tests and topic helpers).
  template <class F>
  auto WithState(F&& f) {
    std::lock_guard guard(mu_);
    return f(state_);
  }

  // ---------------------------------------------------------------- seeding

  // Makes a device known with the public half of its signing key only: an
  // active device of `userId` (created with the default team when new),
  // without a chain. Enough for login tests.
  void SeedDevice(const std::string& userId, const std::string& deviceId, const asymkey::PublicKey& signingKey);

  // ---------------------------------------------------------------- hooks

  // The next `count` requests matching get `answer` (before any other check).
  void Queue(std::string method, std::string pathPattern, Answer answer, int count = 1);
  // The next request matching is applied as usual, then its answer is passed
  // through `edit` before it is sent (a server that applied a change and
  // answers with something else).
  void RewriteNext(std::string method, std::string pathPattern, std::function<void(Answer&)> edit);

  // A failed exchange, for the fault-injection loops.
  enum class Fault {
    AnswerLost,   // applied; the head of the answer comes, then the connection closes
    CutShort,     // applied; half the answer's body comes, then the connection closes
    ServerError,  // not applied; 500 "INTERNAL_ERROR"
    // Applied; the connection closes before any byte of the answer. On a
    // reused connection an HTTP client may take it for an idle close and
    // send the request again.
    ClosedUnanswered,
    // Not applied; the connection closes before any byte of the answer (the
    // server is down).
    Unreachable,
  };
  // The `nth` request from now (1: the next one; counted over every route)
  // gets `fault`. A call replaces every fault planned before (0 plans none).
  void FailExchange(std::size_t nth, Fault fault);
  // One more failed exchange, kept alongside the planned ones (a fault of
  // the answer and of the request that follows it).
  void AlsoFailExchange(std::size_t nth, Fault fault);
  // A lasting fault: the `nth` request from now gets `first`, and every
  // later one `rest`, until the next FailExchange. Replaces every fault
  // planned before.
  void FailFrom(std::size_t nth, Fault first, Fault rest);
  // Whether the request the last FailExchange or FailFrom named has come.
  bool FaultReached() const;
  // Every request from the `nth` from now on gets `fault` (0: none), until
  // the next FailExchange: a server that goes away and stays away.
  void FailEveryExchangeFrom(std::size_t nth, Fault fault);
  // The next request matching `method` and `pathPattern` (an RE2 pattern
  // matching the whole path) is applied and gets `answer` in place of the
  // server's: a 500, a 423, a body of the wrong shape after the change was
  // made; none: its answer is lost. With `thenUnreachable`, every later
  // request finds the server unreachable (until the next FailExchange).
  void FailAfterApplying(std::string method, const std::string& pathPattern, std::optional<Answer> answer,
                         bool thenUnreachable = false);
  // Runs `hook` with each request before it is dispatched (no lock held; an
  // empty function removes it): a test changes the server at a precise point
  // of another call. Requests the hook itself causes pass through it too.
  void SetRequestHook(std::function<void(const RecordedRequest&)> hook);
  // Requests dispatched so far (every route; the count FailExchange uses).
  std::size_t Exchanges() const;
  // Ends every open session / the sessions of one user (the next request
  // gets 403 "NOT_AUTHENTICATED").
  void ExpireSessions();
  void ExpireSessionsOf(const std::string& userId);
  // Enables or disables the team of a user (search then reports it).
  void SetUserTeamEnabled(const std::string& userId, bool enabled);
  void SetTeamEnabled(const std::string& teamId, bool enabled);
  // Page sizes of the chain listing, the missing keys and the TMR listing.
  void SetChainPageSize(std::int64_t n);
  void SetMissingKeysPageSize(std::int64_t n);
  void SetTmrPageSize(std::int64_t n);
  // Devices validated from now on start unprovisioned (406
  // "DEVICE_NOT_PROVISIONED_YET") until SetDeviceProvisioned.
  void HoldProvisioning(bool hold);
  void SetDeviceProvisioned(const std::string& deviceId, bool provisioned);
  // The check of sign-up and pushed JWTs (default: any three-part JWT).
  void SetJWTCheck(std::function<bool(const std::string&)> check);
  // A signed three-part JWT carrying a two-man-rule factor, accepted by the
  // TMR endpoints for `lifetimeSeconds`.
  std::string MintFactorJWT(const std::string& factorType, const std::string& factorValue,
                            std::int64_t lifetimeSeconds = 3600) const;

  // ---------------------------------------------------------------- reading

  std::string AppId() const;
  void SetAppId(std::string appId);
  std::size_t ChallengesIssued() const;
  std::size_t LoginsAccepted() const;
  std::size_t OpenSessions() const;
  // Requests received so far whose method and path match (`pathPattern` is
  // an RE2 pattern matching the whole path; method "*" matches any).
  std::size_t RequestCount(const std::string& method, const std::string& pathPattern) const;
  std::optional<UserRecord> User(const std::string& userId) const;
  std::optional<DeviceRecord> Device(const std::string& deviceId) const;
  std::optional<MessageRecord> Message(const std::string& messageId) const;

  // The error answer the server sends: {"error_code", "error_id", "detail"}.
  static Answer Error(int status, const std::string& code, const std::string& detail = "") {
    return ErrorAnswer(status, code, detail);
  }

 private:
  struct StatefulRoute {
    std::string Method;
    std::shared_ptr<const RE2> Pattern;
    Access Kind;
    RouteHandler Handler;
  };
  struct TestRoute {
    std::string Method;
    std::shared_ptr<const RE2> Pattern;
    AuthenticatedHandler Handler;
  };

  Answer dispatch(const RecordedRequest& request);
  Answer runStateful(const StatefulRoute& route, const RecordedRequest& request, const SessionInfo& who);

  Answer dispatchWithFaults(const RecordedRequest& request);

  mutable std::mutex mu_;
  ServerState state_;
  // FailExchange: the request numbers to fail and how.
  std::size_t exchanges_ = 0;
  std::map<std::size_t, Fault> failures_;
  // FailFrom: the requests after this one get lastingFault_ (0: none).
  std::size_t lastingAfter_ = 0;
  Fault lastingFault_ = Fault::Unreachable;
  // The request FailExchange or FailFrom named (0: none).
  std::size_t plannedAt_ = 0;
  std::optional<std::pair<std::size_t, Fault>> failingFrom_;
  struct AppliedFault {
    std::string Method;
    std::shared_ptr<const RE2> Pattern;
    std::optional<Answer> Reply;
    bool ThenUnreachable = false;
  };
  std::optional<AppliedFault> afterApplying_;
  std::shared_ptr<const std::function<void(const RecordedRequest&)>> requestHook_;
  std::vector<StatefulRoute> routes_;
  std::vector<TestRoute> testRoutes_;
  struct Rewrite {
    std::string Method;
    std::shared_ptr<const RE2> Pattern;
    std::function<void(Answer&)> Edit;
  };
  std::vector<Rewrite> rewrites_;

  FakeServer server_;  // last: stops before the state above goes away
};

}  // namespace morva::fake_server
