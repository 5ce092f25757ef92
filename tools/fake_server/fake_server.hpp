// Fake-server framework for tests: in-process HTTP servers on 127.0.0.1 with
// an ephemeral port.
//
// - FakeServer (cpp-httplib, plain HTTP): every request is recorded in a
//   thread-safe Journal; answers come from scripted answers (fault injection:
//   status, headers, raw body, delay, repeat count) or from handler functions
//   installed per route (stateful servers build on these); anything else gets
//   404 {"error_code":"NOT_FOUND"}.
// - RawServer (plain sockets): answers every connection with fixed raw bytes,
//   for what cpp-httplib cannot send (a body shorter than its Content-Length,
//   a connection closed mid-answer, malformed answers). It keeps the exact
//   bytes of every request it read.
// - ClosedPortURL(): a loopback URL on which nothing listens.
//
// Servers start in their constructor and stop in their destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::fake_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string Method;
  // The raw request target: path and query as sent, nothing decoded.
  std::string Target;
  // Target without its query.
  std::string Path;
  // Target after "?" ("" when none).
  std::string Query;
  // Every header. Repeats of one name keep their order; the order across
  // different names is that of cpp-httplib's header map (sorted by name,
  // case-insensitively). RawServer keeps the exact order.
  HeaderList Headers;
  std::string Body;
  // The client's TCP port: requests sent over one connection share it.
  int RemotePort = 0;
  // Sub-matches of the route pattern that matched (index 0 = whole path).
  std::vector<std::string> PathParams;

  // First value of a header (names compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // First value of a query parameter, percent-decoded ("+" stays "+").
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// Thread-safe log of received requests, in arrival order.
class Journal {
 public:
  void Record(RecordedRequest request);
  std::vector<RecordedRequest> All() const;
  std::size_t Size() const;
  std::optional<RecordedRequest> Last() const;
  void Clear();
  // Waits until at least n requests are recorded; false on time-out.
  bool WaitForSize(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

// An answer made by the fake server.
struct Answer {
  int Status = 200;
  // Sent as given, in order (Content-Length is computed by the server).
  HeaderList Headers;
  // Sent byte for byte.
  std::string Body;
  std::string ContentType = "application/json";
  // When set, the head announces the whole body, only its first CutAfter
  // bytes are sent and the connection is closed (an answer cut short; 0: the
  // answer is lost after its head).
  std::optional<std::size_t> CutAfter;
  // When set, the connection is closed before any byte of the answer is
  // written: to a client that reused the connection, it looks as if the
  // server had closed it while idle, which HTTP clients may answer by sending
  // the request again.
  bool CloseUnanswered = false;
};

// A scripted answer for fault injection.
struct ScriptedAnswer {
  Answer Reply;
  // Wait before answering.
  std::chrono::milliseconds Delay{0};
  // How many requests get this answer; a negative count means every request.
  int Count = 1;
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class FakeServer {
 public:
  // Starts listening on 127.0.0.1, on `port` (0: an ephemeral port). Throws
  // std::runtime_error when the port cannot be bound.
  explicit FakeServer(int port = 0);
  // Stops the server and waits for its threads.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // Routes: `method` is matched exactly ("*" matches any method); `pathPattern`
  // is an ECMAScript regular expression that must match the whole path (the
  // target without its query). Scripted answers are consulted first, in the
  // order they were added, while their count lasts; then handlers, in the
  // order they were added.
  void Script(std::string method, std::string pathPattern, ScriptedAnswer answer);
  void Handle(std::string method, std::string pathPattern, Handler handler);
  // Removes every scripted answer and handler (the journal is kept).
  void ResetRoutes();

  Journal& journal() { return journal_; }
  const Journal& journal() const { return journal_; }

  // How long an idle kept-alive connection holds one of the server's
  // workers (5 s by default). A benchmark with thousands of clients that each
  // leave a connection idle sets it short.
  void SetKeepAliveTimeout(std::chrono::seconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Journal journal_;
  int port_ = 0;
};

// Raw-socket stub: for every connection, reads one request (head and, when a
// Content-Length is given, its body), writes `rawAnswer` exactly, then closes
// the connection (or, with holdOpen, keeps it open without writing more until
// the server stops).
class RawServer {
 public:
  explicit RawServer(std::string rawAnswer, bool holdOpen = false);
  // Keeps every connection alive: the i-th request read on a connection gets
  // Answers[i]; the request after the last answer is read (and recorded),
  // then the connection is closed without a byte of answer, as a server that
  // closes a kept-alive connection while a request arrives on it.
  struct KeepAlive {
    std::vector<std::string> Answers;
  };
  explicit RawServer(KeepAlive script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const;
  // The exact bytes of every request read so far, in arrival order.
  std::vector<std::string> Requests() const;
  // Number of connections accepted.
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback URL ("http://127.0.0.1:<port>") on which nothing listens; the
// port stays reserved (bound, not listening) until the process ends.
std::string ClosedPortURL();

}  // namespace morva::fake_server
