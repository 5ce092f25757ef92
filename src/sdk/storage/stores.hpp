// The in-memory stores of an SDK instance: the current device, the contacts,
// the connectors, the groups and the session-key cache (sdk/storage/session_cache.hpp).
//
// Each map store has its own read-write lock: lookups and copies under the
// shared hold, changes under the exclusive hold. Everything handed out is a
// copy; changing a copy changes nothing until it is stored again. No store
// operation calls another store while holding its lock. The operations here
// change memory only; the caller that changed a store asks the database to
// write it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common_models/models.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/session_cache.hpp"
#include "sdk/storage/stores_map.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

class Database;
class State;
namespace testing {
struct CurrentDeviceSeed;
}

// The one current-device record, always present (all fields empty when no
// account exists). Each copy and each replacement is atomic: no reader ever
// sees a half-replaced record.
//
// Anyone may read it; only its owners replace it: the instance (sdk::State,
// whose changes are each one hold of its change lock, and whose whole
// replacements need the current-device lock held exclusively) and a database
// loading it at open (Database::load). So a new path that would write back a
// copy it read earlier does not compile; it goes through
// State::keepCurrentDevice or State::storeCurrentDevice. Tests seed it
// through testing::CurrentDeviceSeed (tests/support/seed_device.hpp).
class currentDeviceStorage {
 public:
  currentDeviceStorage() : record_(std::make_shared<const currentDevice>()) {}
  currentDeviceStorage(const currentDeviceStorage&) = delete;
  currentDeviceStorage& operator=(const currentDeviceStorage&) = delete;

  currentDevice get() const { return *snapshot(); }
  // The record as it is now, shared rather than copied (keys, pending
  // lists): for readers that change nothing. It never changes under its
  // holder; a change replaces the record whole.
  std::shared_ptr<const currentDevice> snapshot() const {
    std::lock_guard lock(mu_);
    return record_;
  }

 private:
  friend class Database;
  friend class State;
  friend struct testing::CurrentDeviceSeed;

  void set(currentDevice record) {
    auto next = std::make_shared<const currentDevice>(std::move(record));
    std::lock_guard lock(mu_);
    record_.swap(next);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const currentDevice> record_;
};

// Contacts by contact id. Each stored contact is an immutable snapshot:
// readers share it (snapshot) instead of copying its chain and devices, and
// writers replace it whole, so a snapshot taken never changes under its
// holder and the next reader sees the replacement.
class contactsStorage : public lockedMap<std::shared_ptr<const contact>> {
 public:
  // The stored contact, shared; null when absent.
  std::shared_ptr<const contact> snapshot(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  // A copy of the contact, or none.
  std::optional<contact> get(const std::string& id) const {
    std::shared_ptr<const contact> c = snapshot(id);
    if (!c) return std::nullopt;
    return *c;
  }
  // Stores the contact under contact.Id, replacing any previous one.
  void set(contact c) { set(std::make_shared<const contact>(std::move(c))); }
  void set(std::shared_ptr<const contact> c) {
    if (!c) return;
    std::string id = c->Id;
    std::shared_ptr<const contact> old;
    {
      std::unique_lock lock(mu_);
      auto [it, added] = items_.try_emplace(std::move(id), c);
      if (!added) old = std::exchange(it->second, std::move(c));
    }
  }
  // Removes the contact; nothing happens when it is absent.
  void del(const std::string& id) { erase(id); }

  // Copies of every contact (the stored form), and a whole replacement.
  contactsMap copy() const {
    contactsMap out;
    withShared([&](const Map& items) {
      for (const auto& [id, c] : items) out.emplace_hint(out.end(), id, *c);
    });
    return out;
  }
  void replace(contactsMap items) {
    Map next;
    for (auto& [id, c] : items) next.emplace_hint(next.end(), id, std::make_shared<const contact>(std::move(c)));
    lockedMap::replace(std::move(next));
  }
};

// Groups this device belongs to, by group id.
class groupsStorage : public lockedMap<group> {
 public:
  std::optional<group> get(const std::string& id) const { return find(id); }
  // The group without its member list (left empty): what opening a key
  // wrapped for the group needs, without copying the members of a large
  // group on every retrieval.
  std::optional<group> getKeys(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    const group& g = it->second;
    std::optional<group> out(std::in_place);
    out->Id = g.Id;
    out->DeviceId = g.DeviceId;
    out->DeviceExpires = g.DeviceExpires;
    out->CurrentKey = g.CurrentKey;
    out->OldKeys = g.OldKeys;
    return out;
  }
  void set(group g) {
    std::string id = g.Id;
    put(std::move(id), std::move(g));
  }
  void del(const std::string& id) { erase(id); }
};

// The index key of a connector: the type, "/", then the value; an "EM" value
// in Unicode lower case, an "AP" value unchanged. Any other type fails with
// "INVALID_CONNECTOR_TYPE".
Result<std::string> getConnectorIndexKey(std::string_view value, std::string_view type);

// Unicode lower case (simple case mapping, code point by code point); a byte
// that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string ToLowerUnicode(std::string_view text);

// Connectors by index key.
class connectorsStorage : public lockedMap<common_models::Connector> {
 public:
  // Stores the connector under the index key of its value and type.
  Status set(common_models::Connector c);
  // Removes the entry under the connector's index key.
  Status remove(const common_models::Connector& c);
  // A copy of the connector under the index key of value and type, or none.
  Result<std::optional<common_models::Connector>> getByValue(std::string_view value, std::string_view type) const;
  // Copies of every connector of that user, in no defined order.
  std::vector<common_models::Connector> getFromMorvaId(const std::string& morvaId) const;
};

// The five stores of an instance, in this order.
struct storage {
  currentDeviceStorage currentDevice;
  contactsStorage contacts;
  connectorsStorage connectors;
  encryptionSessionCache encryptionSessionsCache;
  groupsStorage groups;
};

}  // namespace morva::sdk
