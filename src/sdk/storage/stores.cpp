/*
 * Builds connector index keys and keeps connectors under them. ToLowerUnicode lower-cases text,
 * taking a fast path for ASCII and using utf8proc for everything else. getConnectorIndexKey
 * prefixes the type and a slash. set, remove and getByValue all derive their key through it, so an
 * email written in any letter case lands on one entry.
 */
#include "sdk/storage/stores.hpp"

#include <utf8proc.h>

#include "sdk/common/errors.hpp"

namespace morva::sdk {

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    // ASCII bytes are lower-cased in place without a utf8proc call.
    if (*p < 0x80) {  // ASCII
      const char c = static_cast<char>(*p);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Advancing by one byte guarantees progress: the bytes FF 41 become U+FFFD (EF BF BD) followed
    // by "a".
    if (n <= 0) {  // not valid UTF-8: one byte becomes U+FFFD
      cp = 0xFFFD;
      n = 1;
    } else {
      cp = utf8proc_tolower(cp);
    }
    utf8proc_uint8_t buf[4];
    // The encoding of one code point takes 1 to 4 bytes, so buf always fits.
    const utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

Result<std::string> getConnectorIndexKey(std::string_view value, std::string_view type) {
  std::string key(type);
  key += '/';
  if (type == "EM") {
    key += ToLowerUnicode(value);
  } else if (type == "AP") {
    key += value;
  } else {
    // An unknown type fails before any store is touched.
    return Fail(ErrorInvalidConnectorType);
  }
  return key;
}

Status connectorsStorage::set(common_models::Connector c) {
  MORVA_ASSIGN_OR_RETURN(std::string key, getConnectorIndexKey(c.Value, c.Type));
  put(std::move(key), std::move(c));
  return Ok();
}

Status connectorsStorage::remove(const common_models::Connector& c) {
  MORVA_ASSIGN_OR_RETURN(std::string key, getConnectorIndexKey(c.Value, c.Type));
  erase(key);
  return Ok();
}

Result<std::optional<common_models::Connector>> connectorsStorage::getByValue(std::string_view value,
                                                                              std::string_view type) const {
  MORVA_ASSIGN_OR_RETURN(std::string key, getConnectorIndexKey(value, type));
  return find(key);
}

std::vector<common_models::Connector> connectorsStorage::getFromMorvaId(const std::string& morvaId) const {
  return withShared([&](const Map& items) {
    std::vector<common_models::Connector> out;
    // A linear scan of every connector under the shared hold.
    for (const auto& [key, c] : items) {
      if (c.MorvaId == morvaId) out.push_back(c);
    }
    return out;
  });
}

}  // namespace morva::sdk
