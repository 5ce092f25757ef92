// A set of texts.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

namespace morva::utils {

// Add of a text already present and Remove of an absent one leave the set unchanged.
class Set {
 public:
  void Add(const std::string& s) { items_.insert(s); }
  bool Has(const std::string& s) const { return items_.contains(s); }
  void Remove(const std::string& s) { items_.erase(s); }
  std::size_t Size() const { return items_.size(); }
  // The reference lives as long as the Set; its iteration order is unspecified.
  const std::unordered_set<std::string>& Items() const { return items_; }

 private:
  std::unordered_set<std::string> items_;
};

}  // namespace morva::utils
