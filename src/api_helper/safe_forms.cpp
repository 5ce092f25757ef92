// Masking of secret JSON members before a body reaches a log, and the
// percent-encoding of values put into URLs.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "api_helper/api_client.hpp"
#include "utils/json.hpp"

namespace morva::api_helper {
namespace {

// Compared ASCII case-insensitively by IsSecretMember, so "JWT" and "Session_Id" match too;
// DefaultSecretMembers hands out a span over this array.
constexpr std::array<std::string_view, 12> kDefaultSecretMembers = {
    "jwt",      "additional_jwt", "challenge",  "signed_challenge", "secret",    "factor_token",
    "new_id",   "token",          "password",   "data_b64",         "session_id", "csrf_token",
};

// Nesting below this depth is masked as a whole rather than walked.
constexpr int kMaxRedactDepth = 200;

// Slides a window of the needle's length over the text, so "rsaPrivateKey" matches "private" at
// offset 3; a needle longer than the text cannot match.
bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (utils::EqualFoldASCII(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

const nlohmann::json& Mask() {
  static const nlohmann::json mask = "***";
  return mask;
}

// Walks objects and arrays only; a scalar at the top is left as it is. A secret member's whole
// value is masked, even when it is an object or array, without walking into it. Depth counts
// nested containers, so a container reached at depth 200 is replaced whole by "***".
void RedactValue(nlohmann::json& value, const std::vector<std::string>& extra, int depth) {
  if (!value.is_object() && !value.is_array()) return;
  if (depth >= kMaxRedactDepth) {
    value = Mask();
    return;
  }
  if (value.is_array()) {
    for (auto& element : value) RedactValue(element, extra, depth + 1);
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (IsSecretMember(it.key(), extra)) {
      it.value() = Mask();
    } else {
      RedactValue(it.value(), extra, depth + 1);
    }
  }
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::span<const std::string_view> DefaultSecretMembers() { return kDefaultSecretMembers; }

bool IsSecretMember(std::string_view name, const std::vector<std::string>& extraSecretMembers) {
  for (std::string_view s : kDefaultSecretMembers) {
    if (utils::EqualFoldASCII(name, s)) return true;
  }
  if (ContainsIgnoreCase(name, "private")) return true;
  for (const std::string& s : extraSecretMembers) {
    if (utils::EqualFoldASCII(name, s)) return true;
  }
  return false;
}

std::string RedactBody(std::string_view body, const std::vector<std::string>& extraSecretMembers) {
  if (body.empty()) return {};
  try {
    auto parsed = utils::ParseJson(body);
    // A parse that failed only on depth gives "not shown" instead of "not JSON", so the log does
    // not call a deep but valid body malformed.
    if (!parsed) return fmt::format("<{} bytes, {}>", body.size(), parsed.error().TooDeep ? "not shown" : "not JSON");
    nlohmann::json& doc = *parsed;
    RedactValue(doc, extraSecretMembers, 0);
    // Compact output; invalid UTF-8 in strings is replaced rather than thrown on.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Parsing above does not throw; this covers allocation and depth limits.
    return fmt::format("<{} bytes, not shown>", body.size());
  }
}

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." are path navigation when they form a whole segment.
  if (value == "." || value == "..") {
    std::string out;
    // One "%2E" per dot: "." gives "%2E", ".." gives "%2E%2E"; other dotted values such as "a.b"
    // keep their dots.
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20". Hex digits and "-" are
      // unreserved, so a UUID passes unchanged.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace morva::api_helper
