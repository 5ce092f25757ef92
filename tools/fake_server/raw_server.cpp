// Raw-socket stub server and the closed-port helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "fake_server/fake_server.hpp"

namespace morva::fake_server {
namespace {

constexpr int kReadTimeoutMs = 5000;

// A listening socket on 127.0.0.1 with an ephemeral port.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length of a request head, 0 when absent or malformed.
std::size_t ContentLength(std::string_view head) {
  std::string lower(head.size(), '\0');
  for (std::size_t i = 0; i < head.size(); ++i) lower[i] = Lower(head[i]);
  const auto pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) return 0;
  std::size_t i = pos + 17, n = 0;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && n < (1u << 30)) n = n * 10 + (lower[i++] - '0');
  return n;
}

}  // namespace

struct RawServer::Impl {
  std::string answer;
  bool holdOpen = false;
  bool keepAlive = false;
  std::vector<std::string> answers;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::size_t connections = 0;
  std::vector<int> held;

  // Waits until fd is readable; false when stopping or on time-out.
  bool WaitReadable(int fd, int timeoutMs) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, timeoutMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  // Reads one request (head and, when a Content-Length is given, its body);
  // whatever was read when the peer stopped sending or the wait ran out.
  std::string ReadRequest(int fd) const {
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (headEnd != std::string::npos && data.size() >= want) break;
      if (!WaitReadable(fd, kReadTimeoutMs)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) want = headEnd + 4 + ContentLength(std::string_view(data).substr(0, headEnd));
      }
    }
    return data;
  }

  static void Write(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  void HandleConnection(int fd) {
    for (std::size_t i = 0;; ++i) {
      std::string data = ReadRequest(fd);
      // A kept-alive connection the client closed (or left idle) ends here.
      if (keepAlive && data.empty()) break;
      {
        std::lock_guard lock(mu);
        requests.push_back(std::move(data));
      }
      if (!keepAlive) {
        Write(fd, answer);
        break;
      }
      if (i >= answers.size()) break;
      Write(fd, answers[i]);
    }
    if (holdOpen) {
      std::lock_guard lock(mu);
      held.push_back(fd);
      return;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Set up before the serving thread starts, so that it sees every setting.
  void Start(int& port) {
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe failed");
    listenFd = ListenLoopback(port);
    if (listenFd < 0) throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    thread = std::thread([this] { Serve(); });
  }

  void Serve() {
    for (;;) {
      if (!WaitReadable(listenFd, -1)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      HandleConnection(fd);
    }
  }
};

RawServer::RawServer(std::string rawAnswer, bool holdOpen) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(rawAnswer);
  impl_->holdOpen = holdOpen;
  impl_->Start(port_);
}

RawServer::RawServer(KeepAlive script) : impl_(std::make_unique<Impl>()) {
  impl_->keepAlive = true;
  impl_->answers = std::move(script.Answers);
  impl_->Start(port_);
}

RawServer::~RawServer() {
  char c = 1;
  (void)!::write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->held) ::close(fd);
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string RawServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t RawServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::string ClosedPortURL() {
  // A socket bound to the port but never listening: connections to it are
  // refused, and no other socket of this machine can take the port while it
  // stays bound (it is kept until the process ends).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace morva::fake_server
