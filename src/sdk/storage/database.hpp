// The local database behind an SDK instance: the persistence of its five
// stores. Two implementations: sdk::FileStorage (sdk/storage/file_storage.hpp), which
// keeps each store as an encrypted file in a directory, and sdk::MemoryStorage
// (below), which keeps nothing beyond the instance's own memory.
//
// The contract the instance relies on:
//  - initialize prepares the database, once, before any read; a second call
//    fails with "DATABASE_ALREADY_INITIALIZED".
//  - readX replaces the whole content of the store with what the database
//    holds for it (an empty store when it holds nothing). Map stores are
//    replaced under their own lock held exclusively.
//  - writeX persists the whole current content of the store.
//  - close ends the use of the database; afterwards every read and write
//    fails with "DATABASE_CLOSED".
#pragma once

#include <atomic>
#include <utility>

#include "sdk/storage/session_cache.hpp"
#include "sdk/storage/stores.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

class Database {
 public:
  virtual ~Database() = default;

  virtual Status close() = 0;
  virtual Status initialize() = 0;
  virtual Status readConnectors(connectorsStorage& store) = 0;
  virtual Status readContacts(contactsStorage& store) = 0;
  virtual Status readCurrentDevice(currentDeviceStorage& store) = 0;
  virtual Status readEncryptionSessions(encryptionSessionCache& store) = 0;
  virtual Status readGroups(groupsStorage& store) = 0;
  virtual Status writeConnectors(const connectorsStorage& store) = 0;
  virtual Status writeContacts(const contactsStorage& store) = 0;
  virtual Status writeCurrentDevice(const currentDeviceStorage& store) = 0;
  virtual Status writeEncryptionSessions(const encryptionSessionCache& store) = 0;
  virtual Status writeGroups(const groupsStorage& store) = 0;

 protected:
  // What readCurrentDevice read becomes the record (a database and the
  // instance are the record's only writers).
  static void load(currentDeviceStorage& store, currentDevice record) { store.set(std::move(record)); }

  Database() = default;
  Database(const Database&) = default;
  Database& operator=(const Database&) = default;
};

// A database that keeps nothing: reads yield empty stores, writes succeed
// without doing anything. initialize and close only set their flags (close
// succeeds whatever the flags; initialize does not look at closed).
class MemoryStorage final : public Database {
 public:
  MemoryStorage() = default;
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  Status close() override;
  Status initialize() override;
  Status readConnectors(connectorsStorage& store) override;
  Status readContacts(contactsStorage& store) override;
  Status readCurrentDevice(currentDeviceStorage& store) override;
  Status readEncryptionSessions(encryptionSessionCache& store) override;
  Status readGroups(groupsStorage& store) override;
  Status writeConnectors(const connectorsStorage& store) override;
  Status writeContacts(const contactsStorage& store) override;
  Status writeCurrentDevice(const currentDeviceStorage& store) override;
  Status writeEncryptionSessions(const encryptionSessionCache& store) override;
  Status writeGroups(const groupsStorage& store) override;

  bool initialized() const { return initialized_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  Status checkOpen() const;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace morva::sdk
