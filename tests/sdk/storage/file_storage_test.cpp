/*
 * Drives FileStorage through its life: initialize makes the folder and takes its lock, each store
 * is written and read as its own encrypted file, and close releases the lock. Helpers fill, write
 * and read all five stores, and reading follows the instance's start-up order. The tests check
 * modes under umasks, round trips, wrong keys, bad and special files and locking. They also check
 * failed closes armed through the close override, and concurrent writers.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "failing_close.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/file_storage_io.hpp"
#include "sdk/storage/models_json.hpp"
#include "storage_test_util.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk {
namespace {

using testing::DescriptorOpenOn;
using testing::FailNextCloseOf;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::TestKey;
using testing::TestSymKey;

// Names come back sorted so that a listing can be compared with a fixed vector. Because the error
// code is passed, an unreadable folder yields an empty list instead of an exception.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The iterator's own descriptor is counted on every call alike, so two counts differ only by what
// the code between them left open.
int CountOpenFds() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Five stores with something in each.
void Fill(storage& s) {
  currentDevice d = testing::TestCurrentDevice();
  // An old key and a timestamp with fractional seconds and an offset put non-default values here,
  // so a round trip that lost them would show.
  d.OldEncryptionPrivateKeys = {TestKey(2)};
  d.DeviceExpires = Time::Parse("2031-02-03T04:05:06.7+02:00").value();
  sdk::testing::SeedCurrentDevice(s.currentDevice, d);

  contact c;
  c.Id = "u2";
  c.Devices.push_back(device{"d2", TestKey(3).Public(), TestKey(2).Public()});
  s.contacts.set(c);

  group g;
  g.Id = "g1";
  g.DeviceId = "gd";
  g.CurrentKey = groupKey{"m1", TestKey(0), TestKey(1)};
  g.Members = {{"u1", true}, {"u2", false}};
  s.groups.set(g);

  // The connector set returns a status, and it is asserted here; an ASSERT in this void helper
  // ends only the helper.
  ASSERT_TRUE(s.connectors.set({"u2", "EM", "Bob@Example.org", "cid", "VO"}).has_value());

  // The TTL is set before the entry, so the session added next has an hour to live when the stores
  // are read back.
  s.encryptionSessionsCache.setTTL(std::chrono::hours(1));
  s.encryptionSessionsCache.Set("sess", TestSymKey(), {EncryptionSessionRetrievalViaProxy, "", "p", "", false});
}

// Each ASSERT returns from this helper only; the failure is recorded, but the calling test carries
// on.
void WriteAll(Database& db, const storage& s) {
  ASSERT_TRUE(db.writeCurrentDevice(s.currentDevice).has_value());
  ASSERT_TRUE(db.writeContacts(s.contacts).has_value());
  ASSERT_TRUE(db.writeGroups(s.groups).has_value());
  ASSERT_TRUE(db.writeConnectors(s.connectors).has_value());
  ASSERT_TRUE(db.writeEncryptionSessions(s.encryptionSessionsCache).has_value());
}

// Reads the five stores in the instance's start-up order.
Status ReadAll(Database& db, storage& s) {
  // MORVA_TRY returns the first failure and leaves later stores unread. A missing current-device
  // file reads as empty, so with a wrong key the contacts file fails first.
  MORVA_TRY(db.readCurrentDevice(s.currentDevice));
  MORVA_TRY(db.readContacts(s.contacts));
  MORVA_TRY(db.readGroups(s.groups));
  MORVA_TRY(db.readConnectors(s.connectors));
  MORVA_TRY(db.readEncryptionSessions(s.encryptionSessionsCache));
  return Ok();
}

void ExpectSameStores(const storage& a, const storage& b) {
  EXPECT_TRUE(a.currentDevice.get() == b.currentDevice.get());
  EXPECT_TRUE(a.contacts.copy() == b.contacts.copy());
  EXPECT_TRUE(a.groups.copy() == b.groups.copy());
  EXPECT_TRUE(a.connectors.copy() == b.connectors.copy());
  EXPECT_TRUE(a.encryptionSessionsCache.copy() == b.encryptionSessionsCache.copy());
}

TEST(FileStorage, NewDirectoryModesLockFileAndEmptyStores) {
  TempDir tmp;
  // Under umask 022, default modes would be 0755 and 0644; the checks expect 0700 and 0600, which
  // the storage must set itself.
  const mode_t oldMask = ::umask(022);
  // There are two missing parents above the database folder, so initialize creates the whole path,
  // and the topmost new level is checked for 0700 too.
  const std::string dir = tmp.sub("a/b/db");
  FileStorage db(TestSymKey(), dir);
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  ASSERT_TRUE(ReadAll(db, s).has_value());
  EXPECT_TRUE(s.currentDevice.get().UserId.empty());
  EXPECT_EQ(s.contacts.size() + s.groups.size() + s.connectors.size() + s.encryptionSessionsCache.size(), 0u);

  // The mask is restored only after writing, because the files these writes create are among the
  // modes checked.
  Fill(s);
  WriteAll(db, s);
  ::umask(oldMask);

  EXPECT_EQ(ModeOf(tmp.sub("a")), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/lock"), 0600u);
  EXPECT_EQ(ReadFile(dir + "/lock"), std::to_string(::getpid()));
  for (auto name : {kCurrentDeviceFile, kContactsFile, kConnectorsFile, kGroupsFile, kEncryptionSessionsFile}) {
    EXPECT_EQ(ModeOf(db.path(name)), 0600u) << name;
  }
  // The folder holds exactly five store files and the lock, with no temporary file left after the
  // writes.
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"connectors_storage", "contacts_storage", "current_device_storage",
                                                    "encryption_session_storage", "groups_storage", "lock"}));
  ASSERT_TRUE(db.close().has_value());
}

TEST(FileStorage, StrictMaskStillGivesUsableModes) {
  TempDir tmp;
  // A mask of 0277 removes the owner's write and search bits, so anything made with the mask
  // applied could not be entered or written.
  const mode_t oldMask = ::umask(0277);
  FileStorage db(TestSymKey(), tmp.sub("db"));
  auto init = db.initialize();
  storage s;
  Fill(s);
  Status written = db.writeContacts(s.contacts);
  ::umask(oldMask);
  // The results were held and are asserted only now, so a failure cannot leave 0277 in force for
  // later tests.
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(ModeOf(tmp.sub("db")), 0700u);
  EXPECT_EQ(ModeOf(tmp.sub("db/lock")), 0600u);
  EXPECT_EQ(ModeOf(tmp.sub("db/contacts_storage")), 0600u);
}

TEST(FileStorage, WriteCloseReopenGivesSameStores) {
  TempDir tmp;
  const auto key = TestSymKey();
  storage written;
  Fill(written);
  {
    FileStorage db(key, tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    WriteAll(db, written);
    ASSERT_TRUE(db.close().has_value());
  }
  EXPECT_TRUE(ListDir(tmp.path()).size() == 6u);  // no temporary file left

  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage read;
  read.contacts.set(contact{"stale", false, {}, {}});  // replaced, not merged
  ASSERT_TRUE(ReadAll(db, read).has_value());
  ExpectSameStores(written, read);
  // at throws if the session did not survive the round trip; the proxy id checks a field nested in
  // its retrieval details.
  auto hit = read.encryptionSessionsCache.copy().at("sess");
  EXPECT_EQ(hit.RetrievalDetails.ProxySessionId, "p");

  // The same object opens again after close.
  ASSERT_TRUE(db.close().has_value());
  ASSERT_TRUE(db.initialize().has_value());
  storage again;
  ASSERT_TRUE(ReadAll(db, again).has_value());
  ExpectSameStores(written, again);
}

TEST(FileStorage, AnotherKeyFailsWithTheMacError) {
  TempDir tmp;
  {
    // Writer and reader each take a fresh TestSymKey(), and the test depends on these being
    // different keys.
    FileStorage db(TestSymKey(), tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    storage s;
    Fill(s);
    ASSERT_TRUE(db.writeContacts(s.contacts).has_value());  // the first file in read order
    ASSERT_TRUE(db.writeGroups(s.groups).has_value());
  }
  FileStorage db(TestSymKey(), tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  auto st = ReadAll(db, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(symmetric_key::ErrorDecryptMacMismatch));
  EXPECT_TRUE(s.currentDevice.get().UserId.empty());  // missing file: empty record
  // A repeated read fails the same way and leaves the contacts map empty rather than partly
  // filled.
  auto contacts = db.readContacts(s.contacts);
  ASSERT_FALSE(contacts.has_value());
  EXPECT_EQ(s.contacts.size(), 0u);
}

TEST(FileStorage, ZeroLengthOrMissingFileReadsAsEmptyStore) {
  TempDir tmp;
  FileStorage db(TestSymKey(), tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  Fill(s);
  WriteAll(db, s);
  // Zero-length and missing files both read as empty stores, while the untouched connectors file
  // still yields its one entry.
  ASSERT_EQ(::truncate(db.path(kGroupsFile).c_str(), 0), 0);
  ASSERT_EQ(::truncate(db.path(kCurrentDeviceFile).c_str(), 0), 0);
  ASSERT_EQ(::unlink(db.path(kContactsFile).c_str()), 0);
  storage read;
  ASSERT_TRUE(ReadAll(db, read).has_value());
  EXPECT_EQ(read.groups.size(), 0u);
  EXPECT_EQ(read.contacts.size(), 0u);
  EXPECT_TRUE(read.currentDevice.get().UserId.empty());
  EXPECT_EQ(read.connectors.size(), 1u);
}

TEST(FileStorage, CorruptOrForeignFilesFailCleanly) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  {
    std::ofstream(db.path(kGroupsFile), std::ios::binary) << "short";
  }
  EXPECT_FALSE(db.readGroups(s.groups).has_value());
  // Authentic ciphertext of something that is not a store.
  ASSERT_TRUE(writeEncryptedFile(db.path(kConnectorsFile), key, AsBytes("[1,2]")).has_value());
  EXPECT_FALSE(db.readConnectors(s.connectors).has_value());
  ASSERT_TRUE(writeEncryptedFile(db.path(kContactsFile), key, AsBytes("{\"c\":")).has_value());
  EXPECT_FALSE(db.readContacts(s.contacts).has_value());
  // A directory where a store file should be: reading and writing fail, no crash.
  ASSERT_EQ(::mkdir(db.path(kEncryptionSessionsFile).c_str(), 0700), 0);
  // The entry inside keeps the directory non-empty; both the read and the replacing write must
  // report an error.
  ASSERT_EQ(::mkdir((db.path(kEncryptionSessionsFile) + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(db.readEncryptionSessions(s.encryptionSessionsCache).has_value());
  EXPECT_FALSE(db.writeEncryptionSessions(s.encryptionSessionsCache).has_value());
}

TEST(FileStorage, SecondObjectOnTheDirectoryIsLockedOut) {
  TempDir tmp;
  FileStorage first(TestSymKey(), tmp.path());
  FileStorage second(TestSymKey(), tmp.path());
  ASSERT_TRUE(first.initialize().has_value());

  // The count is taken while the first object holds the folder, so the comparison sees only what
  // the refused initialize left open.
  const int fdsBefore = CountOpenFds();
  auto locked = second.initialize();
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().Is(ErrorDatabaseLocked));
  EXPECT_EQ(locked.error().AsMorva()->Description, "another instance of the Morva SDK is already using this database");
  EXPECT_EQ(CountOpenFds(), fdsBefore);  // the refused descriptor was closed
  EXPECT_FALSE(second.isOpen());
  storage s;
  EXPECT_TRUE(second.readContacts(s.contacts).error().Is(ErrorDatabaseClosed));

  // A second initialize on an open object is refused with its own error rather than the lock
  // error.
  auto twice = first.initialize();
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(ErrorDatabaseAlreadyInitialized));

  ASSERT_TRUE(first.close().has_value());
  ASSERT_TRUE(second.initialize().has_value());
  EXPECT_EQ(ReadFile(tmp.sub("lock")), std::to_string(::getpid()));
  ASSERT_TRUE(second.close().has_value());
}

TEST(FileStorage, ClosedRefusesReadsAndWritesAndCloseTwiceIsInvalid) {
  TempDir tmp;
  FileStorage db(TestSymKey(), tmp.path());
  storage s;
  EXPECT_TRUE(db.writeGroups(s.groups).error().Is(ErrorDatabaseClosed));  // before initialize
  // Calling close before initialize gives a plain invalid-argument error, not the
  // ErrorDatabaseClosed that reads and writes get.
  auto early = db.close();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "invalid argument");

  ASSERT_TRUE(db.initialize().has_value());
  ASSERT_TRUE(db.close().has_value());
  // The initializer list runs all five calls on the closed object before the loop starts.
  for (Status st : {db.writeGroups(s.groups), db.readContacts(s.contacts), db.writeCurrentDevice(s.currentDevice),
                    db.readCurrentDevice(s.currentDevice), db.writeEncryptionSessions(s.encryptionSessionsCache)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrorDatabaseClosed));
  }
  auto again = db.close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "invalid argument");
  // AsMorva gives nothing for this error, unlike the lock error whose Description is read through
  // it.
  EXPECT_FALSE(again.error().AsMorva());
}

// A close whose lock file reports an error (EIO: the descriptor is gone, as
// close always does on Linux) keeps the lock and the open state, and a second
// close succeeds; so does the instance's.
TEST(FileStorage, FailedCloseKeepsTheLockAndCanBeRetried) {
  TempDir tmp;
  FileStorage db(TestSymKey(), tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  // The lock file's descriptor is found by matching the links in /proc/self/fd against the lock
  // path.
  const int lockFd = DescriptorOpenOn(tmp.sub("lock"));
  ASSERT_GE(lockFd, 0);
  FailNextCloseOf(lockFd);
  auto failed = db.close();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("close"), std::string::npos) << failed.error().Text();
  // After the failed close the object stays open: writes still succeed and another object is still
  // locked out.
  EXPECT_TRUE(db.isOpen());
  storage s;
  EXPECT_TRUE(db.writeGroups(s.groups).has_value());
  FileStorage other(TestSymKey(), tmp.path());
  auto locked = other.initialize();
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().Is(ErrorDatabaseLocked));

  // The armed failure is used up, so this close goes through the real close and releases the
  // folder.
  ASSERT_TRUE(db.close().has_value());
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(DescriptorOpenOn(tmp.sub("lock")), -1);
  ASSERT_TRUE(other.initialize().has_value());
  ASSERT_TRUE(other.close().has_value());

  // The instance above it: its close fails, it stays open, a retry closes it.
  InitializeOptions options;
  options.Database = std::make_shared<FileStorage>(TestSymKey(), tmp.sub("instance"));
  options.KeySize = 1024;
  options.AppId = "00000000-0000-4000-8000-000000000001";
  options.Platform = "test";
  options.LogLevel = 7;
  auto state = Initialize(options);
  ASSERT_TRUE(state) << state.error().Text();
  // The instance's lock descriptor is armed, so its first Close must fail and leave it open, and
  // the second must close it.
  FailNextCloseOf(DescriptorOpenOn(tmp.sub("instance/lock")));
  EXPECT_FALSE((*state)->Close().has_value());
  EXPECT_FALSE((*state)->closed());
  ASSERT_TRUE((*state)->Close().has_value());
  EXPECT_TRUE((*state)->closed());
}

TEST(FileStorage, LaterWriteWinsAndNoTemporaryFileRemains) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  for (int i = 0; i < 5; ++i) {
    s.contacts.set(contact{"c" + std::to_string(i), false, {}, {}});
    ASSERT_TRUE(db.writeContacts(s.contacts).has_value());
  }
  for (const auto& name : ListDir(tmp.path())) EXPECT_EQ(name.find("_temp_"), std::string::npos) << name;
  contactsMap back;
  ASSERT_TRUE(readStorage(db.path(kContactsFile), key, back).has_value());
  EXPECT_EQ(back.size(), 5u);
}

// The contacts writer keeps each contact's text between writes; whatever it
// reuses, the file must hold exactly the text the whole-store encoder makes
// for the same contacts: ids that need escapes or hold invalid UTF-8,
// contacts replaced, removed and added between writes.
TEST(FileStorage, ContactsFileIsTheEncodersTextAcrossWrites) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  auto expectFileIsEncoderText = [&](const char* when) {
    ASSERT_TRUE(db.writeContacts(s.contacts).has_value()) << when;
    // The file is decrypted directly rather than through the reader, so the bytes compared are
    // exactly what the writer stored.
    const auto plain = key.Decrypt(AsBytes(ReadFile(db.path(kContactsFile))));
    ASSERT_TRUE(plain) << when;
    // EncodeStore runs on the same shared snapshot under withShared, which gives the whole-store
    // encoder's text for it.
    const auto expected = s.contacts.withShared([](const sharedContactsMap& m) { return EncodeStore(m); });
    ASSERT_TRUE(expected) << when;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string(expected->data(), expected->size())) << when;
  };
  auto withDevice = [](std::string id, std::size_t k) {
    contact c;
    c.Id = std::move(id);
    // Keys repeat every three values of k (k = 0 and k = 3 both give keys 0 and 1), but the device
    // id d<k> still tells the versions apart.
    c.Devices.push_back(device{"d" + std::to_string(k), TestKey(k % 3).Public(), TestKey(k % 3 + 1).Public()});
    return c;
  };
  expectFileIsEncoderText("empty");
  s.contacts.set(withDevice("plain", 0));
  // Quote, backslash and tab need escapes in JSON, so the writer's kept text must match the
  // encoder's escaping.
  s.contacts.set(withDevice("quote\"back\\slash\ttab", 1));
  // The id mixes a valid two-byte character with the invalid byte \xff, so both cases of the
  // encoder's text handling appear in one id.
  s.contacts.set(withDevice("caf\xc3\xa9 \xff invalid", 2));
  s.contacts.set(contact{"group", true, {}, {}});
  expectFileIsEncoderText("first");
  // A second write with nothing changed, where kept texts can be reused, must still give identical
  // bytes.
  expectFileIsEncoderText("unchanged");
  s.contacts.set(withDevice("plain", 3));  // a new snapshot under a known id
  s.contacts.del("group");
  s.contacts.set(withDevice("added", 4));
  expectFileIsEncoderText("changed");
  // (Invalid UTF-8 is written as U+FFFD: that id reads back changed.)
  contactsMap back;
  ASSERT_TRUE(readStorage(db.path(kContactsFile), key, back).has_value());
  // The four entries are plain, the escaped id, added and the invalid-UTF-8 one under its changed
  // id; group was deleted.
  EXPECT_EQ(back.size(), 4u);
  // plain reads back as its replacement with device d3, not as the text kept from the first write.
  EXPECT_TRUE(back.at("plain") == withDevice("plain", 3));
}

TEST(FileStorage, TemporaryNameIsSeventeenDigitsOfLocalTime) {
  const std::string stamp = detail::TempStamp();
  ASSERT_EQ(stamp.size(), 17u);
  for (char c : stamp) EXPECT_TRUE(c >= '0' && c <= '9') << stamp;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(stamp.substr(0, 4), std::to_string(local.tm_year + 1900));
}

TEST(FileStorage, ManyThreadsWritingOneStoreLeaveItsLastContent) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // i % 4 repeats four ids per thread, so the store ends with 32 contacts (8 threads × 4
        // ids), each set three or four times.
        s.contacts.set(contact{"t" + std::to_string(t) + "-" + std::to_string(i % 4), i % 2 == 0, {}, {}});
        if (!db.writeContacts(s.contacts)) failures.fetch_add(1);
        if (i % 5 == 0 && !db.writeCurrentDevice(s.currentDevice)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  contactsMap back;
  ASSERT_TRUE(readStorage(db.path(kContactsFile), key, back).has_value());
  // Equality needs the write that lands last on disk to be made from the store's final state; an
  // older snapshot written after it would fail here.
  EXPECT_TRUE(back == s.contacts.copy());
  for (const auto& name : ListDir(tmp.path())) EXPECT_EQ(name.find("_temp_"), std::string::npos) << name;
}

TEST(FileStorage, ManyThreadsReplacingTheCurrentDeviceLeaveItsLastRecord) {
  // Each thread replaces the record and writes it; whatever the interleaving,
  // the file must end with the record the store ends with.
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          currentDevice d;
          d.UserId = "u" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
          sdk::testing::SeedCurrentDevice(s.currentDevice, d);
          if (!db.writeCurrentDevice(s.currentDevice)) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    currentDevice back;
    ASSERT_TRUE(readStorage(db.path(kCurrentDeviceFile), key, back).has_value());
    ASSERT_EQ(back.UserId, s.currentDevice.get().UserId) << "round " << round;
  }
}

TEST(FileStorage, CloseWaitsForWritesAndLaterWritesAreRefused) {
  TempDir tmp;
  const auto key = TestSymKey();
  FileStorage db(key, tmp.path());
  ASSERT_TRUE(db.initialize().has_value());
  storage s;
  Fill(s);
  std::atomic<int> ok{0};
  std::atomic<int> closed{0};
  std::atomic<int> other{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Status st = db.writeGroups(s.groups);
        if (st) {
          ok.fetch_add(1);
        } else if (st.error().Is(ErrorDatabaseClosed)) {
          closed.fetch_add(1);
        } else {
          other.fetch_add(1);
        }
      }
    });
  }
  // A short pause lets the writers start, so close meets writes that are in progress as well as
  // writes that come later.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(db.close().has_value());
  for (auto& th : writers) th.join();
  EXPECT_EQ(other.load(), 0);
  // 4 threads × 30 writes gives 120: every write either succeeded or was refused as closed, and
  // none failed another way.
  EXPECT_EQ(ok.load() + closed.load(), 120);
  groupsMap back;
  // If any write got through, the file must hold the complete groups store rather than a write cut
  // off by close.
  if (ok.load() > 0) {
    ASSERT_TRUE(readStorage(db.path(kGroupsFile), key, back).has_value());
    EXPECT_TRUE(back == s.groups.copy());
  }
}

TEST(FileStorage, NewChecksTheKeyLength) {
  // 63 bytes are refused with the key decoder's length error, and 64 bytes are accepted without
  // the directory being touched.
  auto bad = FileStorage::New(Bytes(63, 1), "/nonexistent");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(symmetric_key::ErrorDecodeInvalidLength));
  auto good = FileStorage::New(Bytes(64, 1), "/nonexistent");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->DatabaseDir, "/nonexistent");
}

TEST(FileStorage, DirectoryPathThatIsAFileFails) {
  TempDir tmp;
  {
    std::ofstream(tmp.sub("file")) << "x";
  }
  FileStorage db(TestSymKey(), tmp.sub("file"));
  EXPECT_FALSE(db.initialize().has_value());
  FileStorage below(TestSymKey(), tmp.sub("file/db"));
  EXPECT_FALSE(below.initialize().has_value());
  EXPECT_FALSE(db.isOpen());
}

}  // namespace
}  // namespace morva::sdk

namespace morva::sdk {
namespace {

// What else may sit in the folder where a store file should be: a FIFO (a
// plain open would wait for a writer for ever), a link to an endless device,
// a link to a real store elsewhere. Each is refused at once; nothing blocks or
// reads without end.
TEST(FileStorage, SpecialFilesInPlaceOfAStoreAreRefusedAtOnce) {
  TempDir tmp;
  TempDir elsewhere;
  const auto key = TestSymKey();
  // A real store, to be linked to from the folder.
  ASSERT_TRUE(writeEncryptedFile(elsewhere.path() + "/" + std::string(kContactsFile), key, AsBytes("{}")));
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;  // 0 on success
  } cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"link to a store elsewhere",
       [&](const std::string& p) { return ::symlink((elsewhere.path() + "/" + std::string(kContactsFile)).c_str(), p.c_str()); }},
      {"link to nothing", [](const std::string& p) { return ::symlink("/nonexistent/store", p.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileStorage db(key, tmp.path());
    ASSERT_TRUE(db.initialize().has_value());
    const std::string store = db.path(kContactsFile);
    std::filesystem::remove(store);
    ASSERT_EQ(c.make(store), 0) << std::strerror(errno);
    storage s;
    const auto started = std::chrono::steady_clock::now();
    auto read = db.readContacts(s.contacts);
    EXPECT_FALSE(read.has_value());
    // Two seconds bounds the read: opening the FIFO or reading /dev/zero to its end would not
    // finish within it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(db.close().has_value());
    std::filesystem::remove(store);
  }
}

// The folder's lock does not live in a file that can be deleted: with the
// "lock" file removed while an instance holds the folder, a second one is
// still refused.
TEST(FileStorage, DeletedLockFileDoesNotLetASecondObjectIn) {
  TempDir tmp;
  FileStorage first(TestSymKey(), tmp.path());
  ASSERT_TRUE(first.initialize().has_value());
  ASSERT_TRUE(std::filesystem::remove(tmp.sub("lock")));
  FileStorage second(TestSymKey(), tmp.path());
  const int fdsBefore = CountOpenFds();
  auto locked = second.initialize();
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().Is(ErrorDatabaseLocked)) << locked.error().Text();
  // The refused attempt leaves no descriptor open, just as it does when the lock file is intact.
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  ASSERT_TRUE(first.close().has_value());
  ASSERT_TRUE(second.initialize().has_value());
  EXPECT_EQ(ReadFile(tmp.sub("lock")), std::to_string(::getpid()));
  ASSERT_TRUE(second.close().has_value());
}

}  // namespace
}  // namespace morva::sdk
