/*
 * MemoryStorage keeps nothing. Each read first checks the closed flag through checkOpen, then
 * empties the given store. Each write only returns what checkOpen reports. initialize and close
 * just set atomic flags: close always succeeds, and once it has run every read and write fails
 * with ErrorDatabaseClosed. Reads and writes never look at the initialized flag.
 */
#include "sdk/storage/database.hpp"

#include "sdk/common/errors.hpp"

namespace morva::sdk {

Status MemoryStorage::checkOpen() const {
  if (closed_.load()) return Fail(ErrorDatabaseClosed);
  return Ok();
}

Status MemoryStorage::close() {
  closed_.store(true);
  return Ok();
}

Status MemoryStorage::initialize() {
  // exchange returns the previous value, so the first call sees false and succeeds; every later
  // call fails, even one made after close.
  if (initialized_.exchange(true)) return Fail(ErrorDatabaseAlreadyInitialized);
  return Ok();
}

Status MemoryStorage::readCurrentDevice(currentDeviceStorage& store) {
  MORVA_TRY(checkOpen());
  // A default-constructed record replaces any record set earlier, so nothing survives a read.
  load(store, currentDevice{});
  return Ok();
}

Status MemoryStorage::readContacts(contactsStorage& store) {
  MORVA_TRY(checkOpen());
  store.replace({});
  return Ok();
}

Status MemoryStorage::readConnectors(connectorsStorage& store) {
  MORVA_TRY(checkOpen());
  store.replace({});
  return Ok();
}

Status MemoryStorage::readGroups(groupsStorage& store) {
  MORVA_TRY(checkOpen());
  store.replace({});
  return Ok();
}

Status MemoryStorage::readEncryptionSessions(encryptionSessionCache& store) {
  MORVA_TRY(checkOpen());
  store.replace({});
  return Ok();
}

// Nothing is persisted; the returned status only tells whether close has run.
Status MemoryStorage::writeCurrentDevice(const currentDeviceStorage&) { return checkOpen(); }
Status MemoryStorage::writeContacts(const contactsStorage&) { return checkOpen(); }
Status MemoryStorage::writeConnectors(const connectorsStorage&) { return checkOpen(); }
Status MemoryStorage::writeGroups(const groupsStorage&) { return checkOpen(); }
Status MemoryStorage::writeEncryptionSessions(const encryptionSessionCache&) { return checkOpen(); }

}  // namespace morva::sdk
