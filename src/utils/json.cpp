/*
 * Builds a JSON tree through the depth-limited event parse, and compares names ignoring ASCII
 * letter case.
 */
#include "utils/json.hpp"

namespace morva::utils {

std::expected<nlohmann::json, JsonParseFailure> ParseJson(std::string_view text) {
  nlohmann::json out;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(out, /*allow_exceptions_=*/false);
  auto st = ParseJsonEvents(text, dom);
  // The failure holds the parser's message or the depth limit's; the partly built tree is dropped.
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace morva::utils
