#include "sdk/storage/file_storage.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sdk/common/errors.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "sdk/storage/models_json.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ generic store files

template <class T>
Status readStorage(const std::string& path, const symmetric_key::SymKey& key, T& target) {
  MORVA_ASSIGN_OR_RETURN(std::optional<Bytes> content, detail::ReadWholeFile(path));
  if (!content || content->empty()) return Ok();
  MORVA_ASSIGN_OR_RETURN(SecureBytes plaintext, key.DecryptSecure(*content));
  // The ciphertext is no longer needed: freed before the records are built,
  // which a large store would otherwise hold beside it and its plaintext.
  content.reset();
  if constexpr (std::is_same_v<T, encryptionSessionsMap>) {
    // The cache's entries keep their texts inside the decrypted store.
    MORVA_TRY(DecodeStore(std::make_shared<const SecureBytes>(std::move(plaintext)), target));
  } else {
    MORVA_TRY(DecodeStore(plaintext, target));
  }
  return Ok();
}

Status writeEncryptedFile(const std::string& path, const symmetric_key::SymKey& key, ByteView plaintext) {
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key.Encrypt(plaintext));
  MORVA_TRY(detail::ReplaceFile(path, ciphertext));
  return Ok();
}

template <class T>
Status writeStorage(const std::string& path, const symmetric_key::SymKey& key, const T& value) {
  MORVA_ASSIGN_OR_RETURN(SecureString text, EncodeStore(value));
  MORVA_TRY(writeEncryptedFile(path, key, AsBytes(std::string_view(text.data(), text.size()))));
  return Ok();
}

template Status readStorage(const std::string&, const symmetric_key::SymKey&, currentDevice&);
template Status readStorage(const std::string&, const symmetric_key::SymKey&, contactsMap&);
template Status readStorage(const std::string&, const symmetric_key::SymKey&, sharedContactsMap&);
template Status readStorage(const std::string&, const symmetric_key::SymKey&, connectorsMap&);
template Status readStorage(const std::string&, const symmetric_key::SymKey&, groupsMap&);
template Status readStorage(const std::string&, const symmetric_key::SymKey&, encryptionSessionsMap&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const currentDevice&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const contactsMap&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const sharedContactsMap&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const connectorsMap&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const groupsMap&);
template Status writeStorage(const std::string&, const symmetric_key::SymKey&, const encryptionSessionsMap&);

// ------------------------------------------------------------------ FileStorage

FileStorage::FileStorage(symmetric_key::SymKey encryptionKey, std::string databaseDir)
    : EncryptionKey(std::move(encryptionKey)), DatabaseDir(std::move(databaseDir)) {}

Result<std::unique_ptr<FileStorage>> FileStorage::New(ByteView encodedKey, std::string databaseDir) {
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(encodedKey));
  return std::make_unique<FileStorage>(std::move(key), std::move(databaseDir));
}

FileStorage::~FileStorage() {
  std::lock_guard lock(lifecycleMu_);
  if (databaseLock_ >= 0) (void)detail::ReleaseLockFile(databaseLock_, path(kLockFile));
  detail::ReleaseDirectoryLock(directoryLock_);
}

std::string FileStorage::path(std::string_view fileName) const {
  std::string p = DatabaseDir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += fileName;
  return p;
}

Status FileStorage::checkOpen() const {
  if (!open_.load()) return Fail(ErrorDatabaseClosed);
  return Ok();
}

Status FileStorage::initialize() {
  std::lock_guard lock(lifecycleMu_);
  if (databaseLock_ >= 0) return Fail(ErrorDatabaseAlreadyInitialized);
  MORVA_TRY(detail::MakeDirectories(DatabaseDir));
  MORVA_ASSIGN_OR_RETURN(directoryLock_, detail::AcquireDirectoryLock(DatabaseDir));
  auto lockFile = detail::AcquireLockFile(path(kLockFile));
  if (!lockFile) {
    detail::ReleaseDirectoryLock(directoryLock_);
    return Forward(lockFile.error());
  }
  databaseLock_ = *lockFile;
  open_.store(true);
  return Ok();
}

Status FileStorage::close() {
  // Wait for every read and write in progress, in the fixed order.
  std::lock_guard l1(currentDeviceFileLock_);
  std::lock_guard l2(contactsFileLock_);
  std::lock_guard l3(connectorsFileLock_);
  std::lock_guard l4(groupsFileLock_);
  std::lock_guard l5(encryptionSessionsFileLock_);
  std::lock_guard lock(lifecycleMu_);
  if (databaseLock_ < 0) return Fail(Error::Plain("invalid argument"));
  // A failed close keeps the lock file and the open state: the database is
  // still this object's, and closing it again may succeed.
  MORVA_TRY(detail::ReleaseLockFile(databaseLock_, path(kLockFile)));
  detail::ReleaseDirectoryLock(directoryLock_);
  open_.store(false);
  return Ok();
}

template <class Store>
Status FileStorage::readMapStore(Store& store, std::mutex& fileLock, std::string_view fileName) {
  MORVA_TRY(checkOpen());
  typename Store::Map old;
  Status st = store.withExclusive([&](typename Store::Map& items) -> Status {
    old.swap(items);
    std::lock_guard file(fileLock);
    MORVA_TRY(checkOpen());  // again, under the file lock
    typename Store::Map fresh;
    MORVA_TRY(readStorage(path(fileName), EncryptionKey, fresh));
    items.swap(fresh);
    return Ok();
  });
  if (!st) return Forward(st.error());
  return Ok();
}

template <class Store>
Status FileStorage::writeMapStore(const Store& store, std::mutex& fileLock, std::string_view fileName) {
  MORVA_TRY(checkOpen());
  // The file lock is taken under the store's shared hold, so writes of one
  // store reach the file in the order their content was taken; the store is
  // released once encoded so that it can change while the file is written.
  std::unique_lock<std::mutex> file;
  Result<SecureString> text = store.withShared([&](const typename Store::Map& items) {
    file = std::unique_lock<std::mutex>(fileLock);
    return EncodeStore(items);
  });
  MORVA_TRY(checkOpen());  // again, under the file lock
  if (!text) return Forward(text.error());
  MORVA_TRY(writeEncryptedFile(path(fileName), EncryptionKey, AsBytes(std::string_view(text->data(), text->size()))));
  return Ok();
}

Status FileStorage::readCurrentDevice(currentDeviceStorage& store) {
  MORVA_TRY(checkOpen());
  load(store, currentDevice{});
  std::lock_guard file(currentDeviceFileLock_);
  MORVA_TRY(checkOpen());
  currentDevice record;
  MORVA_TRY(readStorage(path(kCurrentDeviceFile), EncryptionKey, record));
  load(store, std::move(record));
  return Ok();
}

Status FileStorage::writeCurrentDevice(const currentDeviceStorage& store) {
  MORVA_TRY(checkOpen());
  // The record is copied under the file lock, so that writes reach the file
  // in the order their content was taken: the file ends with the latest one.
  std::lock_guard file(currentDeviceFileLock_);
  MORVA_TRY(checkOpen());
  const currentDevice record = store.get();
  MORVA_TRY(writeStorage(path(kCurrentDeviceFile), EncryptionKey, record));
  return Ok();
}

Status FileStorage::readContacts(contactsStorage& store) {
  MORVA_TRY(readMapStore(store, contactsFileLock_, kContactsFile));
  // The store holds new snapshots: the texts kept match none of them.
  std::lock_guard file(contactsFileLock_);
  contactTexts_.clear();
  return Ok();
}
Status FileStorage::readConnectors(connectorsStorage& store) {
  return readMapStore(store, connectorsFileLock_, kConnectorsFile);
}
Status FileStorage::readGroups(groupsStorage& store) { return readMapStore(store, groupsFileLock_, kGroupsFile); }
Status FileStorage::readEncryptionSessions(encryptionSessionCache& store) {
  return readMapStore(store, encryptionSessionsFileLock_, kEncryptionSessionsFile);
}

Status FileStorage::writeConnectors(const connectorsStorage& store) {
  return writeMapStore(store, connectorsFileLock_, kConnectorsFile);
}
Status FileStorage::writeGroups(const groupsStorage& store) { return writeMapStore(store, groupsFileLock_, kGroupsFile); }
template <class Store, class Seal>
Status FileStorage::sealMapStore(const Store& store, std::mutex& fileLock, std::string_view fileName, Seal&& seal) {
  MORVA_TRY(checkOpen());
  std::unique_lock<std::mutex> file;
  std::optional<detail::ReplacingFile> out;
  Status sealed = store.withShared([&](const typename Store::Map& items) -> Status {
    file = std::unique_lock<std::mutex>(fileLock);
    MORVA_TRY(checkOpen());  // again, under the file lock
    auto opened = detail::ReplacingFile::Open(path(fileName));
    if (!opened) return Forward(opened.error());
    out.emplace(std::move(*opened));
    bool written = false;  // whether a slice reached the file
    symmetric_key::Sealer sealer(EncryptionKey, [&](ByteView slice) -> Status {
      written = true;
      return out->Write(slice);
    });
    Status joined = seal(items, sealer);
    Status finished = sealer.Finish();
    if (joined && finished) return Ok();
    // A store that cannot be encoded (or encrypted) leaves nothing behind,
    // as when it failed before the file was made; a failed write of the file
    // leaves its temporary file, as every failed write does.
    if (!joined || !written) out->Discard();
    return joined ? finished : joined;
  });
  if (!sealed) return Forward(sealed.error());
  return out->Commit();
}

// The contacts and cache stores are written after every operation that
// changed them, so they are never made whole in memory: their entries' texts
// go through the cipher and the MAC slice by slice, and each sealed slice goes
// to the temporary file. Slices are written under the store's shared hold (as
// the other stores' writes encode under it); the flushes and the rename come
// after it is released.
Status FileStorage::writeEncryptionSessions(const encryptionSessionCache& store) {
  return sealMapStore(store, encryptionSessionsFileLock_, kEncryptionSessionsFile,
                      [](const encryptionSessionsMap& items, symmetric_key::Sealer& sealer) {
                        return SealStore(items, sealer);
                      });
}

// A contact's text is made once per snapshot: the texts of the last write are
// kept with the snapshots they were made from, and a snapshot still stored
// is written with its text. A contact replaced since (a new snapshot) or
// added is encoded; the texts of contacts gone are dropped.
Status FileStorage::writeContacts(const contactsStorage& store) {
  return sealMapStore(store, contactsFileLock_, kContactsFile,
                      [this](const sharedContactsMap& items, symmetric_key::Sealer& sealer) -> Status {
                        std::map<std::string, writtenContact, std::less<>> next;
                        sealer.Append('{');
                        auto known = contactTexts_.begin();
                        for (const auto& [id, c] : items) {
                          // Both maps are in key order: one pass over each.
                          while (known != contactTexts_.end() && known->first < id) ++known;
                          SharedText text;
                          if (known != contactTexts_.end() && known->first == id && known->second.Contact == c) {
                            text = known->second.Text;
                          } else {
                            MORVA_ASSIGN_OR_RETURN(text, ContactMemberText(id, c));
                          }
                          if (!next.empty()) sealer.Append(',');
                          sealer.Append(text.view());
                          next.emplace_hint(next.end(), id, writtenContact{c, std::move(text)});
                        }
                        sealer.Append('}');
                        contactTexts_.swap(next);
                        return Ok();
                      });
}

}  // namespace morva::sdk
