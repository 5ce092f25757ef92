/*
 * Wraps an in-process fake key-storage server for C tests behind extern "C" functions that share
 * one global server, gServer, and its URL. vesk_harness_start must succeed before any other call,
 * because they all dereference gServer; vesk_harness_stop destroys it. Every string returned to C
 * is a malloc copy made by copy() and is released with free(). Request queries read the server's
 * journal: counts match paths exactly, and lastOn picks the last recorded request on a path so
 * that its JSON body member or a header can be read.
 */
#include "vesk_harness.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fake_server/vesk_server.hpp"
#include "startup/startup.hpp"

namespace {

std::unique_ptr<morva::fake_server::VeskServer> gServer;
std::string gUrl;

char* copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Walks the whole journal and keeps the latest match, so a later request on the same path wins;
// the result is empty when none matched.
std::optional<morva::fake_server::RecordedRequest> lastOn(const char* path) {
  std::optional<morva::fake_server::RecordedRequest> last;
  for (auto& r : gServer->journal().All()) {
    if (r.Path == path) last = std::move(r);
  }
  return last;
}

}  // namespace

extern "C" {

const char* vesk_harness_start(void) {
  try {
    morva::EnsureStarted();
    gServer = std::make_unique<morva::fake_server::VeskServer>();
    gUrl = gServer->BaseURL();
    return gUrl.c_str();
  } catch (const std::exception&) {
    return nullptr;
  }
}

char* vesk_harness_open_session(const char* appId, const char* factorType, const char* factorValue, int trusted) {
  return copy(gServer->OpenSession(appId, factorType, factorValue, trusted != 0));
}

char* vesk_harness_last_challenge(const char* factorValue) { return copy(gServer->LastChallenge(factorValue)); }

char* vesk_harness_last_factor_token(void) {
  auto tokens = gServer->FactorTokens();
  // Only the most recent token is returned; with none issued, an empty string is copied.
  return copy(tokens.empty() ? std::string() : tokens.back());
}

size_t vesk_harness_requests(const char* path) {
  size_t n = 0;
  for (const auto& r : gServer->journal().All()) n += r.Path == path ? 1 : 0;
  return n;
}

char* vesk_harness_last_member(const char* path, const char* member) {
  auto last = lastOn(path);
  if (!last) return copy("");
  // Parses with exceptions off, so a body that is not JSON becomes a discarded value, fails
  // is_object and yields "".
  auto body = nlohmann::json::parse(last->Body, nullptr, false);
  if (!body.is_object() || !body.contains(member) || !body[member].is_string()) return copy("");
  return copy(body[member].get<std::string>());
}

char* vesk_harness_last_header(const char* path, const char* header) {
  auto last = lastOn(path);
  return copy(last ? last->Header(header).value_or("") : std::string());
}

void vesk_harness_expire_sessions(void) { gServer->ExpireSessions(); }

void vesk_harness_overwrite_texts(const char* dataB64) { gServer->OverwriteStoredTexts(dataB64); }

void vesk_harness_queue(const char* path, int status, const char* body) {
  gServer->Queue("POST", path, morva::fake_server::Answer{.Status = status, .Body = body});
}

void vesk_harness_stop(void) { gServer.reset(); }

}  // extern "C"
