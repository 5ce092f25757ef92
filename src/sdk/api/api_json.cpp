/*
 * Converts between JSON and the SDK's value types for API traffic. Each apiDecode overload reads
 * one value, takes JSON null as the empty value of its target, and reports faults as text starting
 * with ": ". JsonPathJoin prefixes member names and indexes to that text, and AnswerDecodeError
 * turns the result into an Error naming the record. ParseAnswer builds a tree, while
 * FlatAnswerReader reads parse events straight into bound fields and fails on anything unbound.
 * apiEncode, EncodeBody and AppendJsonString produce outgoing JSON and refuse invalid UTF-8.
 */
#include "sdk/api/api_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// Leaf faults begin with ": " so that JsonPathJoin and AnswerDecodeError treat them as a reason
// rather than as a member path.
std::unexpected<std::string> wrongType(std::string_view expected, const ApiJson& v) {
  return std::unexpected(fmt::format(": expected {}, got {}", expected, JsonTypeName(v)));
}

}  // namespace

std::string_view JsonTypeName(const ApiJson& v) {
  switch (v.type()) {
    case ApiJson::value_t::null:
      return "null";
    case ApiJson::value_t::object:
      return "object";
    case ApiJson::value_t::array:
      return "array";
    case ApiJson::value_t::string:
      return "string";
    case ApiJson::value_t::boolean:
      return "bool";
    // Signed and unsigned numbers are both named "integer", so messages do not depend on how the
    // parser stored a non-negative number.
    case ApiJson::value_t::number_integer:
    case ApiJson::value_t::number_unsigned:
      return "integer";
    case ApiJson::value_t::number_float:
      return "float";
    // Any other value kind is named rather than rejected, so the message can still be built.
    default:
      return "unsupported value";
  }
}

std::string JsonPathJoin(std::string_view step, const std::string& inner) {
  // Paths read ".results[2].transaction: why"; leaf texts start with ": ".
  if (step.starts_with('[')) return fmt::format("{}{}", step, inner);
  return fmt::format(".{}{}", step, inner);
}

// Returning false with a success status lets a caller tell a null record from a wrong one. Any
// value other than an object or null returns false with an error naming the record, e.g. ":
// expected an object (gtmrtk), got array".
bool JsonRecordStart(const ApiJson& v, std::string_view record, JsonStatus& st) {
  if (v.is_object()) {
    st = {};
    return true;
  }
  if (v.is_null()) {
    st = {};
    return false;
  }
  st = std::unexpected(fmt::format(": expected an object ({}), got {}", record, JsonTypeName(v)));
  return false;
}

const ApiJson* FindFolded(const ApiJson& obj, std::string_view name, std::string* matched) {
  // An exact name wins over a case-folded one. matched is written only when a member was found and
  // the caller passed a place for it, and it gets the name as the answer spelled it.
  auto m = utils::FindMember(obj, name, utils::MemberMatch::ExactThenFold);
  if (m.Value != nullptr && matched != nullptr) *matched = std::string(m.Name);
  return m.Value;
}

JsonStatus apiDecode(const ApiJson& v, std::string& out) {
  if (v.is_null()) {
    // Null reads as an empty string; numbers and other types are not converted.
    out.clear();
    return {};
  }
  if (!v.is_string()) return wrongType("a string", v);
  out = v.get_ref<const std::string&>();
  return {};
}

JsonStatus apiDecode(const ApiJson& v, std::int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  auto i = utils::JsonInt64(v);
  if (i) {
    out = *i;
    return {};
  }
  // Only the out-of-range fault gets its own message, which prints the value read as unsigned
  // 64-bit. Any other fault is reported as a type mismatch.
  if (i.error() == utils::JsonFault::OutOfRange) {
    return std::unexpected(fmt::format(": integer {} overflows a signed 64-bit integer", v.get<std::uint64_t>()));
  }
  return wrongType("an integer", v);
}

JsonStatus apiDecode(const ApiJson& v, bool& out) {
  if (v.is_null()) {
    // Null reads as false; numbers such as 0 and 1 are not taken as bools.
    out = false;
    return {};
  }
  if (!v.is_boolean()) return wrongType("a bool", v);
  out = v.get<bool>();
  return {};
}

JsonStatus apiDecode(const ApiJson& v, Time& out) {
  if (v.is_null()) {
    out = Time{};
    return {};
  }
  if (!v.is_string()) return wrongType("an RFC 3339 time string", v);
  auto t = Time::Parse(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(": " + t.error().Text());
  out = *t;
  return {};
}

JsonStatus apiDecode(const ApiJson& v, asymkey::PublicKey& out) {
  if (v.is_null()) {
    out = asymkey::PublicKey{};
    return {};
  }
  if (!v.is_string()) return wrongType("a public key string", v);
  auto k = asymkey::PublicKey::FromB64(v.get_ref<const std::string&>());
  if (!k) return std::unexpected(": invalid public key: " + k.error().Text());
  out = std::move(*k);
  return {};
}

JsonStatus apiDecode(const ApiJson& v, sigchain::Block& out) {
  if (v.is_null()) {
    out = sigchain::Block{};
    return {};
  }
  if (!v.is_object()) return wrongType("a block object", v);
  auto b = sigchain::BlockFromJSON(v);
  if (!b) return std::unexpected(": invalid block: " + b.error().Text());
  out = std::move(*b);
  return {};
}

JsonStatus apiDecode(const ApiJson& v, ApiJson& out) {
  // Copying a JSON value recurses once per level: a hostile answer nested
  // thousands of levels deep would exhaust the stack. Refuse it instead.
  if (JsonNestingExceeds(v, kMaxKeptJsonDepth)) {
    return std::unexpected(fmt::format(": value nested deeper than {} levels", kMaxKeptJsonDepth));
  }
  out = v;
  return {};
}

bool JsonNestingExceeds(const ApiJson& v, std::size_t limit) {
  // The walk uses an explicit stack so that the check itself never recurses. The root counts as
  // depth 1, and only arrays and objects are compared with limit. With limit 2, {"a":{"b":[1]}}
  // exceeds because its array sits at depth 3, while {"a":{"b":1}} does not.
  std::vector<std::pair<const ApiJson*, std::size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    // Children are pushed only after their parent passed the check, so no node deeper than limit +
    // 1 is ever pushed.
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

JsonStatus MissingMember(const ApiJson& obj, std::string_view name, utils::MemberMatch rule) {
  const utils::JsonMember<ApiJson> m = utils::FindMember(obj, name, rule);
  // A missing member is named as it was asked for, but a null one is named as found. With folding,
  // "NbPage" sent as "nbpage": null is reported as ".nbpage: null".
  if (m.Value == nullptr) return std::unexpected(JsonPathJoin(name, ": missing"));
  if (m.Value->is_null()) return std::unexpected(JsonPathJoin(m.Name, ": null"));
  return {};
}

Result<ApiJson> ParseAnswer(std::string_view body, std::string_view record) {
  auto json = utils::ParseJson(body);
  if (!json) {
    // Input that is too deep keeps the parser's own description; every other parse failure gets
    // one generic message.
    if (json.error().TooDeep) return Fail(AnswerDecodeError(record, ": the answer is " + json.error().What));
    return Fail(AnswerDecodeError(record, ": the answer is not valid JSON"));
  }
  // A body of JSON null becomes an empty object, so record readers see no members rather than a
  // wrong type.
  if (json->is_null()) return ApiJson::object();
  return std::move(*json);
}

FlatAnswerReader& FlatAnswerReader::bind(std::string_view key, Kind what, void* dst, bool needed) {
  // Past kMaxSlots the binding is dropped but overflow_ is set. Read then fails instead of
  // silently ignoring a member.
  if (count_ == kMaxSlots) {
    overflow_ = true;
  } else {
    slots_[count_++] = Slot{.Key = key, .What = what, .Dst = dst, .Needed = needed};
  }
  return *this;
}

FlatAnswerReader& FlatAnswerReader::Text(std::string_view key, std::string& dst, bool needed) {
  return bind(key, Kind::Text, &dst, needed);
}
FlatAnswerReader& FlatAnswerReader::TextList(std::string_view key, std::vector<std::string>& dst, bool needed) {
  return bind(key, Kind::List, &dst, needed);
}
FlatAnswerReader& FlatAnswerReader::TextMap(std::string_view key, std::map<std::string, std::string>& dst,
                                            bool needed) {
  return bind(key, Kind::Map, &dst, needed);
}
FlatAnswerReader& FlatAnswerReader::NullOnly(std::string_view key) { return bind(key, Kind::Null, nullptr, false); }

bool FlatAnswerReader::Read(std::string_view body) {
  if (overflow_) return false;
  if (!utils::ParseJsonEvents(body, *this)) return false;
  if (!done_) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].Needed && !slots_[i].Seen) return false;
  }
  return true;
}

bool FlatAnswerReader::null() {
  // Only a member's own value may be null, and only where the tree reader
  // reads it as empty.
  if (depth_ != 1 || current_ == nullptr || current_->Needed) return false;
  switch (current_->What) {
    case Kind::Text: static_cast<std::string*>(current_->Dst)->clear(); break;
    case Kind::List: static_cast<std::vector<std::string>*>(current_->Dst)->clear(); break;
    case Kind::Map: static_cast<std::map<std::string, std::string>*>(current_->Dst)->clear(); break;
    case Kind::Null: break;
  }
  current_ = nullptr;
  return true;
}

bool FlatAnswerReader::string(std::string& v) {
  // A string is taken only where a binding expects one: as a Text member's value, as a List
  // element, or as a Map value after its name.
  if (current_ == nullptr) return false;
  if (depth_ == 1 && current_->What == Kind::Text) {
    *static_cast<std::string*>(current_->Dst) = std::move(v);
    current_ = nullptr;
    return true;
  }
  if (depth_ == 2 && current_->What == Kind::List) {
    static_cast<std::vector<std::string>*>(current_->Dst)->push_back(std::move(v));
    // current_ stays set for a List, so later elements land in the same vector until end_array.
    return true;
  }
  if (depth_ == 2 && current_->What == Kind::Map && !mapKey_.empty()) {
    // A repeated name keeps its last value, as in the tree.
    static_cast<std::map<std::string, std::string>*>(current_->Dst)->insert_or_assign(std::move(mapKey_), std::move(v));
    mapKey_.clear();
    return true;
  }
  return false;
}

bool FlatAnswerReader::start_object(std::size_t) {
  // Only the first top-level object opens; once done_ is set, a second one fails the read. Any
  // nested object other than a Map value is refused.
  if (depth_ == 0 && !done_) {
    depth_ = 1;
    return true;
  }
  if (depth_ == 1 && current_ != nullptr && current_->What == Kind::Map) {
    // The map is cleared on open, and the list likewise in start_array, so each destination holds
    // only what this answer sent.
    static_cast<std::map<std::string, std::string>*>(current_->Dst)->clear();
    depth_ = 2;
    return true;
  }
  return false;
}

bool FlatAnswerReader::key(std::string& k) {
  // A member name with no binding fails the read, so the flat reader accepts only answers in which
  // every member was bound.
  if (depth_ == 1 && current_ == nullptr) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (slots_[i].Key != k) continue;
      if (slots_[i].Seen) return false;  // repeated: the tree keeps the last one
      slots_[i].Seen = true;
      current_ = &slots_[i];
      return true;
    }
    return false;
  }
  if (depth_ == 2 && current_ != nullptr && current_->What == Kind::Map) {
    // An empty name is a name like any other, but marks "no name yet" here.
    if (k.empty()) return false;
    mapKey_ = std::move(k);
    return true;
  }
  return false;
}

bool FlatAnswerReader::end_object() {
  // A Map closes only when no name is waiting for its value.
  if (depth_ == 2 && current_ != nullptr && current_->What == Kind::Map && mapKey_.empty()) {
    depth_ = 1;
    current_ = nullptr;
    return true;
  }
  // Closing the top-level object marks the answer done. Read checks done_, so a body whose
  // top-level object never closes fails.
  if (depth_ == 1 && current_ == nullptr) {
    depth_ = 0;
    done_ = true;
    return true;
  }
  return false;
}

bool FlatAnswerReader::start_array(std::size_t) {
  if (depth_ == 1 && current_ != nullptr && current_->What == Kind::List) {
    static_cast<std::vector<std::string>*>(current_->Dst)->clear();
    depth_ = 2;
    return true;
  }
  return false;
}

bool FlatAnswerReader::end_array() {
  if (depth_ == 2 && current_ != nullptr && current_->What == Kind::List) {
    depth_ = 1;
    current_ = nullptr;
    return true;
  }
  return false;
}

// With record "statusResponse", why ".status: expected a string, got integer" becomes "cannot
// decode statusResponse: member status: expected a string, got integer". why ": the answer is not
// valid JSON" is appended directly.
Error AnswerDecodeError(std::string_view record, const std::string& why) {
  // `why` is a member path followed by ": reason", or ": reason" alone.
  if (why.starts_with(": ")) return Error::Plain(fmt::format("cannot decode {}{}", record, why));
  std::string_view path = why;
  if (path.starts_with('.')) path.remove_prefix(1);
  return Error::Plain(fmt::format("cannot decode {}: member {}", record, path));
}

ApiOutJson apiEncode(const std::string& v) { return ApiOutJson(v); }
ApiOutJson apiEncode(std::string_view v) { return ApiOutJson(std::string(v)); }
// Without this overload, a string literal would pick the bool overload, because pointer-to-bool is
// a standard conversion and outranks the user-defined conversion to std::string.
ApiOutJson apiEncode(const char* v) { return ApiOutJson(std::string(v)); }
ApiOutJson apiEncode(std::int64_t v) { return ApiOutJson(v); }
ApiOutJson apiEncode(bool v) { return ApiOutJson(v); }

ApiOutJson apiEncode(const Time& v) {
  // The failure is thrown because encoders return a bare ApiOutJson with no error channel.
  if (!v.InTextRange()) throw ApiEncodeFailure{"a time outside the years 0 to 9999 has no RFC 3339 form"};
  return ApiOutJson(v.Format());
}

ApiOutJson apiEncode(const asymkey::PublicKey& v) { return ApiOutJson(v.ToB64()); }

ApiOutJson apiEncode(const sigchain::Block& v) { return sigchain::ToJSON(v); }

Result<std::string> EncodeBody(const ApiOutJson& body) {
  // dump(-1) writes compact text and, with ensure_ascii false, leaves non-ASCII UTF-8 unescaped.
  // The strict handler throws on bad UTF-8, and the catch turns any throw into a failed Result.
  try {
    // Strict: text that is not valid UTF-8 makes the body fail rather than
    // being sent altered.
    return body.dump(-1, ' ', false, ApiOutJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("cannot encode request: ") + e.what()));
  }
}

Status AppendJsonString(std::string& out, std::string_view text) {
  // Directly when the text is printable ASCII with nothing to escape (ids,
  // base64); through the general writer otherwise (escapes, UTF-8 checks).
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  // abc is written as "abc" directly. Text with a quote, backslash, control character, DEL or any
  // byte from 0x80 up goes through EncodeBody, which escapes it and rejects invalid UTF-8.
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return Ok();
  }
  // A failure from EncodeBody returns before anything is appended, so out is left unchanged.
  MORVA_ASSIGN_OR_RETURN(std::string written, EncodeBody(ApiOutJson(text)));
  out += written;
  return Ok();
}

}  // namespace morva::sdk
