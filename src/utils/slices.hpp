// Small generic list helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace morva::utils {

template <class T, class F>
auto SliceMap(const std::vector<T>& list, F&& f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(f(item));
  return out;
}

// Ids as one log field: "[id1,id2,...]".
inline std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ",";
    out += ids[i];
  }
  return out + "]";
}

template <class T, class U>
bool SliceIncludes(const std::vector<T>& list, const U& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// Same elements with the same multiplicities, in any order. Sorted views, so
// that comparing the member lists of a large group stays O(n log n).
template <class T>
bool SliceSameMembers(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  auto sorted = [](const std::vector<T>& v) {
    std::vector<const T*> view;
    view.reserve(v.size());
    for (const T& x : v) view.push_back(&x);
    std::sort(view.begin(), view.end(), [](const T* l, const T* r) { return *l < *r; });
    return view;
  };
  const std::vector<const T*> sa = sorted(a), sb = sorted(b);
  return std::equal(sa.begin(), sa.end(), sb.begin(), [](const T* l, const T* r) { return *l == *r; });
}

// The distinct elements; the order of the result is unspecified.
template <class T>
std::vector<T> UniqueSlice(const std::vector<T>& list) {
  std::unordered_set<T> seen(list.begin(), list.end());
  return std::vector<T>(seen.begin(), seen.end());
}

// Consecutive pieces of n elements; the last may be shorter. n must be positive.
template <class T>
std::vector<std::vector<T>> ChunkSlice(const std::vector<T>& list, std::size_t n) {
  std::vector<std::vector<T>> out;
  if (n == 0) return out;
  for (std::size_t i = 0; i < list.size(); i += n) {
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + n)));
  }
  return out;
}

template <class T>
T Ternary(bool c, T a, T b) {
  return c ? a : b;
}
template <class T>
T Min(T a, T b) {
  return a < b ? a : b;
}
template <class T>
T Max(T a, T b) {
  return a > b ? a : b;
}

}  // namespace morva::utils
