#include "fake_server/fake_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>

namespace morva::fake_server {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The port of a socket's address (getsockname or getpeername); -1 when the
// descriptor is not an IPv4 socket.
template <class GetName>
int PortOf(int fd, GetName getName) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getName(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

// Calls `fn(fd)` for each descriptor open in this process, until it returns
// false.
template <class Fn>
void ForEachOpenDescriptor(Fn fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (!fn(fd)) return;
  }
}

// Closes, without a byte more, the server side of the connection from the
// client port `remotePort` to `localPort`. cpp-httplib does not hand the
// socket to handlers, so it is found among the process's descriptors; only
// the handler's own connection matches both ports, and its thread holds it
// open, so the descriptor cannot change under us. The descriptor is pointed
// at /dev/null rather than closed: cpp-httplib goes on to write the answer
// there (which fails quietly, where a shut-down socket would raise SIGPIPE)
// and then closes it.
void CloseConnectionSilently(int localPort, int remotePort) {
  ForEachOpenDescriptor([&](int fd) {
    if (PortOf(fd, ::getsockname) != localPort || PortOf(fd, ::getpeername) != remotePort) return true;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return false;
    ::dup2(devNull, fd);
    ::close(devNull);
    return false;
  });
}

// Shuts down the read side of every connection accepted on `localPort` (the
// server's own sockets: their local port is the listening one).
void ShutDownAcceptedReads(int localPort) {
  ForEachOpenDescriptor([&](int fd) {
    if (PortOf(fd, ::getsockname) == localPort && PortOf(fd, ::getpeername) > 0) ::shutdown(fd, SHUT_RD);
    return true;
  });
}

}  // namespace

// ---------------------------------------------------------------- requests

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  std::string_view q = Query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- journal

void Journal::Record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> Journal::All() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t Journal::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> Journal::Last() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool Journal::WaitForSize(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// ---------------------------------------------------------------- FakeServer

struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::regex pattern;
  };
  struct Script {
    Route route;
    ScriptedAnswer answer;
  };
  struct HandlerRoute {
    Route route;
    Handler handler;
  };

  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::vector<Script> scripts;
  std::vector<HandlerRoute> handlers;

  static bool Matches(const Route& r, const RecordedRequest& req, std::smatch& m) {
    if (r.method != "*" && r.method != req.Method) return false;
    return std::regex_match(req.Path, m, r.pattern);
  }

  static std::vector<std::string> Groups(const std::smatch& m) {
    std::vector<std::string> out;
    for (const auto& g : m) out.push_back(g.str());
    return out;
  }

  // Finds the answer for a request; fills its PathParams.
  Answer Dispatch(RecordedRequest& req, std::chrono::milliseconds& delay) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        std::smatch m;
        if (!Matches(it->route, req, m)) continue;
        req.PathParams = Groups(m);
        Answer a = it->answer.Reply;
        delay = it->answer.Delay;
        if (it->answer.Count > 0 && --it->answer.Count == 0) scripts.erase(it);
        return a;
      }
      for (const auto& h : handlers) {
        std::smatch m;
        if (!Matches(h.route, req, m)) continue;
        req.PathParams = Groups(m);
        handler = h.handler;
        break;
      }
    }
    if (handler) return handler(req);
    return Answer{.Status = 404, .Body = R"({"error_code":"NOT_FOUND","detail":"no route"})"};
  }

  void Serve(const httplib::Request& hreq, httplib::Response& hres, Journal& journal, int port) {
    RecordedRequest req;
    req.Method = hreq.method;
    req.Target = hreq.target;
    const auto q = req.Target.find('?');
    req.Path = req.Target.substr(0, q);
    if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.Headers.emplace_back(k, v);
    }
    req.Body = hreq.body;
    req.RemotePort = hreq.remote_port;

    std::chrono::milliseconds delay{0};
    Answer answer;
    try {
      answer = Dispatch(req, delay);
    } catch (const std::exception& e) {
      answer = Answer{.Status = 500, .Body = std::string("handler failed: ") + e.what(), .ContentType = "text/plain"};
    }
    journal.Record(req);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    if (answer.CloseUnanswered) {
      CloseConnectionSilently(port, hreq.remote_port);
      hres.status = 500;
      return;
    }
    hres.status = answer.Status;
    for (const auto& [k, v] : answer.Headers) hres.headers.emplace(k, v);
    if (answer.CutAfter) {
      auto body = std::make_shared<std::string>(std::move(answer.Body));
      if (body->empty()) *body = "{}";
      const std::size_t cut = std::min(*answer.CutAfter, body->size() - 1);
      hres.set_content_provider(body->size(), answer.ContentType.empty() ? "application/json" : answer.ContentType,
                                [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  if (offset >= cut) return false;  // closes the connection
                                  sink.write(body->data() + offset, std::min(length, cut - offset));
                                  return true;
                                });
    } else if (answer.ContentType.empty()) {
      hres.body = std::move(answer.Body);
    } else {
      hres.set_content(std::move(answer.Body), answer.ContentType.c_str());
    }
  }
};

void FakeServer::SetKeepAliveTimeout(std::chrono::seconds timeout) {
  impl_->server.set_keep_alive_timeout(static_cast<time_t>(timeout.count()));
}

FakeServer::FakeServer(int port) : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_keep_alive_max_count(1000);
  // Answers are written in several pieces: without this, Nagle and delayed
  // acknowledgements add 40 ms to each one.
  svr.set_tcp_nodelay(true);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res, journal_, port_); };
  svr.Get(".*", serve);
  svr.Post(".*", serve);
  svr.Put(".*", serve);
  svr.Patch(".*", serve);
  svr.Delete(".*", serve);
  svr.Options(".*", serve);
  // cpp-httplib listens with a backlog of 5: a burst of new connections
  // overflows it and the dropped SYNs are retried only after a second. Keep
  // the listening socket to widen the backlog once it is bound.
  int listenFd = -1;
  svr.set_socket_options([&listenFd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listenFd < 0) listenFd = sock;
  });
  if (port > 0) {
    port_ = svr.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = svr.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  if (listenFd >= 0) ::listen(listenFd, 512);
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: wait for it.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  impl_->server.stop();
  // A worker holding a kept-alive connection waits for its next request for
  // the whole keep-alive time, and stop() waits for the workers: clients
  // keep idle connections (the transport pools them for the process), so
  // every server would take seconds to stop. Their read side is shut down:
  // each waiting worker reads the end of its connection and leaves at once.
  ShutDownAcceptedReads(port_);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::Script(std::string method, std::string pathPattern, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back({{std::move(method), std::regex(pathPattern)}, std::move(answer)});
}

void FakeServer::Handle(std::string method, std::string pathPattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.push_back({{std::move(method), std::regex(pathPattern)}, std::move(handler)});
}

void FakeServer::ResetRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->handlers.clear();
}

}  // namespace morva::fake_server
