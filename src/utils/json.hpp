// Strict reading of JSON that comes from outside: one bounded parser and one
// member reader, shared by every component that reads JSON (server answers,
// stored stores, chain blocks, message envelopes, key texts).
//
// Parsing (`ParseJson`, `ParseJsonEvents`): arrays and objects may nest at
// most `kMaxJsonDepth` levels. The check runs while parsing, before anything
// deeper is built, so no later step (copy, comparison, writing, destruction)
// can recurse without a bound on hostile input. Objects are read into
// `nlohmann::json`, whose objects are trees: growing one never copies the
// members already read (unlike `nlohmann::ordered_json`, whose vector of
// pairs with a const key copies every member, recursively, when it grows).
//
// Members (`ReadMember`, `FindMember`): a member name is matched by one of three rules,
//   Exact          the name as it is;
//   ExactThenFold  the name as it is, else the first member (in the object's
//                  order) whose name equals it ignoring ASCII letter case;
//   Fold           the first member whose name equals it ignoring ASCII case.
// Values (`JsonText`, `JsonBool`, `JsonInt64`, `JsonInt32`): strict, no
// conversion between JSON types (a float, a bool or a text is never an
// integer, 1.0 and 1e2 included). Null is the caller's business: each reader
// decides what an absent or null member means.
// The texts of failures belong to the components; these helpers say only
// which rule failed.
#pragma once

#include <nlohmann/json.hpp>

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace morva::utils {

// ------------------------------------------------------------------ parsing

// No JSON this library reads nests more than a dozen levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Why a text was not read: the parser's own message, or the depth limit's.
struct JsonParseFailure {
  std::string What;
  bool TooDeep = false;
};

namespace detail {

// Forwards every event of nlohmann's SAX interface to `Inner` and stops the
// parse at the first array or object opened deeper than kMaxJsonDepth.
template <class Inner>
class DepthLimitedSax {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit DepthLimitedSax(Inner& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
  bool key(string_t& v) { return inner_.key(v); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    failure_ = JsonParseFailure{ex.what(), false};
    return false;
  }

  const std::optional<JsonParseFailure>& failure() const { return failure_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    failure_ = JsonParseFailure{"nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", true};
    return false;
  }

  Inner& inner_;
  std::size_t depth_ = 0;
  std::optional<JsonParseFailure> failure_;
};

}  // namespace detail

// Runs `events` (an object with the member functions of nlohmann's SAX
// interface) over one JSON text, with the depth limit. A handler that stops
// the parse (returns false) without a parse error gets `stopped` as failure.
template <class Events>
std::expected<void, JsonParseFailure> ParseJsonEvents(std::string_view text, Events& events,
                                                      std::string_view stopped = "stopped by its reader") {
  detail::DepthLimitedSax<Events> sax(events);
  try {
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return {};
  } catch (const std::exception& e) {
    return std::unexpected(JsonParseFailure{e.what(), false});
  }
  if (sax.failure()) return std::unexpected(*sax.failure());
  return std::unexpected(JsonParseFailure{std::string(stopped), false});
}

// Length of the run of bytes at the start of `s` that a JSON text holds as
// they are: 0x20 to `Last` (0x7e, or 0x7f where DEL passes too), neither '"'
// nor '\\'. Eight bytes at a time: chain pages and transaction hashes go
// over thousands of member ids per block, nearly all of them plain.
template <unsigned char Last>
std::size_t PlainJsonRun(std::string_view s) {
  static_assert(Last == 0x7e || Last == 0x7f);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // A word with a byte the byte loop below stops at has a high bit set in
  // `bad`; a word without one never does (borrows and carries start only at
  // such a byte, and move up), and the lowest bit set marks the first.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t bad = (w - kOnes * 0x20) & ~w;  // below 0x20
    bad |= Last == 0x7f ? w : (w + kOnes) | w;  // 0x80 and up (0x7f too when it is not plain)
    const std::uint64_t quote = w ^ (kOnes * '"');
    bad |= (quote - kOnes) & ~quote;
    const std::uint64_t slash = w ^ (kOnes * '\\');
    bad |= (slash - kOnes) & ~slash;
    if ((bad & kHighs) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(bad & kHighs)) / 8;
      }
      break;
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > Last || c == '"' || c == '\\') break;
  }
  return i;
}

namespace detail {

// The reader behind ScanPlainJsonEvents: one step per kind of token, the
// position and the open arrays and objects kept across them.
template <class Events>
class PlainJsonScanner {
 public:
  PlainJsonScanner(std::string_view text, Events& events)
      : p_(text.data()), end_(text.data() + text.size()), events_(events) {}

  bool Run() {
    for (;;) {
      space();
      if (!expectValue_) {
        if (depth_ == 0) return p_ == end_;
        if (!afterValue()) return false;
      } else if (p_ == end_) {
        return false;
      } else if (*p_ == '{' || *p_ == '[') {
        if (!open(*p_ == '{')) return false;
      } else if (!scalar()) {
        return false;
      }
    }
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // At a '{' or '['; it may close at once, else an object's first key follows.
  bool open(bool object) {
    if (depth_ == kMaxJsonDepth) return false;
    ++p_;
    if (!(object ? events_.start_object(static_cast<std::size_t>(-1))
                 : events_.start_array(static_cast<std::size_t>(-1)))) {
      return false;
    }
    isObject_[depth_++] = object;
    space();
    if (p_ < end_ && *p_ == (object ? '}' : ']')) return close();
    return !object || readKey();
  }

  // At the end of the innermost array or object, which is a value itself.
  bool close() {
    ++p_;
    --depth_;
    expectValue_ = false;
    return isObject_[depth_] ? events_.end_object() : events_.end_array();
  }

  // After a value inside an array or object: a comma and the next element
  // (or key), or its end.
  bool afterValue() {
    if (p_ == end_) return false;
    const bool object = isObject_[depth_ - 1];
    if (*p_ == ',') {
      ++p_;
      expectValue_ = true;
      return !object || readKey();
    }
    if (*p_ == (object ? '}' : ']')) return close();
    return false;
  }

  // A text, a literal or an integer.
  bool scalar() {
    const char c = *p_;
    expectValue_ = false;
    if (c == '"') return readString() && events_.string(s_);
    if (c == 't') return literal("true") && events_.boolean(true);
    if (c == 'f') return literal("false") && events_.boolean(false);
    if (c == 'n') return literal("null") && events_.null();
    if (c == '-' || (c >= '0' && c <= '9')) return integer();
    return false;
  }

  // At most 18 digits, no leading zero, no fraction, no exponent.
  bool integer() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    const auto count = p_ - digits;
    if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return negative ? events_.number_integer(-static_cast<std::int64_t>(v)) : events_.number_unsigned(v);
  }

  bool readString() {  // at the opening quote
    const char* start = ++p_;
    p_ += PlainJsonRun<0x7e>(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (p_ == end_ || *p_ != '"') return false;  // an escape, a control or non-ASCII byte, or no end
    s_.assign(start, p_);
    ++p_;
    return true;
  }

  bool readKey() {
    space();
    if (p_ == end_ || *p_ != '"' || !readString() || !events_.key(s_)) return false;
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* const end_;
  Events& events_;
  std::string s_;  // the last text read, its buffer reused
  bool expectValue_ = true;
  std::size_t depth_ = 0;
  bool isObject_[kMaxJsonDepth];
};

}  // namespace detail

// Runs `events` over `text` when the text keeps to a plain part of JSON:
// texts of printable ASCII without escapes, integers of at most 18 digits
// (no fraction, no exponent), true, false, null, arrays and objects nested
// at most kMaxJsonDepth levels, white space between tokens. There the events
// are the ones ParseJsonEvents gives, made without its per-character work;
// false when the text leaves that part or an event returned false: the
// caller then reads the text with ParseJsonEvents (which decides whether it
// is JSON at all).
template <class Events>
bool ScanPlainJsonEvents(std::string_view text, Events& events) {
  return detail::PlainJsonScanner<Events>(text, events).Run();
}

// Parses one JSON text (surrounding white space allowed, nothing else).
std::expected<nlohmann::json, JsonParseFailure> ParseJson(std::string_view text);

// ------------------------------------------------------------------ members

enum class MemberMatch { Exact, ExactThenFold, Fold };

// Equal ignoring the letter case of ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// One member of an object: its value and its own name; no value when absent.
template <class J>
struct JsonMember {
  const J* Value = nullptr;
  std::string_view Name;
};

// The member of `obj` named `name` under `rule` (none when `obj` is not an
// object).
template <class J>
JsonMember<J> FindMember(const J& obj, std::string_view name, MemberMatch rule) {
  if (!obj.is_object()) return {};
  if (rule != MemberMatch::Fold) {
    auto it = obj.find(name);
    if (it != obj.end()) return {&it.value(), it.key()};
    if (rule == MemberMatch::Exact) return {};
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) return {&it.value(), it.key()};
  }
  return {};
}

// What a reader does with a member whose value is null.
enum class NullMember { Read, Skip };

// The member reader: finds the member `name` of `obj` under `rule` and, when
// it is present (and not null, with NullMember::Skip), returns
// `read(value, member name)`; otherwise returns success. `read` returns a
// std::expected<void, E>.
template <class J, class Read>
auto ReadMember(const J& obj, std::string_view name, MemberMatch rule, NullMember nulls, Read&& read)
    -> decltype(read(obj, std::string_view{})) {
  JsonMember<J> m = FindMember(obj, name, rule);
  if (m.Value == nullptr || (nulls == NullMember::Skip && m.Value->is_null())) return {};
  return read(*m.Value, m.Name);
}

// ------------------------------------------------------------------ values

enum class JsonFault { WrongType, OutOfRange };
template <class T>
using JsonValue = std::expected<T, JsonFault>;

template <class J>
JsonValue<const std::string*> JsonText(const J& v) {
  if (!v.is_string()) return std::unexpected(JsonFault::WrongType);
  return &v.template get_ref<const std::string&>();
}

template <class J>
JsonValue<bool> JsonBool(const J& v) {
  if (!v.is_boolean()) return std::unexpected(JsonFault::WrongType);
  return v.template get<bool>();
}

// An integer number (never a float) that fits a signed 64-bit integer.
template <class J>
JsonValue<std::int64_t> JsonInt64(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(JsonFault::OutOfRange);
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::unexpected(JsonFault::WrongType);
}

// An integer number that fits an int.
template <class J>
JsonValue<int> JsonInt32(const J& v) {
  auto i = JsonInt64(v);
  if (!i) return std::unexpected(i.error());
  if (*i < INT_MIN || *i > INT_MAX) return std::unexpected(JsonFault::OutOfRange);
  return static_cast<int>(*i);
}

}  // namespace morva::utils
