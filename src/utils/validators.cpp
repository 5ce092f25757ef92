/*
 * Registers the foundations' error codes and compiles six regular expressions once in Startup,
 * then checks the format of ids, tokens and addresses and normalises text. Startup must run before
 * FullMatch: until then each pattern slot is null and every pattern match is false. The Check
 * functions turn a failed predicate into a Status whose details carry the rejected text. IsUUID
 * tests the first source pattern by hand, so it needs no compiled pattern.
 */
#include "utils/validators.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "utils/startup.hpp"

namespace morva::utils {

MORVA_DEFINE_ERROR(ErrorInvalidJWT);
MORVA_DEFINE_ERROR(ErrorInvalidAuthChallenge);
MORVA_DEFINE_ERROR(ErrorInvalidUUID);
MORVA_DEFINE_ERROR(ErrorInvalidUUIDSlice);
MORVA_DEFINE_ERROR(ErrorNotUnique);
MORVA_DEFINE_ERROR(ErrorInvalidAuthFactorType);
MORVA_DEFINE_ERROR(ErrorInvalidAuthFactorValueEM);
MORVA_DEFINE_ERROR(ErrorInvalidAuthFactorValueSMS);

namespace {

// Written once by Startup(), read-only afterwards.
std::array<const RE2*, 6> gPatterns{};

}  // namespace

void Startup() {
  MORVA_REGISTER_ERROR(ErrorInvalidJWT, "INVALID_JWT", "invalid JWT");
  MORVA_REGISTER_ERROR(ErrorInvalidAuthChallenge, "INVALID_AUTH_CHALLENGE", "invalid auth challenge");
  MORVA_REGISTER_ERROR(ErrorInvalidUUID, "INVALID_UUID", "invalid UUID");
  MORVA_REGISTER_ERROR(ErrorInvalidUUIDSlice, "INVALID_UUID_SLICE", "invalid UUID in slice");
  MORVA_REGISTER_ERROR(ErrorNotUnique, "NOT_UNIQUE", "not unique");
  MORVA_REGISTER_ERROR(ErrorInvalidAuthFactorType, "INVALID_AUTH_FACTOR_TYPE",
                       "authentication factor type must be 'EM' or 'SMS'");
  MORVA_REGISTER_ERROR(ErrorInvalidAuthFactorValueEM, "INVALID_AUTH_FACTOR_VALUE_EM",
                       "Invalid authentication factor value. It must be a valid email address.");
  MORVA_REGISTER_ERROR(ErrorInvalidAuthFactorValueSMS, "INVALID_AUTH_FACTOR_VALUE_SMS",
                       "Invalid authentication factor value. Cannot parse phone number.");

  // The order of these texts is the order of gPatterns, which FullMatch indexes by the numeric
  // value of Pattern.
  static constexpr std::array<const char*, 6> kSources = {
      R"(^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)",
      R"(^[A-Za-z0-9%+]{22}$)",
      R"(^[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]*$)",
      R"(^TOVAN-AUTH-[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)",
      R"(^[a-zA-Z0-9_.+-]+@([a-zA-Z0-9-]+\.)+[a-zA-Z0-9-]{2,}$)",
      R"(^\+[0-9]+$)",
  };
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    RE2::Options options;
    // RE2 logs nothing; a pattern that fails to compile stops the process at once instead of
    // leaving a null slot that rejects all input.
    options.set_log_errors(false);
    auto* re = new RE2(kSources[i], options);  // lives for the whole process
    if (!re->ok()) std::abort();
    gPatterns[i] = re;
  }
}

bool FullMatch(Pattern p, std::string_view text) {
  const RE2* re = gPatterns[static_cast<std::size_t>(p)];
  return re != nullptr && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

bool IsUUID(std::string_view text) {
  // The UUID pattern, checked character by character: ids are checked on
  // every sealed message, where the pattern engine cost more than the rest of
  // a short message's envelope.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // For example, "123e4567-e89b-12d3-a456-426614174000" passes: hyphens at 8, 13, 18 and 23, '1'
  // at 14 (1 to 5 allowed) and 'a' at 19 (8, 9, a or b); upper-case hex fails, as in the pattern.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (i) {
      case 8:
      case 13:
      case 18:
      case 23:
        if (c != '-') return false;
        break;
      case 14:
        if (c < '1' || c > '5') return false;
        break;
      case 19:
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (!hex(c)) return false;
    }
  }
  return true;
}
bool IsB64UUID(std::string_view text) { return FullMatch(Pattern::B64UUID, text); }
// Matches a lowercased copy; bytes at or above 0x80 are kept and fail the pattern's ASCII classes,
// so non-ASCII addresses are refused.
bool IsEmail(std::string_view text) { return FullMatch(Pattern::Email, ToLowerASCII(text)); }

Status CheckUUID(std::string_view text) {
  if (!IsUUID(text)) return Fail(ErrorInvalidUUID.AddDetails(std::string(text)));
  return Ok();
}

// Stops at the first item that is not a UUID and reports that item; an empty list is Ok.
Status CheckUUIDSlice(const std::vector<std::string>& list) {
  for (const auto& item : list) {
    if (!IsUUID(item)) return Fail(ErrorInvalidUUIDSlice.AddDetails(item));
  }
  return Ok();
}

Status CheckValidJWT(std::string_view text) {
  if (!FullMatch(Pattern::ValidJWT, text)) return Fail(ErrorInvalidJWT.AddDetails(std::string(text)));
  return Ok();
}

Status CheckValidAuthChallenge(std::string_view text) {
  if (!FullMatch(Pattern::ValidAuthChallenge, text)) {
    return Fail(ErrorInvalidAuthChallenge.AddDetails(std::string(text)));
  }
  return Ok();
}

Status CheckSliceUnique(const std::vector<std::string>& list) {
  // The first text, in list order, that occurs again later: the element with
  // the smallest index whose value has a later occurrence, found in linear time.
  std::unordered_map<std::string_view, std::size_t> count;
  count.reserve(list.size());
  // Keys are views into the list's own strings, valid for the whole call; for example
  // ["x","y","y"] counts y twice, so x passes and the error names "y".
  for (const auto& item : list) ++count[item];
  for (const auto& item : list) {
    if (count[item] > 1) return Fail(ErrorNotUnique.AddDetails(item));
  }
  return Ok();
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; bytes of UTF-8 sequences are above 0x7F and pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NormalizeString(std::string_view text) {
  utf8proc_uint8_t* result = nullptr;
  // STABLE, COMPOSE and COMPAT together give NFKC, so compatibility forms such as full-width
  // letters become their plain forms.
  const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &result,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // On a utf8proc error, such as invalid UTF-8, the input comes back unchanged.
  if (len < 0) return std::string(text);
  std::string out(reinterpret_cast<const char*>(result), static_cast<std::size_t>(len));
  // utf8proc allocates the buffer with malloc, so it is freed with free once copied.
  std::free(result);
  return out;
}

}  // namespace morva::utils
