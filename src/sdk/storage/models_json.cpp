#include "sdk/storage/models_json.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/storage/contacts_reader.hpp"
#include "sdk/storage/record_layouts.hpp"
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

Status RequireObject(const json& j, std::string_view what) {
  if (!j.is_object()) return DecodeError(what, "an object", j);
  return Ok();
}

Result<ojson> TimeJSON(const Time& t) {
  if (!t.InTextRange()) {
    return Fail(Error::Plain("json: cannot encode time: year outside of range [0,9999]"));
  }
  return ojson(t.Format());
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
bool PlainText(std::string_view s) { return utils::PlainJsonRun<0x7e>(s) == s.size(); }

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
    const std::size_t n = utils::PlainJsonRun<0x7e>(t_.substr(start));
    if (start + n == t_.size() || t_[start + n] != '"') return false;  // an escape, a byte past ASCII, or no end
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

// Adds the entries of a store read whole to the map being read into.
template <class Map>
void MergeInto(Map& out, Map& read) {
  if (out.empty()) {
    out.swap(read);
  } else {
    for (auto& [key, value] : read) out.insert_or_assign(key, std::move(value));
  }
}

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
  MergeInto(out, read);
  return Ok();
}

}  // namespace

asymkey::PublicKey StoredPublicKey(std::string text) {
  if (text.empty()) return asymkey::PublicKey{};
  return asymkey::PublicKey::FromB64Deferred(std::move(text));
}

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

// ------------------------------------------------------------------ record codecs
//
// A record is written and read member by member, as its layout lists them
// (record_layouts.hpp).

namespace {

using layout::kLayout;

// How a member's value is written and read; `what` names it in errors. The
// primary template serves the records.
template <class T>
struct Codec;

template <class M>
inline constexpr bool kIsListPart = false;
template <class Rec, class E>
inline constexpr bool kIsListPart<layout::ListPart<Rec, E>> = true;

template <class Rec>
Result<ojson> WriteRecord(const Rec& r) {
  ojson j = ojson::object();
  Status st = Ok();
  auto put = [&](const auto& m) {
    using T = std::remove_cvref_t<decltype(r.*(m.Field))>;
    Result<ojson> v = ojson();
    if constexpr (kIsListPart<std::remove_cvref_t<decltype(m)>>) {
      if (std::ranges::none_of(r.*(m.Field), m.Takes)) return true;
      v = Codec<T>::Write(r.*(m.Field), m.Takes);
    } else {
      if (m.Written != nullptr && !m.Written(r)) return true;
      v = Codec<T>::Write(r.*(m.Field));
    }
    if (!v) {
      st = Forward(v.error());
      return false;
    }
    j[std::string(m.Key)] = std::move(*v);
    return true;
  };
  std::apply([&](const auto&... m) { static_cast<void>((put(m) && ...)); }, kLayout<Rec>.Members);
  if (!st) {
    WipeTree(j);  // key material already written
    return Forward(st.error());
  }
  return j;
}

template <class Rec>
Result<Rec> ReadRecord(const json& j) {
  Rec r;
  if (j.is_null() && kLayout<Rec>.Check == nullptr) return r;
  MORVA_TRY(RequireObject(j, kLayout<Rec>.Name));
  Status st = Ok();
  auto get = [&](const auto& m) {
    using T = std::remove_cvref_t<decltype(r.*(m.Field))>;
    if constexpr (kIsListPart<std::remove_cvref_t<decltype(m)>>) {
      st = ReadStored(j, m.Key, [&](const json& v) -> Status {
        T part;
        MORVA_TRY(Codec<T>::Read(v, m.Key, part));
        T& all = r.*(m.Field);
        all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        return Ok();
      });
    } else {
      st = ReadStored(j, m.Key, [&](const json& v) { return Codec<T>::Read(v, m.Key, r.*(m.Field)); });
    }
    return st.has_value();
  };
  std::apply([&](const auto&... m) { static_cast<void>((get(m) && ...)); }, kLayout<Rec>.Members);
  if (!st) return Forward(st.error());
  if (kLayout<Rec>.Check != nullptr) MORVA_TRY(kLayout<Rec>.Check(r));
  return r;
}

template <class T>
struct Codec {
  static constexpr std::string_view kElement = kLayout<T>.Name;
  static Result<ojson> Write(const T& v) { return WriteRecord(v); }
  static Status Read(const json& v, std::string_view, T& out) {
    MORVA_ASSIGN_OR_RETURN(out, ReadRecord<T>(v));
    return Ok();
  }
};

// Texts, booleans and ints: written as they are, read by the strict value
// readers (no conversion between JSON types).
template <class T>
concept PlainValue =
    std::same_as<T, std::string> || std::same_as<T, SecureString> || std::same_as<T, bool> || std::same_as<T, int>;

template <PlainValue T>
struct Codec<T> {
  static Result<ojson> Write(const T& v) {
    if constexpr (std::is_same_v<T, SecureString>) return ojson(std::string(v.data(), v.size()));
    else return ojson(v);
  }
  static Status Read(const json& v, std::string_view what, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      auto b = utils::JsonBool(v);
      if (!b) return DecodeError(what, "a boolean", v);
      out = *b;
    } else if constexpr (std::is_same_v<T, int>) {
      auto i = utils::JsonInt32(v);
      if (!i) {
        return DecodeError(what, i.error() == utils::JsonFault::OutOfRange ? "an integer in range" : "an integer", v);
      }
      out = *i;
    } else {
      auto text = utils::JsonText(v);
      if (!text) return DecodeError(what, "a string", v);
      out.assign((*text)->data(), (*text)->size());
    }
    return Ok();
  }
};

// Bytes as their standard base64 text (a secret: read through a wiped text).
template <>
struct Codec<SecureBytes> {
  static Result<ojson> Write(const SecureBytes& v) { return ojson(utils::Base64Encode(v)); }
  static Status Read(const json& v, std::string_view what, SecureBytes& out) {
    SecureString text;
    MORVA_TRY(Codec<SecureString>::Read(v, what, text));
    auto bytes = utils::Base64Decode(std::string_view(text.data(), text.size()));
    if (!bytes) return Fail(Error::Plain(fmt::format("json: cannot decode {}: not base64", what)));
    out.assign(bytes->begin(), bytes->end());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return Ok();
  }
};

// A key as its base64 text form; an empty key is written as null, and null
// and the empty text read as the empty key.
template <class Key>
struct KeyCodec {
  static Result<ojson> Write(const Key& key) {
    if (key.IsEmpty()) return ojson(nullptr);
    return ojson(key.ToB64());
  }
  static Status Read(const json& v, std::string_view what, Key& out) {
    out = Key{};
    if (v.is_null()) return Ok();
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(what, "a key in base64 text form", v);
    if constexpr (std::is_same_v<Key, asymkey::PublicKey>) {
      out = StoredPublicKey(**text);
    } else if (!(*text)->empty()) {
      MORVA_ASSIGN_OR_RETURN(out, Key::FromB64(**text));
    }
    return Ok();
  }
};
template <>
struct Codec<asymkey::PublicKey> : KeyCodec<asymkey::PublicKey> {};
template <>
struct Codec<asymkey::PrivateKey> : KeyCodec<asymkey::PrivateKey> {
  static constexpr std::string_view kElement = "private key";
};

template <>
struct Codec<Time> {
  static Result<ojson> Write(const Time& t) { return TimeJSON(t); }
  static Status Read(const json& v, std::string_view what, Time& out) {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(what, "an RFC 3339 time text", v);
    MORVA_ASSIGN_OR_RETURN(out, Time::Parse(**text));
    return Ok();
  }
};

// An absent time is written as null.
template <>
struct Codec<std::optional<Time>> {
  static Result<ojson> Write(const std::optional<Time>& t) {
    if (!t) return ojson(nullptr);
    return TimeJSON(*t);
  }
  static Status Read(const json& v, std::string_view what, std::optional<Time>& out) {
    Time t;
    MORVA_TRY(Codec<Time>::Read(v, what, t));
    out = t;
    return Ok();
  }
};

template <>
struct Codec<sigchain::Sigchain> {
  static Result<ojson> Write(const sigchain::Sigchain& chain) {
    try {
      return sigchain::ToJSON(chain);
    } catch (const std::exception& e) {
      return Fail(Error::Plain(fmt::format("json: cannot encode sigchain: {}", e.what())));
    }
  }
  static Status Read(const json& v, std::string_view, sigchain::Sigchain& out) {
    MORVA_TRY(RequireObject(v, "sigchain"));
    MORVA_ASSIGN_OR_RETURN(out, sigchain::SigchainFromJSON(v));
    return Ok();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // The items `takes` takes (all when null).
  static Result<ojson> Write(const std::vector<T>& items, bool (*takes)(const T&) = nullptr) {
    ojson a = ojson::array();
    for (const T& item : items) {
      if (takes != nullptr && !takes(item)) continue;
      Result<ojson> v = Codec<T>::Write(item);
      if (!v) {
        WipeTree(a);
        return Forward(v.error());
      }
      a.push_back(std::move(*v));
    }
    return a;
  }
  static Status Read(const json& v, std::string_view what, std::vector<T>& out) {
    if (!v.is_array()) return DecodeError(what, "an array", v);
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      T t;
      MORVA_TRY(Codec<T>::Read(item, Codec<T>::kElement, t));
      out.push_back(std::move(t));
    }
    return Ok();
  }
};

}  // namespace

// ------------------------------------------------------------------ records

Result<ojson> ToJSON(const device& d) { return WriteRecord(d); }
Result<ojson> ToJSON(const contact& c) { return WriteRecord(c); }
Result<ojson> ToJSON(const std::shared_ptr<const contact>& c) {
  if (!c) return ojson(nullptr);
  return WriteRecord(*c);
}
Result<ojson> ToJSON(const currentDevice& d) { return WriteRecord(d); }
Result<ojson> ToJSON(const groupKey& k) { return WriteRecord(k); }
Result<ojson> ToJSON(const groupMember& m) { return WriteRecord(m); }
Result<ojson> ToJSON(const group& g) { return WriteRecord(g); }
Result<ojson> ToJSON(const common_models::Connector& c) { return WriteRecord(c); }
Result<ojson> ToJSON(const EncryptionSessionRetrievalDetails& d) { return WriteRecord(d); }
Result<ojson> ToJSON(const encryptionSessionCacheEntry& e) { return WriteRecord(e); }

Result<device> DeviceFromJSON(const json& j) { return ReadRecord<device>(j); }
Result<contact> ContactFromJSON(const json& j) { return ReadRecord<contact>(j); }
Result<currentDevice> CurrentDeviceFromJSON(const json& j) { return ReadRecord<currentDevice>(j); }
Result<groupKey> GroupKeyFromJSON(const json& j) { return ReadRecord<groupKey>(j); }
Result<groupMember> GroupMemberFromJSON(const json& j) { return ReadRecord<groupMember>(j); }
Result<group> GroupFromJSON(const json& j) { return ReadRecord<group>(j); }
Result<common_models::Connector> ConnectorFromJSON(const json& j) { return ReadRecord<common_models::Connector>(j); }
Result<EncryptionSessionRetrievalDetails> RetrievalDetailsFromJSON(const json& j) {
  return ReadRecord<EncryptionSessionRetrievalDetails>(j);
}
Result<encryptionSessionCacheEntry> CacheEntryFromJSON(const json& j) {
  return ReadRecord<encryptionSessionCacheEntry>(j);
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
  // The plain form the writer puts out is read straight into the contacts;
  // any other form goes through the general reader.
  sharedContactsMap read;
  if (!ScanContactsStore(AsText(text), read)) {
    read.clear();
    MORVA_TRY(DecodeMap(
        text, read,
        [](const json& j) -> Result<std::shared_ptr<const contact>> {
          MORVA_ASSIGN_OR_RETURN(contact c, ContactFromJSON(j));
          return std::make_shared<const contact>(std::move(c));
        },
        false));
  }
  MergeInto(out, read);
  return Ok();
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
