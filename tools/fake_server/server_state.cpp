/*
 * Implements ServerState's lookups and the helpers that route files share for ids, times, answers,
 * query numbers, paging and body parsing. Each lookup returns a pointer into a std::map entry, or
 * nullptr when the id is absent; the pointer stays valid until that entry is erased. Login
 * challenges are kept twice: in a set for lookup and in a deque for age. IssueChallenge keeps the
 * two in step while capping their size.
 */
#include "fake_server/server_state.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>

#include "utils/encoding.hpp"

namespace morva::fake_server {

const TokenRecord* MessageRecord::TokenFor(const std::string& deviceId) const {
  // The latest key wrapped for the device wins.
  for (auto it = Tokens.rbegin(); it != Tokens.rend(); ++it) {
    if (it->DeviceId == deviceId) return &*it;
  }
  return nullptr;
}

const UserRecord* ServerState::FindUser(const std::string& id) const {
  auto it = Users.find(id);
  return it == Users.end() ? nullptr : &it->second;
}

UserRecord* ServerState::FindUser(const std::string& id) {
  auto it = Users.find(id);
  return it == Users.end() ? nullptr : &it->second;
}

const DeviceRecord* ServerState::FindDevice(const std::string& id) const {
  auto it = Devices.find(id);
  return it == Devices.end() ? nullptr : &it->second;
}

DeviceRecord* ServerState::FindDevice(const std::string& id) {
  auto it = Devices.find(id);
  return it == Devices.end() ? nullptr : &it->second;
}

// A user whose team has no record counts as enabled. Only an existing team with Enabled false
// disables its users.
bool ServerState::TeamEnabled(const UserRecord& user) const {
  auto it = Teams.find(user.TeamId);
  return it == Teams.end() || it->second.Enabled;
}

std::string ServerState::IssueChallenge() {
  std::string challenge = "TOVAN-AUTH-" + NewUUID();
  // Evicting from the front until fewer than kMaxChallenges remain keeps the total at most
  // kMaxChallenges after the insert. Each evicted challenge is also dropped from the set.
  while (ChallengeOrder.size() >= kMaxChallenges) {
    Challenges.erase(ChallengeOrder.front());
    ChallengeOrder.pop_front();
  }
  Challenges.insert(challenge);
  ChallengeOrder.push_back(challenge);
  ++ChallengesIssued;
  return challenge;
}

// Ids that have no device record are skipped, so the result can be shorter than DeviceIds. An
// unknown user gives an empty list.
std::vector<const DeviceRecord*> ServerState::DevicesOf(const std::string& userId) const {
  std::vector<const DeviceRecord*> out;
  const UserRecord* user = FindUser(userId);
  if (user == nullptr) return out;
  for (const auto& id : user->DeviceIds) {
    if (const DeviceRecord* d = FindDevice(id)) out.push_back(d);
  }
  return out;
}

std::string RandomHex(std::size_t bytes) {
  auto random = utils::GenerateRandomBytes(bytes);
  // When random generation fails, the result is still the expected length: 8 bytes give 16 '0'
  // characters.
  return random ? utils::HexEncode(*random) : std::string(bytes * 2, '0');
}

std::string NewUUID() {
  auto random = utils::GenerateRandomBytes(16);
  Bytes b = random ? std::move(*random) : Bytes(16, 0);
  // Sets the version nibble to 4 and the top variant bits to 10, as a version 4 UUID requires. The
  // 32 hex digits are then split 8-4-4-4-12.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = utils::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string NowText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Answer JsonAnswer(int status, const nlohmann::json& body) { return Answer{.Status = status, .Body = body.dump()}; }

Answer ErrorAnswer(int status, const std::string& code, const std::string& detail) {
  return JsonAnswer(status, {{"error_code", code}, {"error_id", RandomHex(8)}, {"detail", detail}});
}

Answer NotFoundModel(const std::string& model) {
  return Answer{.Status = 404, .Body = "{\"model\":\"" + model + "\"}"};
}

std::optional<std::int64_t> QueryInt(const RecordedRequest& request, const char* name, std::int64_t fallback) {
  const auto text = request.QueryParam(name);
  if (!text) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

PageSlice Slice(std::int64_t count, std::int64_t page, std::int64_t size) {
  // page - 1 is compared first so that a huge page number cannot overflow.
  const std::int64_t first = page - 1 >= count ? count : std::min(count, (page - 1) * size);
  // For example, count 250, page 3, size 100 gives first 200, last 250, pages 3. Page 4 gives
  // first = last = 250, an empty slice. The size must be above zero.
  return PageSlice{first, std::min(count, first + size), (count + size - 1) / size};
}

std::optional<nlohmann::json> ParseBody(const std::string& text) {
  constexpr int kMaxDepth = 64;
  nlohmann::json out;
  bool tooDeep = false;
  try {
    // The callback returns false once any depth passes 64, which makes the parser discard that
    // value. tooDeep then rejects the whole body. Syntax errors throw and also give nullopt.
    out = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxDepth) tooDeep = true;
      return !tooDeep;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (tooDeep || !out.is_object()) return std::nullopt;
  return out;
}

bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null member counts as success and leaves `out` as it was, so callers set their
  // defaults first. Only a member that is present with another type fails.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace morva::fake_server
