// Strict reading of JSON members, shared by every component that reads JSON
// records (server answers, stored stores, chain blocks).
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

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace morva::utils {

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
