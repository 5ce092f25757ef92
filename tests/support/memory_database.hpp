// A database for tests that overrides a few methods: every method forwards
// to a MemoryStorage until a subclass overrides it (to count, fail or keep
// what is written).
#pragma once

#include "sdk/storage/database.hpp"

namespace morva::sdk::testing {

class ForwardingMemoryDatabase : public Database {
 public:
  Status close() override { return inner_.close(); }
  Status initialize() override { return inner_.initialize(); }
  Status readConnectors(connectorsStorage& s) override { return inner_.readConnectors(s); }
  Status readContacts(contactsStorage& s) override { return inner_.readContacts(s); }
  Status readCurrentDevice(currentDeviceStorage& s) override { return inner_.readCurrentDevice(s); }
  Status readEncryptionSessions(encryptionSessionCache& s) override { return inner_.readEncryptionSessions(s); }
  Status readGroups(groupsStorage& s) override { return inner_.readGroups(s); }
  Status writeConnectors(const connectorsStorage& s) override { return inner_.writeConnectors(s); }
  Status writeContacts(const contactsStorage& s) override { return inner_.writeContacts(s); }
  Status writeCurrentDevice(const currentDeviceStorage& s) override { return inner_.writeCurrentDevice(s); }
  Status writeEncryptionSessions(const encryptionSessionCache& s) override {
    return inner_.writeEncryptionSessions(s);
  }
  Status writeGroups(const groupsStorage& s) override { return inner_.writeGroups(s); }

 protected:
  MemoryStorage inner_;
};

}  // namespace morva::sdk::testing
