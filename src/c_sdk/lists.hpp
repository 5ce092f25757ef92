// The list objects handed to C for encryption sessions: strings, recipients
// with rights and sessions. A handle is the address of the list object; each
// list type has its registry, which keeps the list alive until its _Free.
// Every list has its own lock, so Add and Get may meet on one list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/sessions/encryption_session.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

template <class T>
class ListOf {
 public:
  void Add(T value) {
    std::lock_guard guard(mu_);
    items_.push_back(std::move(value));
  }
  // A copy of the element, none when out of range.
  std::optional<T> Get(int index) const {
    std::lock_guard guard(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return std::nullopt;
    return items_[static_cast<std::size_t>(index)];
  }
  int Size() const {
    std::lock_guard guard(mu_);
    return static_cast<int>(items_.size());
  }
  std::vector<T> Items() const {
    std::lock_guard guard(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

struct StringArray : ListOf<std::string> {};
struct RecipientsWithRightsArray : ListOf<sdk::RecipientWithRights> {};
struct EncryptionSessionArray : ListOf<std::shared_ptr<sdk::EncryptionSession>> {};

RefMap<StringArray>& morvaStringArrayRefMap();
RefMap<RecipientsWithRightsArray>& morvaRecipientsWithRightsArrayRefMap();
RefMap<EncryptionSessionArray>& morvaEncryptionSessionArrayRefMap();

// The elements of a list argument: NULL is an empty list; a handle that is
// not registered (never handed out, or released) is refused.
Result<std::vector<std::string>> StringArrayItems(MorvaStringArray* list);
Result<std::vector<sdk::RecipientWithRights>> RecipientsItems(MorvaRecipientsWithRightsArray* list);

// Registers a new session list holding `sessions` and returns its handle.
MorvaEncryptionSessionArray* NewSessionArray(std::vector<std::shared_ptr<sdk::EncryptionSession>> sessions);

}  // namespace morva::c_sdk
