// morva-dev-server: the fake Tovan API server and the fake Vesk key-storage
// server (identity backups) as a program, for the quickstart and for
// application developers.
//
//   morva-dev-server [--port N] [--vesk-port N] [--app-id UUID]
//   morva-dev-server --help
//
// Serves on 127.0.0.1 (port 0, the default, picks a free port). The first
// line of standard output is "<base URL> <app id>" of the API server; the app
// id is generated when not given. The second line is the key-storage
// server's base URL. Two-man-rule challenges, which a real server would send
// by e-mail or SMS, are printed as "morva-dev-server: challenge <code> for
// <factor type> <factor value>". The challenge of each new
// connector is printed on a line of its own. State lives in memory only and is lost when the program
// stops. SIGINT or SIGTERM stops it cleanly (exit status 0).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "fake_server/api_server.hpp"
#include "fake_server/vesk_server.hpp"
#include "utils/validators.hpp"

namespace {

constexpr const char* kUsage = "usage: morva-dev-server [--port N] [--vesk-port N] [--app-id UUID]\n";

int usage(const char* error) {
  std::fprintf(stderr, "morva-dev-server: %s\n%s", error, kUsage);
  return 2;
}

// Asked for: on standard output, and a success.
int help() {
  std::printf(
      "%s"
      "Runs the fake API server and the fake key-storage server on 127.0.0.1, for development only.\n"
      "  --port N       port of the API server (0, the default: any free port)\n"
      "  --vesk-port N  port of the key-storage server (0, the default: any free port)\n"
      "  --app-id UUID  application id (lower-case UUID; generated when not given)\n"
      "  --help, -h     this text\n"
      "Prints \"<API URL> <app id>\", then the key-storage URL; SIGINT or SIGTERM stops it.\n",
      kUsage);
  return 0;
}

bool parsePort(std::string_view v, int& port) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && end == v.data() + v.size() && port >= 0 && port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int veskPort = 0;
  std::string appId;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return help();
    if ((arg == "--port" || arg == "--vesk-port" || arg == "--app-id") && i + 1 >= argc) {
      return usage("missing value");
    }
    if (arg == "--port" || arg == "--vesk-port") {
      if (!parsePort(argv[++i], arg == "--port" ? port : veskPort)) {
        return usage("--port and --vesk-port take a number from 0 to 65535");
      }
    } else if (arg == "--app-id") {
      appId = argv[++i];
      if (!morva::utils::IsUUID(appId)) return usage("--app-id takes a lower-case UUID");
    } else {
      return usage("unknown argument");
    }
  }

  // The server's threads inherit this mask: only sigwait below sees the
  // stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  // A reader that stopped reading (after the URLs) must not stop the server
  // when a challenge is printed later.
  signal(SIGPIPE, SIG_IGN);

  try {
    morva::fake_server::ApiServer server(port);
    if (!appId.empty()) server.SetAppId(appId);
    // A real server mails the validation challenge of a new connector to its
    // owner; this one prints it, so that a developer can validate.
    server.WithState([](morva::fake_server::ServerState& s) {
      s.OnConnectorChallenge = [](const morva::fake_server::ConnectorRecord& r) {
        std::printf("morva-dev-server: connector %s (%s %s) challenge: %s\n", r.Id.c_str(), r.Type.c_str(),
                    r.Value.c_str(), r.Challenge.c_str());
        std::fflush(stdout);
      };
    });
    morva::fake_server::VeskServer vesk(veskPort);
    vesk.OnChallenge([](const morva::fake_server::SentChallenge& c) {
      std::printf("morva-dev-server: challenge %s for %s %s\n", c.Code.c_str(), c.FactorType.c_str(),
                  c.FactorValue.c_str());
      std::fflush(stdout);
    });
    std::printf("%s %s\n", server.BaseURL().c_str(), server.AppId().c_str());
    std::printf("%s\n", vesk.BaseURL().c_str());
    std::printf(
        "morva-dev-server: DEVELOPMENT SERVER. Everything is kept in memory and lost when it stops; stored data "
        "has no protection. Do not use it for real data.\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    std::printf("morva-dev-server: stopping (signal %d)\n", received);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morva-dev-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
