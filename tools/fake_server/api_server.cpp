/*
 * Sets up the stateful fake API server and sends every request of the underlying FakeServer
 * through dispatchWithFaults. That method runs the request hook, numbers the request and checks
 * the planned faults under mu_, then calls dispatch. dispatch matches public routes, checks the
 * session and CSRF headers, runs test routes without the lock and stateful routes with it held.
 * Afterwards it applies a pending rewrite and any fault that lets the request through. The setters
 * and readers all lock mu_ and return copies of records rather than references into the state.
 */
#include "fake_server/api_server.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "fake_server/chain_check.hpp"
#include "fake_server/jwt.hpp"
#include "fake_server/routes.hpp"
#include "utils/encoding.hpp"

namespace morva::fake_server {

ApiServer::ApiServer(int port) : server_(port) {
  state_.AppId = NewUUID();
  state_.DefaultTeamId = NewUUID();
  // The default team starts enabled; users seeded or created without a team of their own share it.
  state_.Teams[state_.DefaultTeamId] = TeamRecord{state_.DefaultTeamId, true};
  state_.JWTCheck = LooksLikeJWT;
  auto secret = utils::GenerateRandomBytes(32);
  // When random generation yields nothing, a fixed 32-byte secret is used so that MintFactorJWT
  // still works.
  state_.FactorSecret = secret ? std::move(*secret) : Bytes(32, 7);
  AddAllRoutes(*this);
  // The catch-all pattern matches any method and path, so every request the FakeServer does not
  // answer from its script reaches dispatchWithFaults.
  server_.Handle("*", ".*", [this](const RecordedRequest& request) { return dispatchWithFaults(request); });
}

ApiServer::~ApiServer() = default;

void ApiServer::Route(std::string method, std::string pathPattern, Access access, RouteHandler handler) {
  std::lock_guard guard(mu_);
  routes_.push_back(
      StatefulRoute{std::move(method), std::make_shared<const RE2>(pathPattern), access, std::move(handler)});
}

void ApiServer::HandleAuthenticated(std::string method, std::string pathPattern, AuthenticatedHandler handler) {
  std::lock_guard guard(mu_);
  testRoutes_.push_back(TestRoute{std::move(method), std::make_shared<const RE2>(pathPattern), std::move(handler)});
}

void ApiServer::SeedDevice(const std::string& userId, const std::string& deviceId,
                           const asymkey::PublicKey& signingKey) {
  std::lock_guard guard(mu_);
  UserRecord& user = state_.Users[userId];
  // An empty Id marks a user that did not exist before; an existing user keeps its team and
  // creation time.
  if (user.Id.empty()) {
    user.Id = userId;
    user.TeamId = state_.DefaultTeamId;
    user.Created = NowText();
  }
  DeviceRecord& device = state_.Devices[deviceId];
  // The device id is added only for a new device, so seeding the same device twice leaves one
  // entry in DeviceIds while its key and timestamps are refreshed.
  if (device.Id.empty()) user.DeviceIds.push_back(deviceId);
  device.Id = deviceId;
  device.UserId = userId;
  device.SigningKey = signingKey.ToB64();
  device.SigningKeyHash = PublicKeyHash(device.SigningKey);
  device.State = kDeviceActive;
  device.Provisioned = true;
  device.Created = device.Updated = NowText();
}

// ------------------------------------------------------------------ hooks

void ApiServer::Queue(std::string method, std::string pathPattern, Answer answer, int count) {
  // Takes no lock: the script belongs to the FakeServer, which consults it before the catch-all
  // handler.
  server_.Script(std::move(method), std::move(pathPattern), ScriptedAnswer{.Reply = std::move(answer), .Count = count});
}

void ApiServer::RewriteNext(std::string method, std::string pathPattern, std::function<void(Answer&)> edit) {
  std::lock_guard guard(mu_);
  rewrites_.push_back(Rewrite{std::move(method), std::make_shared<const RE2>(pathPattern), std::move(edit)});
}

void ApiServer::FailExchange(std::size_t nth, Fault fault) {
  std::lock_guard guard(mu_);
  failures_.clear();
  lastingAfter_ = 0;
  failingFrom_.reset();
  afterApplying_.reset();
  // Numbers are absolute. With exchanges_ = 10 and nth = 3, request 13 fails. With nth = 0 nothing
  // is planned and FaultReached stays false.
  plannedAt_ = nth > 0 ? exchanges_ + nth : 0;
  if (nth > 0) failures_[plannedAt_] = fault;
}

void ApiServer::FailFrom(std::size_t nth, Fault first, Fault rest) {
  // FailExchange clears the earlier plans and sets plannedAt_ first. With exchanges_ = 10 and nth
  // = 2, request 12 gets `first` and 13 onwards get `rest`.
  FailExchange(nth, first);
  std::lock_guard guard(mu_);
  if (nth > 0) {
    lastingAfter_ = plannedAt_;
    lastingFault_ = rest;
  }
}

bool ApiServer::FaultReached() const {
  std::lock_guard guard(mu_);
  // True once the counter has reached the planned request, whether or not that request actually
  // failed.
  return plannedAt_ > 0 && exchanges_ >= plannedAt_;
}

void ApiServer::FailEveryExchangeFrom(std::size_t nth, Fault fault) {
  std::lock_guard guard(mu_);
  // Only the open-ended fault is replaced; one-shot failures planned by FailExchange or
  // AlsoFailExchange stay.
  failingFrom_.reset();
  // The comparison in dispatchWithFaults is >=, so the nth request itself fails too.
  if (nth > 0) failingFrom_.emplace(exchanges_ + nth, fault);
}

void ApiServer::AlsoFailExchange(std::size_t nth, Fault fault) {
  std::lock_guard guard(mu_);
  // Adds to the map without clearing it; a second fault for the same request number overwrites the
  // first.
  if (nth > 0) failures_[exchanges_ + nth] = fault;
}

void ApiServer::FailAfterApplying(std::string method, const std::string& pathPattern, std::optional<Answer> answer,
                                  bool thenUnreachable) {
  std::lock_guard guard(mu_);
  // Only one such fault is pending at a time; a new call replaces the previous one.
  afterApplying_ = AppliedFault{.Method = std::move(method),
                                .Pattern = std::make_shared<const RE2>(pathPattern),
                                .Reply = std::move(answer),
                                .ThenUnreachable = thenUnreachable};
}

void ApiServer::SetRequestHook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard guard(mu_);
  // Held through a shared_ptr, so dispatch can copy it under the lock and call it unlocked;
  // replacing the hook meanwhile does not destroy a running one.
  requestHook_ = hook ? std::make_shared<const std::function<void(const RecordedRequest&)>>(std::move(hook)) : nullptr;
}

std::size_t ApiServer::Exchanges() const {
  std::lock_guard guard(mu_);
  return exchanges_;
}

Answer ApiServer::dispatchWithFaults(const RecordedRequest& request) {
  std::shared_ptr<const std::function<void(const RecordedRequest&)>> hook;
  {
    std::lock_guard guard(mu_);
    hook = requestHook_;
  }
  // Runs before the request is counted, so requests the hook sends itself get lower exchange
  // numbers than the one that triggered it.
  if (hook) (*hook)(request);
  bool fail = false;
  Fault fault = Fault::ServerError;
  std::optional<AppliedFault> applied;
  {
    std::lock_guard guard(mu_);
    // Every request is counted once, from 1, including those answered by an injected fault.
    auto planned = failures_.find(++exchanges_);
    if (planned != failures_.end()) {
      fail = true;
      fault = planned->second;
      // Planned failures are one-shot and take precedence over lasting faults.
      failures_.erase(planned);
    } else if (lastingAfter_ > 0 && exchanges_ > lastingAfter_) {
      fail = true;
      fault = lastingFault_;
    } else if (failingFrom_ && exchanges_ >= failingFrom_->first) {
      fail = true;
      fault = failingFrom_->second;
    } else if (afterApplying_ && afterApplying_->Method == request.Method &&
               RE2::FullMatch(request.Path, *afterApplying_->Pattern)) {
      applied = std::move(afterApplying_);
      afterApplying_.reset();
      // From the next request on, every exchange gets Unreachable.
      if (applied->ThenUnreachable) failingFrom_.emplace(exchanges_ + 1, Fault::Unreachable);
    }
  }
  // Both return before dispatch, so the request changes no state.
  if (fail && fault == Fault::ServerError) return ErrorAnswer(500, "INTERNAL_ERROR", "injected");
  if (fail && fault == Fault::Unreachable) return Answer{.CloseUnanswered = true};
  Answer answer = dispatch(request);
  if (applied) {
    if (applied->Reply) return std::move(*applied->Reply);
    // Without a replacement answer, the head is sent and the body is dropped, and the rewrites are
    // skipped.
    answer.CutAfter = 0;
    return answer;
  }
  std::function<void(Answer&)> edit;
  {
    std::lock_guard guard(mu_);
    // Only the first matching rewrite is used and removed; its edit is moved out and run after the
    // lock is released.
    auto it = std::find_if(rewrites_.begin(), rewrites_.end(), [&](const Rewrite& r) {
      return (r.Method == "*" || r.Method == request.Method) && RE2::FullMatch(request.Path, *r.Pattern);
    });
    if (it != rewrites_.end()) {
      edit = std::move(it->Edit);
      rewrites_.erase(it);
    }
  }
  // The edit runs before the fault is applied, so CutShort halves the edited body.
  if (edit) edit(answer);
  if (!fail) return answer;
  if (fault == Fault::AnswerLost) {
    answer.CutAfter = 0;
  } else if (fault == Fault::CutShort) {
    // For example, an 11-byte body is cut after 5 bytes.
    answer.CutAfter = answer.Body.size() / 2;
  } else {
    answer.CloseUnanswered = true;
  }
  return answer;
}

void ApiServer::ExpireSessions() {
  std::lock_guard guard(mu_);
  state_.Sessions.clear();
}

void ApiServer::ExpireSessionsOf(const std::string& userId) {
  std::lock_guard guard(mu_);
  // Removes every session whose caller is this user, on any device.
  std::erase_if(state_.Sessions, [&](const auto& s) { return s.second.Who.UserId == userId; });
}

void ApiServer::SetUserTeamEnabled(const std::string& userId, bool enabled) {
  std::lock_guard guard(mu_);
  UserRecord* user = state_.FindUser(userId);
  // An unknown user is ignored.
  if (user == nullptr) return;
  // A user of the shared default team gets a team of its own first, so that
  // the toggle touches this user only.
  if (user->TeamId == state_.DefaultTeamId) {
    user->TeamId = NewUUID();
    state_.Teams[user->TeamId] = TeamRecord{user->TeamId, true};
  }
  state_.Teams[user->TeamId].Enabled = enabled;
}

void ApiServer::SetTeamEnabled(const std::string& teamId, bool enabled) {
  std::lock_guard guard(mu_);
  // Creates the team when it is unknown, and otherwise overwrites its record.
  state_.Teams[teamId] = TeamRecord{teamId, enabled};
}

void ApiServer::SetChainPageSize(std::int64_t n) {
  std::lock_guard guard(mu_);
  // Zero or negative sizes become 1, so paging always advances.
  state_.ChainPageSize = n > 0 ? n : 1;
}

void ApiServer::SetMissingKeysPageSize(std::int64_t n) {
  std::lock_guard guard(mu_);
  state_.MissingKeysPageSize = n > 0 ? n : 1;
}

void ApiServer::SetTmrPageSize(std::int64_t n) {
  std::lock_guard guard(mu_);
  state_.TmrPageSize = n > 0 ? n : 1;
}

void ApiServer::HoldProvisioning(bool hold) {
  std::lock_guard guard(mu_);
  state_.HoldProvisioning = hold;
}

void ApiServer::SetDeviceProvisioned(const std::string& deviceId, bool provisioned) {
  std::lock_guard guard(mu_);
  // An unknown device is ignored.
  if (DeviceRecord* d = state_.FindDevice(deviceId)) d->Provisioned = provisioned;
}

void ApiServer::SetJWTCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard guard(mu_);
  state_.JWTCheck = std::move(check);
}

std::string ApiServer::MintFactorJWT(const std::string& factorType, const std::string& factorValue,
                                     std::int64_t lifetimeSeconds) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard guard(mu_);
  return MintJWT(state_.FactorSecret,
                 {{"factor_type", factorType}, {"factor_value", factorValue}, {"exp", now + lifetimeSeconds}});
}

// ------------------------------------------------------------------ reading

std::string ApiServer::AppId() const {
  std::lock_guard guard(mu_);
  return state_.AppId;
}

void ApiServer::SetAppId(std::string appId) {
  std::lock_guard guard(mu_);
  state_.AppId = std::move(appId);
}

std::size_t ApiServer::ChallengesIssued() const {
  std::lock_guard guard(mu_);
  return state_.ChallengesIssued;
}

std::size_t ApiServer::LoginsAccepted() const {
  std::lock_guard guard(mu_);
  return state_.LoginsAccepted;
}

std::size_t ApiServer::OpenSessions() const {
  std::lock_guard guard(mu_);
  return state_.Sessions.size();
}

std::size_t ApiServer::RequestCount(const std::string& method, const std::string& pathPattern) const {
  // The pattern is compiled on every call, and the FakeServer's journal is read without mu_.
  const RE2 pattern(pathPattern);
  std::size_t n = 0;
  for (const auto& r : server_.journal().All()) {
    if ((method == "*" || r.Method == method) && RE2::FullMatch(r.Path, pattern)) ++n;
  }
  return n;
}

std::optional<UserRecord> ApiServer::User(const std::string& userId) const {
  std::lock_guard guard(mu_);
  const UserRecord* u = state_.FindUser(userId);
  // Returns a copy, so the caller keeps nothing that points into the locked state.
  return u ? std::optional<UserRecord>(*u) : std::nullopt;
}

std::optional<DeviceRecord> ApiServer::Device(const std::string& deviceId) const {
  std::lock_guard guard(mu_);
  const DeviceRecord* d = state_.FindDevice(deviceId);
  return d ? std::optional<DeviceRecord>(*d) : std::nullopt;
}

std::optional<MessageRecord> ApiServer::Message(const std::string& messageId) const {
  std::lock_guard guard(mu_);
  auto it = state_.Messages.find(messageId);
  return it == state_.Messages.end() ? std::nullopt : std::optional<MessageRecord>(it->second);
}

// ------------------------------------------------------------------ dispatch

namespace {

// Sub-matches of a whole-path match; empty when the path does not match.
bool matchPath(const RE2& pattern, const std::string& path, std::vector<std::string>& params) {
  const int n = pattern.NumberOfCapturingGroups();
  // Slot 0 receives the whole match and slots 1..n the groups.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!pattern.Match(path, 0, path.size(), RE2::ANCHOR_BOTH, groups.data(), n + 1)) return false;
  params.clear();
  // An optional group that took no part in the match gives an empty string. When the path does not
  // match, `params` is left as it was.
  for (const auto& g : groups) params.emplace_back(g.data() == nullptr ? "" : std::string(g));
  return true;
}

}  // namespace

Answer ApiServer::dispatch(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  const StatefulRoute* found = nullptr;
  // The first matching stateful route is found before the session check, so a public route never
  // needs a session.
  for (const StatefulRoute& route : routes_) {
    if ((route.Method == "*" || route.Method == request.Method) && RE2::FullMatch(request.Path, *route.Pattern)) {
      found = &route;
      break;
    }
  }
  if (found != nullptr && found->Kind == Access::Public) return runStateful(*found, request, SessionInfo{});

  const auto sessionId = request.Header("X-HDR-Session-Id");
  const auto csrf = request.Header("X-CSRFToken");
  auto it = sessionId ? state_.Sessions.find(*sessionId) : state_.Sessions.end();
  // A missing session id, an unknown session, or a missing or differing CSRF token all give 403.
  // The tokens are compared with CRYPTO_memcmp after an equal-length check.
  if (it == state_.Sessions.end() || !csrf || csrf->size() != it->second.CSRFToken.size() ||
      CRYPTO_memcmp(csrf->data(), it->second.CSRFToken.data(), csrf->size()) != 0) {
    return ErrorAnswer(403, "NOT_AUTHENTICATED", "no valid session");
  }
  // Copied while locked, because the lock may be released before the handler runs.
  const SessionInfo who = it->second.Who;
  for (const TestRoute& route : testRoutes_) {
    if ((route.Method == "*" || route.Method == request.Method) && RE2::FullMatch(request.Path, *route.Pattern)) {
      // The handler is copied so that it can be called after unlocking. Test routes take
      // precedence over a matching session-only stateful route.
      AuthenticatedHandler handler = route.Handler;
      lock.unlock();
      return handler(request, who);
    }
  }
  if (found != nullptr) return runStateful(*found, request, who);
  // Reached only with a valid session, so an unknown path without one gets 403, not 404.
  return ErrorAnswer(404, "NOT_FOUND", request.Method + " " + request.Path);
}

Answer ApiServer::runStateful(const StatefulRoute& route, const RecordedRequest& request, const SessionInfo& who) {
  // Runs with the lock that dispatch holds, so handlers may change state_ directly.
  Call call{.Request = request, .State = state_, .Who = who, .Body = nlohmann::json::object()};
  matchPath(*route.Pattern, request.Path, call.Params);
  if (!request.Body.empty()) {
    auto body = ParseBody(request.Body);
    // An unparsable body stops the request before its handler runs.
    if (!body) return ErrorAnswer(400, "BAD_REQUEST", "body is not a JSON object (or is nested too deep)");
    call.Body = std::move(*body);
  }
  // Only the exact value "1" turns a flag on; an absent parameter counts as "0".
  call.LookupProxy = request.QueryParam("lookup_proxy_key").value_or("0") == "1";
  call.LookupGroup = request.QueryParam("lookup_group_key").value_or("0") == "1";
  return route.Handler(call);
}

}  // namespace morva::fake_server
