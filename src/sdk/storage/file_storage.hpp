// The persistent database: each of the five stores is one file in a
// directory, holding exactly the symmetric ciphertext (IV, AES-256-CBC,
// HMAC-SHA256) of the store's JSON text made with the 64-byte database key.
// A missing file and a file of length 0 both mean an empty store.
//
// Directory layout:
//   current_device_storage, contacts_storage, connectors_storage,
//   groups_storage, encryption_session_storage   the five stores (mode 0600)
//   lock                                          the decimal process id of the
//                                                 holder, no line end (0600)
// The directory is created with mode 0700. While the database is open the
// "lock" file is held open with an exclusive flock, which keeps out every
// other open of the directory, in another process or in this one. The lock
// file is never deleted. A close that fails keeps the lock and the open
// state, so that it can be tried again.
//
// A store is written whole: encrypted into "<store file>_temp_<17 digits of
// local time, year to milliseconds>" (created exclusively, mode 0600), flushed
// to disk, renamed over the store file, and the directory flushed, so that a
// crash at any moment leaves the old or the new content, never a torn or
// empty file. A temporary file of a failed write stays in place.
//
// Locks: a store's own lock before the store's file mutex; close takes the
// five file mutexes in the fixed order current device, contacts, connectors,
// groups, session cache.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/storage/database.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

inline constexpr std::string_view kCurrentDeviceFile = "current_device_storage";
inline constexpr std::string_view kContactsFile = "contacts_storage";
inline constexpr std::string_view kConnectorsFile = "connectors_storage";
inline constexpr std::string_view kGroupsFile = "groups_storage";
inline constexpr std::string_view kEncryptionSessionsFile = "encryption_session_storage";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kTempInfix = "_temp_";

class FileStorage final : public Database {
 public:
  FileStorage(symmetric_key::SymKey encryptionKey, std::string databaseDir);
  // From the application's 64-byte key encoding ("SYMKEY_DECODE_INVALID_LENGTH"
  // for any other length).
  static Result<std::unique_ptr<FileStorage>> New(ByteView encodedKey, std::string databaseDir);
  // Releases the lock file when the database was not closed.
  ~FileStorage() override;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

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

  // True while the lock file is held.
  bool isOpen() const { return open_.load(); }
  // DatabaseDir joined with a file name.
  std::string path(std::string_view fileName) const;

  const symmetric_key::SymKey EncryptionKey;
  const std::string DatabaseDir;

 private:
  template <class Store>
  Status readMapStore(Store& store, std::mutex& fileLock, std::string_view fileName);
  template <class Store>
  Status writeMapStore(const Store& store, std::mutex& fileLock, std::string_view fileName);
  // Writes a map store through a sealer: seal(items, sealer) hands it the
  // store's text piece by piece.
  template <class Store, class Seal>
  Status sealMapStore(const Store& store, std::mutex& fileLock, std::string_view fileName, Seal&& seal);
  Status checkOpen() const;

  // A contact's member text in the contacts store, with the snapshot it was
  // made from.
  struct writtenContact {
    std::shared_ptr<const contact> Contact;
    SharedText Text;
  };
  // The texts of the last contacts write, by contact id (under contactsFileLock_).
  std::map<std::string, writtenContact, std::less<>> contactTexts_;

  std::mutex lifecycleMu_;  // guards databaseLock_ (taken after the file mutexes)
  int databaseLock_ = -1;   // the open lock file, or -1
  int directoryLock_ = -1;  // the folder, locked, or -1 (taken before the lock file)
  std::atomic<bool> open_{false};

  std::mutex currentDeviceFileLock_;
  std::mutex contactsFileLock_;
  std::mutex connectorsFileLock_;
  std::mutex groupsFileLock_;
  std::mutex encryptionSessionsFileLock_;
};

// Reads one store file into `target` (record fields set, map entries added).
// A missing or empty file leaves the target as it is. Errors: the file
// system's, the decryption's ("SYMKEY_DECRYPT_MAC_MISMATCH" for another key),
// the JSON decoding's.
template <class T>
Status readStorage(const std::string& path, const symmetric_key::SymKey& key, T& target);
// Writes one store value to its file (temporary file, flush, rename, flush of
// the directory). On failure the store file keeps its previous content.
template <class T>
Status writeStorage(const std::string& path, const symmetric_key::SymKey& key, const T& value);

// Writes `plaintext` encrypted with `key` to `path` the same way.
Status writeEncryptedFile(const std::string& path, const symmetric_key::SymKey& key, ByteView plaintext);

}  // namespace morva::sdk
