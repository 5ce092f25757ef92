// Strict JSON reading and writing for the records of the Tovan API client.
//
// Writing (requests): `apiEncode` turns a value into JSON; a record's writer
// puts every member with a key, and leaves out the "omit when empty" members
// when they are empty (empty text, false, 0, empty list or map, absent).
//
// Reading (answers): `apiDecode` fills a value from JSON with the wire rules
// of the server's answers:
// - unknown members are ignored; a missing or null member leaves the value
//   empty (empty text, 0, false, empty list or map, absent optional, zero
//   time, empty key);
// - a member of the wrong JSON type fails the whole answer: a number or a
//   bool where text is due, a float, a bool or a text where an integer is
//   due (1.0 and 1e2 included), anything but true/false where a bool is due;
//   nlohmann's own conversions would accept several of these silently;
// - public keys are read from standard base64 of SubjectPublicKeyInfo DER,
//   times from RFC 3339 texts, chain blocks by the chain's own reader;
// - a few members have no fixed key and are matched by name in any letter
//   case (`FoldField`): "NbPage" is filled from "nbpage" or "NBPAGE" but not
//   from "nb_page".
//
// Failures inside the readers are texts naming the member path; the entry
// points (`DecodeAnswer`, `EncodeBody`) turn them into plain errors with the
// call trace. No nlohmann exception leaves this file's functions.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/common/time.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"

namespace morva::sdk {

// Answers are read into nlohmann::json; request bodies are written as
// ordered JSON so that members go out in record order.
using ApiJson = nlohmann::json;
using ApiOutJson = nlohmann::ordered_json;

// Internal result of the readers: the failure is a text made of the member
// path and the reason (".results[2].transaction: expected ..."); a failure
// at the value itself has no path (": expected ...").
using JsonStatus = std::expected<void, std::string>;

// ------------------------------------------------------------------ reading

// Text of the JSON type of a value, for messages ("number", "string", ...).
std::string_view JsonTypeName(const ApiJson& v);

JsonStatus apiDecode(const ApiJson& v, std::string& out);
JsonStatus apiDecode(const ApiJson& v, std::int64_t& out);
JsonStatus apiDecode(const ApiJson& v, bool& out);
JsonStatus apiDecode(const ApiJson& v, Time& out);
JsonStatus apiDecode(const ApiJson& v, asymkey::PublicKey& out);
JsonStatus apiDecode(const ApiJson& v, sigchain::Block& out);
// Any JSON value, kept as it is (null included), unless its arrays and
// objects nest deeper than kMaxKeptJsonDepth.
inline constexpr std::size_t kMaxKeptJsonDepth = 256;
JsonStatus apiDecode(const ApiJson& v, ApiJson& out);
// True when arrays and objects in `v` nest deeper than `limit` (iterative).
bool JsonNestingExceeds(const ApiJson& v, std::size_t limit);

template <class T>
JsonStatus apiDecode(const ApiJson& v, std::vector<T>& out);
template <class T>
JsonStatus apiDecode(const ApiJson& v, std::map<std::string, T>& out);
template <class T>
JsonStatus apiDecode(const ApiJson& v, std::optional<T>& out);

// Prefixes a failure text with a member or index step.
std::string JsonPathJoin(std::string_view step, const std::string& inner);

// Checks that a record's value is an object. Returns false (with `st` set to
// success) when it is null: the record stays empty. Returns false with `st`
// set to the failure for any other non-object value.
bool JsonRecordStart(const ApiJson& v, std::string_view record, JsonStatus& st);

// Reads one member of a record with `apiDecode` (null included), naming the
// member in a failure.
template <class T>
JsonStatus ReadApiMember(const ApiJson& obj, std::string_view name, utils::MemberMatch rule, T& ref) {
  return utils::ReadMember(obj, name, rule, utils::NullMember::Read,
                           [&](const ApiJson& v, std::string_view matched) -> JsonStatus {
                             auto st = apiDecode(v, ref);
                             if (!st) return std::unexpected(JsonPathJoin(matched, st.error()));
                             return {};
                           });
}

// The member whose name equals `Name` ignoring ASCII letter case. When the
// object holds several such members, an exact match wins, else the first in
// byte order of the names.
const ApiJson* FindFolded(const ApiJson& obj, std::string_view name, std::string* matched);

// A member the operation cannot do without: absent or null, it fails the
// answer (a well-formed answer of another shape is not an empty success).
JsonStatus MissingMember(const ApiJson& obj, std::string_view name, utils::MemberMatch rule);

// Reads one member of a record under `Rule`; a `Needed` member must be there.
template <utils::MemberMatch Rule, bool Needed, class T>
JsonStatus ReadRecordMember(const ApiJson& obj, std::string_view key, T& ref) {
  if constexpr (Needed) {
    if (auto st = MissingMember(obj, key, Rule); !st) return st;
  }
  return ReadApiMember(obj, key, Rule, ref);
}

// Matched by its exact key ...
template <class T>
struct Field {
  std::string_view Key;
  T& Ref;
  JsonStatus Read(const ApiJson& obj) const { return ReadRecordMember<utils::MemberMatch::Exact, false>(obj, Key, Ref); }
};
// ... or by its name in any letter case (an exact match first).
template <class T>
struct FoldField {
  std::string_view Key;
  T& Ref;
  JsonStatus Read(const ApiJson& obj) const {
    return ReadRecordMember<utils::MemberMatch::ExactThenFold, false>(obj, Key, Ref);
  }
};
// The same two, for members the operation needs.
template <class T>
struct Need {
  std::string_view Key;
  T& Ref;
  JsonStatus Read(const ApiJson& obj) const { return ReadRecordMember<utils::MemberMatch::Exact, true>(obj, Key, Ref); }
};
template <class T>
struct NeedFold {
  std::string_view Key;
  T& Ref;
  JsonStatus Read(const ApiJson& obj) const {
    return ReadRecordMember<utils::MemberMatch::ExactThenFold, true>(obj, Key, Ref);
  }
};

template <class T>
Field(std::string_view, T&) -> Field<T>;
template <class T>
FoldField(std::string_view, T&) -> FoldField<T>;
template <class T>
Need(std::string_view, T&) -> Need<T>;
template <class T>
NeedFold(std::string_view, T&) -> NeedFold<T>;

// Reads a record: `JsonRecordStart`, then each field in turn, stopping at the
// first failure.
template <class... Fs>
JsonStatus ReadRecord(const ApiJson& v, std::string_view record, const Fs&... fields) {
  JsonStatus st;
  if (!JsonRecordStart(v, record, st)) return st;
  static_cast<void>(((st = fields.Read(v), st.has_value()) && ...));
  return st;
}

template <class T>
JsonStatus apiDecode(const ApiJson& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(std::string(": expected an array, got ").append(JsonTypeName(v)));
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto st = apiDecode(v[i], out[i]);
    if (!st) {
      // Appended, not "[" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on
      // the insertion at the front that operator+ makes.
      std::string step = "[";
      step.append(std::to_string(i)).push_back(']');
      return std::unexpected(JsonPathJoin(step, st.error()));
    }
  }
  return {};
}

template <class T>
JsonStatus apiDecode(const ApiJson& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(std::string(": expected an object, got ").append(JsonTypeName(v)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    auto st = apiDecode(it.value(), value);
    if (!st) return std::unexpected(JsonPathJoin(it.key(), st.error()));
    out.insert_or_assign(out.end(), it.key(), std::move(value));  // members come in key order
  }
  return {};
}

template <class T>
JsonStatus apiDecode(const ApiJson& v, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return {};
  T value{};
  auto st = apiDecode(v, value);
  if (!st) return st;
  out = std::move(value);
  return {};
}

// Parses an answer body into `T` (a record with an `apiDecode` overload).
// A body that is not JSON, that nests deeper than utils::kMaxJsonDepth
// (refused while parsing), a member of the wrong type, or a needed member
// (`Need`) absent or null, is a plain error naming the record. The literal
// body null reads as an object without members: an empty record where no
// member is needed, an error otherwise (ParseAnswer gives it as {}).
Result<ApiJson> ParseAnswer(std::string_view body, std::string_view record);
Error AnswerDecodeError(std::string_view record, const std::string& why);

// Reads the plain shape of an answer straight from the parser's events, with
// no tree: an object whose members are each bound to a text, a list of
// texts, a map from text to text, or null only. It gives up (Read is false)
// on anything else: another member, a repeated one, another type, null where
// the tree reader would not read it as empty, a needed member missing, or a
// text that is not JSON. The caller then reads the answer as a tree, so the
// result, errors included, is always the tree reader's.
class FlatAnswerReader {
 public:
  // `needed`: absent or null gives up (the tree reader fails on it); a
  // member not needed reads null as empty. An element or value that is not
  // a text (null included) gives up.
  FlatAnswerReader& Text(std::string_view key, std::string& dst, bool needed);
  FlatAnswerReader& TextList(std::string_view key, std::vector<std::string>& dst, bool needed);
  FlatAnswerReader& TextMap(std::string_view key, std::map<std::string, std::string>& dst, bool needed);
  // A member read only when null (an absent optional record).
  FlatAnswerReader& NullOnly(std::string_view key);
  bool Read(std::string_view body);

  // The parser's events (nlohmann's SAX interface).
  bool null();
  bool boolean(bool) { return false; }
  bool number_integer(std::int64_t) { return false; }
  bool number_unsigned(std::uint64_t) { return false; }
  bool number_float(double, const std::string&) { return false; }
  bool string(std::string& v);
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  enum class Kind { Text, List, Map, Null };
  struct Slot {
    std::string_view Key;
    Kind What;
    void* Dst;
    bool Needed;
    bool Seen = false;
  };
  static constexpr std::size_t kMaxSlots = 4;
  FlatAnswerReader& bind(std::string_view key, Kind what, void* dst, bool needed);

  Slot slots_[kMaxSlots] = {};
  std::size_t count_ = 0;
  bool overflow_ = false;
  Slot* current_ = nullptr;  // the member whose value comes next or is open
  int depth_ = 0;            // 1 in the answer's object, 2 inside a list or map
  bool done_ = false;
  std::string mapKey_;
};

// Answers read by a FlatAnswerReader first: T has `bool flatDecode(std::string_view, T&)`.
template <class T>
concept FlatDecodable = requires(std::string_view body, T& out) {
  { flatDecode(body, out) } -> std::same_as<bool>;
};

template <class T>
Result<T> DecodeAnswerTree(std::string_view body, std::string_view record) {
  try {
    MORVA_ASSIGN_OR_RETURN(ApiJson json, ParseAnswer(body, record));
    T out{};
    auto st = apiDecode(json, out);
    if (!st) return Fail(AnswerDecodeError(record, st.error()));
    return out;
  } catch (const std::exception& e) {
    return Fail(AnswerDecodeError(record, std::string(": ") + e.what()));
  }
}

template <class T>
Result<T> DecodeAnswer(std::string_view body, std::string_view record) {
  if constexpr (FlatDecodable<T>) {
    T out{};
    if (flatDecode(body, out)) return out;
  }
  return DecodeAnswerTree<T>(body, record);
}

// ------------------------------------------------------------------ writing

ApiOutJson apiEncode(const std::string& v);
ApiOutJson apiEncode(std::string_view v);
ApiOutJson apiEncode(const char* v);
ApiOutJson apiEncode(std::int64_t v);
ApiOutJson apiEncode(bool v);
// RFC 3339 with fraction digits only when non-zero. A time whose year needs
// more than four digits cannot be written: the writer fails on it.
ApiOutJson apiEncode(const Time& v);
// Standard base64 of SubjectPublicKeyInfo DER ("" for an empty key).
ApiOutJson apiEncode(const asymkey::PublicKey& v);
ApiOutJson apiEncode(const sigchain::Block& v);

template <class T>
ApiOutJson apiEncode(const std::vector<T>& v) {
  ApiOutJson out = ApiOutJson::array();
  for (const auto& e : v) out.push_back(apiEncode(e));
  return out;
}
// The keys of a map are distinct and sorted: each member is appended, where
// `out[k]` would search every member already written.
template <class T>
ApiOutJson apiEncode(const std::map<std::string, T>& v) {
  ApiOutJson out = ApiOutJson::object();
  auto& members = out.get_ref<ApiOutJson::object_t&>();
  members.reserve(v.size());
  for (const auto& [k, e] : v) members.ApiOutJson::object_t::Container::emplace_back(k, apiEncode(e));
  return out;
}
template <class T>
ApiOutJson apiEncode(const std::optional<T>& v) {
  return v ? apiEncode(*v) : ApiOutJson(nullptr);
}

// Emptiness for "omit when empty".
inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(std::int64_t v) { return v == 0; }
template <class T>
bool IsEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool IsEmptyValue(const std::map<K, T>& v) {
  return v.empty();
}
template <class T>
bool IsEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}

// Builds a request body object member by member.
class BodyWriter {
 public:
  BodyWriter() : obj_(ApiOutJson::object()) {}
  // Always written.
  template <class T>
  BodyWriter& Put(std::string_view key, const T& v) {
    obj_[std::string(key)] = apiEncode(v);
    return *this;
  }
  // Left out when empty.
  template <class T>
  BodyWriter& PutOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) obj_[std::string(key)] = apiEncode(v);
    return *this;
  }
  ApiOutJson Take() { return std::move(obj_); }

 private:
  ApiOutJson obj_;
};

// Writes a record's JSON into a request body. Fails (plain error, wrapped)
// when the record holds text that is not valid UTF-8 or a time that has no
// RFC 3339 form.
Result<std::string> EncodeBody(const ApiOutJson& body);

// Appends `text` as a JSON string, exactly as EncodeBody writes it (for the
// bodies written without a JSON tree); fails where EncodeBody fails.
Status AppendJsonString(std::string& out, std::string_view text);

// The encoder signals an unwritable value by throwing this from apiEncode;
// EncodeBodyOf catches it.
struct ApiEncodeFailure {
  std::string What;
};

// Builds the body with `build` (a callable returning ApiOutJson) and writes
// it; every failure becomes a plain error.
template <class F>
Result<std::string> EncodeBodyOf(F&& build) {
  try {
    return EncodeBody(build());
  } catch (const ApiEncodeFailure& f) {
    return Fail(Error::Plain("cannot encode request: " + f.What));
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("cannot encode request: ") + e.what()));
  }
}

}  // namespace morva::sdk
