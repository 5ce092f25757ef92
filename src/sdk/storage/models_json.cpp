#include "sdk/storage/models_json.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/encoding.hpp"
#include "utils/json.hpp"

namespace morva::sdk {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::unexpected<Error> DecodeError(std::string_view what, std::string_view expected, const json& got) {
  return Fail(Error::Plain(fmt::format("json: cannot decode {}: expected {}, got {}", what, expected,
                                       got.type_name())));
}

// Reads the member `key` (exact match first, then any letter case) with
// `read(value)`; an absent or null member is left alone.
template <class Read>
Status ReadStored(const json& obj, std::string_view key, Read&& read) {
  return utils::ReadMember(obj, key, utils::MemberMatch::ExactThenFold, utils::NullMember::Skip,
                           [&](const json& v, std::string_view) -> Status { return read(v); });
}

Status ReadText(const json& obj, std::string_view key, std::string& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "a string", v);
    out = **text;
    return Ok();
  });
}

Status ReadSecureText(const json& obj, std::string_view key, SecureString& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "a string", v);
    out.assign((*text)->data(), (*text)->size());
    return Ok();
  });
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto b = utils::JsonBool(v);
    if (!b) return DecodeError(key, "a boolean", v);
    out = *b;
    return Ok();
  });
}

Status ReadInt(const json& obj, std::string_view key, int& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto i = utils::JsonInt32(v);
    if (!i) return DecodeError(key, i.error() == utils::JsonFault::OutOfRange ? "an integer in range" : "an integer", v);
    out = *i;
    return Ok();
  });
}

// A key from its base64 text form; null and the empty text are the empty key.
template <class Key>
Result<Key> KeyFromJSON(const json& v, std::string_view what) {
  if (v.is_null()) return Key{};
  auto text = utils::JsonText(v);
  if (!text) return DecodeError(what, "a key in base64 text form", v);
  if ((*text)->empty()) return Key{};
  if constexpr (std::is_same_v<Key, asymkey::PrivateKey>) {
    return asymkey::PrivateKey::FromB64(**text);
  } else {
    return asymkey::PublicKey::FromB64(**text);
  }
}

template <class Key>
Status ReadKey(const json& obj, std::string_view key, Key& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    MORVA_ASSIGN_OR_RETURN(out, KeyFromJSON<Key>(v, key));
    return Ok();
  });
}

Status ReadTime(const json& obj, std::string_view key, std::optional<Time>& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "an RFC 3339 time text", v);
    MORVA_ASSIGN_OR_RETURN(out, Time::Parse(**text));
    return Ok();
  });
}

template <class T, class Fn>
Status ReadList(const json& obj, std::string_view key, std::vector<T>& out, Fn parse) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    if (!v.is_array()) return DecodeError(key, "an array", v);
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      MORVA_ASSIGN_OR_RETURN(T t, parse(item));
      out.push_back(std::move(t));
    }
    return Ok();
  });
}

template <class T, class Fn>
Status ReadObject(const json& obj, std::string_view key, T& out, Fn parse) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    MORVA_ASSIGN_OR_RETURN(out, parse(v));
    return Ok();
  });
}

Status RequireObject(const json& j, std::string_view what) {
  if (!j.is_object()) return DecodeError(what, "an object", j);
  return Ok();
}

template <class Key>
ojson KeyJSON(const Key& key) {
  if (key.IsEmpty()) return nullptr;
  return key.ToB64();
}

template <class Key>
ojson KeyListJSON(const std::vector<Key>& keys) {
  ojson a = ojson::array();
  for (const auto& k : keys) a.push_back(KeyJSON(k));
  return a;
}

Result<ojson> TimeJSON(const Time& t) {
  if (!t.InTextRange()) {
    return Fail(Error::Plain("json: cannot encode time: year outside of range [0,9999]"));
  }
  return ojson(t.Format());
}

template <class T>
Result<ojson> ListJSON(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& item : items) {
    MORVA_ASSIGN_OR_RETURN(ojson v, ToJSON(item));
    a.push_back(std::move(v));
  }
  return a;
}

template <class Tree>
void WipeTree(Tree& root) {
  std::vector<Tree*> stack{&root};
  while (!stack.empty()) {
    Tree* j = stack.back();
    stack.pop_back();
    if (j->is_string()) {
      auto& s = j->template get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    } else if (j->is_structured()) {
      for (auto& child : *j) stack.push_back(&child);
    }
  }
}

// Writes JSON values one after the other, compact, into one wiped buffer
// (invalid UTF-8 in texts as U+FFFD), with punctuation put in between; each
// value is wiped once written, also when writing fails.
class TextWriter {
 public:
  TextWriter()
      : serializer_(nlohmann::detail::output_adapter<char, SecureString>(out_), ' ',
                    nlohmann::json::error_handler_t::replace) {}
  void put(char c) { out_.push_back(c); }
  void put(ojson& value) {
    struct Wipe {
      ojson& v;
      ~Wipe() { WipeTree(v); }
    } wipe{value};
    serializer_.dump(value, false, false, 0);
  }
  SecureString take() { return std::move(out_); }

 private:
  SecureString out_;  // before serializer_, which writes into it
  nlohmann::detail::serializer<ojson> serializer_;
};

std::unexpected<Error> EncodeError(const std::exception& e) {
  return Fail(Error::Plain(fmt::format("json: cannot encode store: {}", e.what())));
}

Result<SecureString> Dump(ojson& tree) {
  try {
    TextWriter w;
    w.put(tree);
    return w.take();
  } catch (const std::exception& e) {
    WipeTree(tree);
    return EncodeError(e);
  }
}

Result<json> ParseTree(ByteView text) {
  auto tree = utils::ParseJson(AsText(text));
  if (!tree) return Fail(Error::Plain(fmt::format("json: cannot decode store: {}", tree.error().What)));
  return std::move(*tree);
}

// Holds its texts wiped when freed when they may hold secrets (`secret`):
// contacts and connectors are public data and skip the pass.
template <class Map, class Fn>
Status DecodeMap(ByteView text, Map& out, Fn parse, bool secret = true) {
  MORVA_ASSIGN_OR_RETURN(json tree, ParseTree(text));
  Status st = [&]() -> Status {
    if (tree.is_null()) return Ok();
    MORVA_TRY(RequireObject(tree, "store"));
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      MORVA_ASSIGN_OR_RETURN(auto value, parse(it.value()));
      // Members come in key order: each goes in at the end of the map.
      out.insert_or_assign(out.end(), it.key(), std::move(value));
    }
    return Ok();
  }();
  if (secret) WipeTree(tree);
  return st;
}

// A map store is one JSON object from key to record, in key order. It is
// written entry by entry (the same text as the whole object dumped at once),
// so a write costs time in proportion to the store, with no object to build
// and search on every insert.
template <class V>
Status PutMember(TextWriter& w, std::string_view key, const V& value) {
  MORVA_ASSIGN_OR_RETURN(ojson record, ToJSON(value));
  ojson name = std::string(key);
  w.put(name);
  w.put(':');
  w.put(record);
  return Ok();
}

template <class Map>
Result<SecureString> EncodeMap(const Map& m) {
  try {
    TextWriter w;
    w.put('{');
    bool first = true;
    for (const auto& [key, value] : m) {
      if (!first) w.put(',');
      first = false;
      MORVA_TRY(PutMember(w, key, value));
    }
    w.put('}');
    return w.take();
  } catch (const std::exception& e) {
    return EncodeError(e);
  }
}

// ------------------------------------------------------------------ the session-key cache store
//
// The cache store is written whole after every cached retrieval, so its
// writer only joins texts: each entry keeps the JSON text it was given when
// made or read (encryptionSessionCacheEntry::Text). The texts are exactly
// what the general writer puts out, so the bytes on disk do not depend on
// which path wrote them.

// True when nlohmann's compact dump writes `s` between two quotes unchanged:
// printable ASCII without '"' and '\'. Anything else takes the general path.
bool PlainText(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class Out>
void PutQuoted(Out& out, std::string_view s) {
  if (PlainText(s)) {
    out.push_back('"');
    out.append(s.data(), s.size());
    out.push_back('"');
    return;
  }
  // Escapes and invalid UTF-8 (written as U+FFFD) as the general writer does.
  TextWriter w;
  ojson value = std::string(s);
  w.put(value);
  const SecureString text = w.take();
  out.append(text.data(), text.size());
}

template <class Out>
void PutInt(Out& out, long long v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", v);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string_view View(const SecureString& s) { return std::string_view(s.data(), s.size()); }

// True when every byte of `s` is printable ASCII (0x20 to 0x7e) other than
// '\\'. Eight bytes at a time: a store holds some 300 such bytes per entry.
bool PrintableWithoutBackslash(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  std::uint64_t bad = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t below = (w - kOnes * 0x20) & ~w;              // a byte below 0x20
    const std::uint64_t above = (w + kOnes * (0x7f - 0x7e)) | w;       // a byte above 0x7e
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t isSlash = (slash - kOnes) & ~slash;             // a byte equal to '\\'
    bad |= (below | above | isSlash) & kHighs;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    bad |= (u < 0x20) | (u >= 0x7f) | (u == '\\');
  }
  return bad == 0;
}

// Reads the compact text of a cache store as the writer above puts it, and
// nothing else: any other form (spaces, escapes, non-ASCII, null, members in
// another order, a missing or repeated member, keys out of order) makes it
// give up, and the general reader, which accepts every form, takes over. It
// gives exactly what the general reader would for the texts it accepts.
//
// An entry's text is the stretch of the store it was read from, inside the
// decrypted store that `owner` holds (no copy, no allocation of its own).
class CacheStoreScanner {
 public:
  CacheStoreScanner(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), t_(text) {}

  // The entries, each with its text; false when the text is not in the
  // plain form (`out` then holds part of it).
  bool Scan(encryptionSessionsMap& out) {
    if (!Eat('{')) return false;
    if (Eat('}')) return pos_ == t_.size();
    std::string_view last;
    for (;;) {
      const std::size_t member = pos_;
      std::string_view key;
      if (!Quoted(key) || !Eat(':')) return false;
      if (!out.empty() && !(last < key)) return false;
      last = key;
      encryptionSessionCacheEntry e;
      if (!Entry(e)) return false;
      // The text read is the text the writer would give the entry when its
      // time is written back the same way (every other part is in plain form).
      if (timeAsWritten_) {
        e.Text = SharedText(owner_, t_.substr(member, pos_ - member));
      } else if (auto made = CacheMemberText(key, e)) {
        e.Text = std::move(*made);
      }
      // Keys come in order: each goes in at the end of the map.
      out.emplace_hint(out.end(), key, std::move(e));
      if (Eat('}')) return pos_ == t_.size();
      if (!Eat(',')) return false;
    }
  }

 private:
  bool Eat(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Lit(std::string_view lit) {
    if (t_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // A quoted text of printable ASCII without escapes.
  bool Quoted(std::string_view& out) {
    if (!Eat('"')) return false;
    const std::size_t start = pos_;
    const void* end = std::memchr(t_.data() + start, '"', t_.size() - start);
    if (end == nullptr) return false;
    const std::size_t n = static_cast<const char*>(end) - (t_.data() + start);
    if (!PrintableWithoutBackslash(t_.substr(start, n))) return false;
    out = t_.substr(start, n);
    pos_ = start + n + 1;
    return true;
  }
  bool Int32(int& out) {
    const bool negative = Eat('-');
    const std::size_t digits = pos_;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    const std::size_t n = pos_ - digits;
    // "0" alone or no leading zero; "-0" and fractions are left to the general reader.
    if (n == 0 || n > 10 || (t_[digits] == '0' && (n > 1 || negative))) return false;
    if (pos_ < t_.size() && (t_[pos_] == '.' || t_[pos_] == 'e' || t_[pos_] == 'E')) return false;
    long long v = 0;
    for (std::size_t i = digits; i < pos_; ++i) v = v * 10 + (t_[i] - '0');
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }
  bool Entry(encryptionSessionCacheEntry& e) {
    std::string_view b64, date, group, proxy, symEncKeyId;
    if (!Lit(R"({"b64SerializedSymKey":)") || !Quoted(b64)) return false;
    if (!Lit(R"(,"serializationDate":)") || !Quoted(date)) return false;
    if (!Lit(R"(,"retrievalDetails":{"flow":)") || !Int32(e.RetrievalDetails.Flow)) return false;
    if (!Lit(R"(,"groupId":)") || !Quoted(group)) return false;
    if (!Lit(R"(,"proxySessionId":)") || !Quoted(proxy)) return false;
    if (!Lit(R"(,"symEncKeyId":)") || !Quoted(symEncKeyId)) return false;
    if (!Lit("}}")) return false;
    auto when = Time::Parse(date);
    if (!when) return false;
    e.B64SerializedSymKey.assign(b64.data(), b64.size());
    e.SerializationDate = *when;
    e.RetrievalDetails.GroupId = group;
    e.RetrievalDetails.ProxySessionId = proxy;
    e.RetrievalDetails.SymEncKeyId = symEncKeyId;
    timeAsWritten_ = e.SerializationDate.Format() == date;
    return true;
  }

  std::shared_ptr<const void> owner_;
  std::string_view t_;
  std::size_t pos_ = 0;
  bool timeAsWritten_ = false;
};

// Puts the store's text into `out` (push_back and append, as a string has):
// the entries' own texts joined; an entry without one (made by hand) is
// encoded here.
template <class Out>
Status JoinCacheStore(const encryptionSessionsMap& m, Out& out) {
  try {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, e] : m) {
      if (!first) out.push_back(',');
      first = false;
      if (e.Text) {
        const std::string_view text = e.Text.view();
        out.append(text.data(), text.size());
      } else {
        MORVA_ASSIGN_OR_RETURN(SharedText text, CacheMemberText(key, e));
        out.append(text.view().data(), text.view().size());
      }
    }
    out.push_back('}');
    return Ok();
  } catch (const std::exception& e) {
    return EncodeError(e);
  }
}

// The store's text straight into a sealer, piece by piece.
struct SealerOut {
  symmetric_key::Sealer& sealer;
  void push_back(char c) { sealer.Append(c); }
  void append(const char* p, std::size_t n) { sealer.Append(std::string_view(p, n)); }
};

// Reads a cache store's text held by `owner` into `out`.
Status DecodeCacheStore(const std::shared_ptr<const void>& owner, std::string_view text, encryptionSessionsMap& out) {
  // The plain form the writer puts out is read straight into the map; any
  // other form goes through the general reader.
  encryptionSessionsMap read;
  // `owner` stays here: the general reader reads the text after the scanner.
  if (!CacheStoreScanner(owner, text).Scan(read)) {
    read.clear();
    MORVA_TRY(DecodeMap(AsBytes(text), read, CacheEntryFromJSON));
    for (auto& [key, e] : read) {
      // An entry whose time cannot be written keeps no text: the store
      // writer then fails on it as it always did.
      if (auto t = CacheMemberText(key, e)) e.Text = std::move(*t);
    }
  }
  if (out.empty()) {
    out.swap(read);
  } else {
    for (auto& [key, e] : read) out.insert_or_assign(key, std::move(e));
  }
  return Ok();
}

}  // namespace

Result<SharedText> ContactMemberText(std::string_view id, const std::shared_ptr<const contact>& c) {
  try {
    TextWriter w;
    MORVA_TRY(PutMember(w, id, c));
    return SharedText(w.take());
  } catch (const std::exception& e) {
    return EncodeError(e);
  }
}

Result<SharedText> CacheMemberText(std::string_view sessionId, const encryptionSessionCacheEntry& e) {
  if (!e.SerializationDate.InTextRange()) {
    return Fail(Error::Plain("json: cannot encode time: year outside of range [0,9999]"));
  }
  try {
    const EncryptionSessionRetrievalDetails& d = e.RetrievalDetails;
    SecureString out;
    out.reserve(sessionId.size() + e.B64SerializedSymKey.size() + d.GroupId.size() + d.ProxySessionId.size() +
                d.SymEncKeyId.size() + 170);
    PutQuoted(out, sessionId);
    out.append(R"(:{"b64SerializedSymKey":)");
    PutQuoted(out, View(e.B64SerializedSymKey));
    out.append(R"(,"serializationDate":)");
    PutQuoted(out, e.SerializationDate.Format());
    out.append(R"(,"retrievalDetails":{"flow":)");
    PutInt(out, d.Flow);
    out.append(R"(,"groupId":)");
    PutQuoted(out, d.GroupId);
    out.append(R"(,"proxySessionId":)");
    PutQuoted(out, d.ProxySessionId);
    out.append(R"(,"symEncKeyId":)");
    PutQuoted(out, d.SymEncKeyId);
    out.append("}}");
    return SharedText(std::move(out));
  } catch (const std::exception& ex) {
    return EncodeError(ex);
  }
}

// ------------------------------------------------------------------ writers

Result<ojson> ToJSON(const device& d) {
  ojson j = ojson::object();
  j["id"] = d.Id;
  j["signingKey"] = KeyJSON(d.SigningKey);
  j["encryptionKey"] = KeyJSON(d.EncryptionKey);
  return j;
}

Result<ojson> ToJSON(const contact& c) {
  ojson j = ojson::object();
  j["id"] = c.Id;
  j["isGroup"] = c.IsGroup;
  try {
    j["sigchain"] = sigchain::ToJSON(c.Sigchain);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(fmt::format("json: cannot encode sigchain: {}", e.what())));
  }
  MORVA_ASSIGN_OR_RETURN(j["devices"], ListJSON(c.Devices));
  return j;
}

Result<ojson> ToJSON(const std::shared_ptr<const contact>& c) {
  if (!c) return ojson(nullptr);
  return ToJSON(*c);
}

Result<ojson> ToJSON(const currentDevice& d) {
  ojson j = ojson::object();
  j["userId"] = d.UserId;
  j["deviceId"] = d.DeviceId;
  j["signingPrivateKey"] = KeyJSON(d.SigningPrivateKey);
  j["encryptionPrivateKey"] = KeyJSON(d.EncryptionPrivateKey);
  j["oldSigningPrivateKeys"] = KeyListJSON(d.OldSigningPrivateKeys);
  j["oldEncryptionPrivateKeys"] = KeyListJSON(d.OldEncryptionPrivateKeys);
  if (!d.PendingSigningPrivateKey.IsEmpty() || !d.PendingEncryptionPrivateKey.IsEmpty()) {
    j["pendingSigningPrivateKey"] = KeyJSON(d.PendingSigningPrivateKey);
    j["pendingEncryptionPrivateKey"] = KeyJSON(d.PendingEncryptionPrivateKey);
  }
  if (!d.PendingSubIdentities.empty()) {
    ojson list = ojson::array();
    for (const pendingSubIdentity& p : d.PendingSubIdentities) {
      ojson item = ojson::object();
      item["deviceId"] = p.DeviceId;
      item["deviceName"] = p.DeviceName;
      item["backupKey"] = utils::Base64Encode(p.BackupKey);
      list.push_back(std::move(item));
    }
    j["pendingSubIdentities"] = std::move(list);
  }
  if (!d.PendingGroups.empty()) {
    ojson list = ojson::array();
    for (const pendingGroup& p : d.PendingGroups) {
      ojson item = ojson::object();
      item["name"] = p.Name;
      auto g = ToJSON(p.Group);
      auto c = ToJSON(p.Contact);
      if (!g || !c) {
        WipeTree(list);
        WipeTree(j);
        return Forward(g ? c.error() : g.error());
      }
      item["group"] = std::move(*g);
      item["contact"] = std::move(*c);
      item["started"] = p.Started;
      list.push_back(std::move(item));
    }
    j["pendingGroups"] = std::move(list);
  }
  if (d.DeviceExpires) {
    auto t = TimeJSON(*d.DeviceExpires);
    if (!t) {
      WipeTree(j);
      return Forward(t.error());
    }
    j["deviceExpires"] = std::move(*t);
  } else {
    j["deviceExpires"] = nullptr;
  }
  return j;
}

Result<ojson> ToJSON(const groupKey& k) {
  ojson j = ojson::object();
  j["messageId"] = k.MessageId;
  j["signingPrivateKey"] = KeyJSON(k.SigningPrivateKey);
  j["encryptionPrivateKey"] = KeyJSON(k.EncryptionPrivateKey);
  return j;
}

Result<ojson> ToJSON(const groupMember& m) {
  ojson j = ojson::object();
  j["id"] = m.Id;
  j["isAdmin"] = m.IsAdmin;
  return j;
}

Result<ojson> ToJSON(const group& g) {
  ojson j = ojson::object();
  j["id"] = g.Id;
  j["deviceId"] = g.DeviceId;
  MORVA_ASSIGN_OR_RETURN(j["deviceExpires"], TimeJSON(g.DeviceExpires));
  Status st = [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(j["currentKey"], ToJSON(g.CurrentKey));
    MORVA_ASSIGN_OR_RETURN(j["oldKeys"], ListJSON(g.OldKeys));
    MORVA_ASSIGN_OR_RETURN(j["members"], ListJSON(g.Members));
    return Ok();
  }();
  if (!st) {
    WipeTree(j);
    return Forward(st.error());
  }
  return j;
}

Result<ojson> ToJSON(const common_models::Connector& c) {
  ojson j = ojson::object();
  j["morva_id"] = c.MorvaId;
  j["type"] = c.Type;
  j["value"] = c.Value;
  j["id"] = c.Id;
  j["state"] = c.State;
  return j;
}

Result<ojson> ToJSON(const EncryptionSessionRetrievalDetails& d) {
  ojson j = ojson::object();
  j["flow"] = d.Flow;
  j["groupId"] = d.GroupId;
  j["proxySessionId"] = d.ProxySessionId;
  j["symEncKeyId"] = d.SymEncKeyId;
  return j;
}

Result<ojson> ToJSON(const encryptionSessionCacheEntry& e) {
  MORVA_ASSIGN_OR_RETURN(ojson date, TimeJSON(e.SerializationDate));
  MORVA_ASSIGN_OR_RETURN(ojson details, ToJSON(e.RetrievalDetails));
  ojson j = ojson::object();
  j["b64SerializedSymKey"] = std::string(e.B64SerializedSymKey.data(), e.B64SerializedSymKey.size());
  j["serializationDate"] = std::move(date);
  j["retrievalDetails"] = std::move(details);
  return j;
}

// ------------------------------------------------------------------ readers

Result<device> DeviceFromJSON(const json& j) {
  device d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "device"));
  MORVA_TRY(ReadText(j, "id", d.Id));
  MORVA_TRY(ReadKey(j, "signingKey", d.SigningKey));
  MORVA_TRY(ReadKey(j, "encryptionKey", d.EncryptionKey));
  return d;
}

Result<contact> ContactFromJSON(const json& j) {
  contact c;
  if (j.is_null()) return c;
  MORVA_TRY(RequireObject(j, "contact"));
  MORVA_TRY(ReadText(j, "id", c.Id));
  MORVA_TRY(ReadBool(j, "isGroup", c.IsGroup));
  auto chainFromJSON = [](const json& chain) -> Result<sigchain::Sigchain> {
    MORVA_TRY(RequireObject(chain, "sigchain"));
    return sigchain::SigchainFromJSON(chain);
  };
  MORVA_TRY(ReadObject(j, "sigchain", c.Sigchain, chainFromJSON));
  MORVA_TRY(ReadList(j, "devices", c.Devices, DeviceFromJSON));
  return c;
}

Result<pendingSubIdentity> PendingSubIdentityFromJSON(const json& j) {
  MORVA_TRY(RequireObject(j, "pending sub-identity"));
  pendingSubIdentity p;
  MORVA_TRY(ReadText(j, "deviceId", p.DeviceId));
  MORVA_TRY(ReadText(j, "deviceName", p.DeviceName));
  SecureString text;
  MORVA_TRY(ReadSecureText(j, "backupKey", text));
  auto bytes = utils::Base64Decode(View(text));
  if (!bytes) return Fail(Error::Plain("json: cannot decode backupKey: not base64"));
  p.BackupKey.assign(bytes->begin(), bytes->end());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (p.DeviceId.empty() || p.BackupKey.empty()) {
    return Fail(Error::Plain("json: cannot decode pending sub-identity: a device id and an identity are required"));
  }
  return p;
}

Result<pendingGroup> PendingGroupFromJSON(const json& j) {
  MORVA_TRY(RequireObject(j, "pending group"));
  pendingGroup p;
  MORVA_TRY(ReadText(j, "name", p.Name));
  MORVA_TRY(ReadObject(j, "group", p.Group, GroupFromJSON));
  MORVA_TRY(ReadObject(j, "contact", p.Contact, ContactFromJSON));
  MORVA_TRY(ReadBool(j, "started", p.Started));
  if (p.Group.Id.empty() || p.Group.Id != p.Contact.Id || p.Contact.Sigchain.Blocks.size() != 2) {
    return Fail(Error::Plain("json: cannot decode pending group: a group, its contact and its two blocks are required"));
  }
  return p;
}

Result<currentDevice> CurrentDeviceFromJSON(const json& j) {
  currentDevice d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "current device"));
  MORVA_TRY(ReadText(j, "userId", d.UserId));
  MORVA_TRY(ReadText(j, "deviceId", d.DeviceId));
  MORVA_TRY(ReadKey(j, "signingPrivateKey", d.SigningPrivateKey));
  MORVA_TRY(ReadKey(j, "encryptionPrivateKey", d.EncryptionPrivateKey));
  auto privateKey = [](const json& v) { return KeyFromJSON<asymkey::PrivateKey>(v, "private key"); };
  MORVA_TRY(ReadList(j, "oldSigningPrivateKeys", d.OldSigningPrivateKeys, privateKey));
  MORVA_TRY(ReadList(j, "oldEncryptionPrivateKeys", d.OldEncryptionPrivateKeys, privateKey));
  MORVA_TRY(ReadTime(j, "deviceExpires", d.DeviceExpires));
  MORVA_TRY(ReadKey(j, "pendingSigningPrivateKey", d.PendingSigningPrivateKey));
  MORVA_TRY(ReadKey(j, "pendingEncryptionPrivateKey", d.PendingEncryptionPrivateKey));
  MORVA_TRY(ReadList(j, "pendingSubIdentities", d.PendingSubIdentities, PendingSubIdentityFromJSON));
  MORVA_TRY(ReadList(j, "pendingGroups", d.PendingGroups, PendingGroupFromJSON));
  return d;
}

Result<groupKey> GroupKeyFromJSON(const json& j) {
  groupKey k;
  if (j.is_null()) return k;
  MORVA_TRY(RequireObject(j, "group key"));
  MORVA_TRY(ReadText(j, "messageId", k.MessageId));
  MORVA_TRY(ReadKey(j, "signingPrivateKey", k.SigningPrivateKey));
  MORVA_TRY(ReadKey(j, "encryptionPrivateKey", k.EncryptionPrivateKey));
  return k;
}

Result<groupMember> GroupMemberFromJSON(const json& j) {
  groupMember m;
  if (j.is_null()) return m;
  MORVA_TRY(RequireObject(j, "group member"));
  MORVA_TRY(ReadText(j, "id", m.Id));
  MORVA_TRY(ReadBool(j, "isAdmin", m.IsAdmin));
  return m;
}

Result<group> GroupFromJSON(const json& j) {
  group g;
  if (j.is_null()) return g;
  MORVA_TRY(RequireObject(j, "group"));
  MORVA_TRY(ReadText(j, "id", g.Id));
  MORVA_TRY(ReadText(j, "deviceId", g.DeviceId));
  std::optional<Time> expires;
  MORVA_TRY(ReadTime(j, "deviceExpires", expires));
  if (expires) g.DeviceExpires = *expires;
  MORVA_TRY(ReadObject(j, "currentKey", g.CurrentKey, GroupKeyFromJSON));
  MORVA_TRY(ReadList(j, "oldKeys", g.OldKeys, GroupKeyFromJSON));
  MORVA_TRY(ReadList(j, "members", g.Members, GroupMemberFromJSON));
  return g;
}

Result<common_models::Connector> ConnectorFromJSON(const json& j) {
  common_models::Connector c;
  if (j.is_null()) return c;
  MORVA_TRY(RequireObject(j, "connector"));
  MORVA_TRY(ReadText(j, "morva_id", c.MorvaId));
  MORVA_TRY(ReadText(j, "type", c.Type));
  MORVA_TRY(ReadText(j, "value", c.Value));
  MORVA_TRY(ReadText(j, "id", c.Id));
  MORVA_TRY(ReadText(j, "state", c.State));
  return c;
}

Result<EncryptionSessionRetrievalDetails> RetrievalDetailsFromJSON(const json& j) {
  EncryptionSessionRetrievalDetails d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "retrieval details"));
  MORVA_TRY(ReadInt(j, "flow", d.Flow));
  MORVA_TRY(ReadText(j, "groupId", d.GroupId));
  MORVA_TRY(ReadText(j, "proxySessionId", d.ProxySessionId));
  MORVA_TRY(ReadText(j, "symEncKeyId", d.SymEncKeyId));
  return d;
}

Result<encryptionSessionCacheEntry> CacheEntryFromJSON(const json& j) {
  encryptionSessionCacheEntry e;
  if (j.is_null()) return e;
  MORVA_TRY(RequireObject(j, "cache entry"));
  MORVA_TRY(ReadSecureText(j, "b64SerializedSymKey", e.B64SerializedSymKey));
  std::optional<Time> date;
  MORVA_TRY(ReadTime(j, "serializationDate", date));
  if (date) e.SerializationDate = *date;
  MORVA_TRY(ReadObject(j, "retrievalDetails", e.RetrievalDetails, RetrievalDetailsFromJSON));
  return e;
}

// ------------------------------------------------------------------ stores

Result<SecureString> EncodeStore(const currentDevice& d) {
  MORVA_ASSIGN_OR_RETURN(ojson tree, ToJSON(d));
  return Dump(tree);
}
Result<SecureString> EncodeStore(const contactsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const sharedContactsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const connectorsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const groupsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const encryptionSessionsMap& m) {
  SecureString out;
  MORVA_TRY(JoinCacheStore(m, out));
  return out;
}

Status SealStore(const encryptionSessionsMap& m, symmetric_key::Sealer& sealer) {
  SealerOut out{sealer};
  return JoinCacheStore(m, out);
}

Status DecodeStore(ByteView text, currentDevice& out) {
  MORVA_ASSIGN_OR_RETURN(json tree, ParseTree(text));
  Status st = [&]() -> Status {
    if (tree.is_null()) return Ok();
    MORVA_ASSIGN_OR_RETURN(out, CurrentDeviceFromJSON(tree));
    return Ok();
  }();
  WipeTree(tree);
  return st;
}
Status DecodeStore(ByteView text, contactsMap& out) { return DecodeMap(text, out, ContactFromJSON, false); }
Status DecodeStore(ByteView text, sharedContactsMap& out) {
  return DecodeMap(
      text, out,
      [](const json& j) -> Result<std::shared_ptr<const contact>> {
        MORVA_ASSIGN_OR_RETURN(contact c, ContactFromJSON(j));
        return std::make_shared<const contact>(std::move(c));
      },
      false);
}
Status DecodeStore(ByteView text, connectorsMap& out) { return DecodeMap(text, out, ConnectorFromJSON, false); }
Status DecodeStore(ByteView text, groupsMap& out) { return DecodeMap(text, out, GroupFromJSON); }
Status DecodeStore(ByteView text, encryptionSessionsMap& out) {
  // The entries' texts point into the store's text: they need a copy that
  // lives as long as they do.
  auto owner = std::make_shared<const SecureString>(reinterpret_cast<const char*>(text.data()), text.size());
  const std::string_view view(*owner);
  return DecodeCacheStore(owner, view, out);
}

Status DecodeStore(std::shared_ptr<const SecureBytes> text, encryptionSessionsMap& out) {
  const std::string_view view = AsText(*text);
  return DecodeCacheStore(text, view, out);
}

void WipeJSON(json& j) { WipeTree(j); }
void WipeJSON(ojson& j) { WipeTree(j); }

}  // namespace morva::sdk
