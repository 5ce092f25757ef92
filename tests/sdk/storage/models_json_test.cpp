/*
 * Checks the JSON text form of the stored records (current device, contacts, groups, connectors
 * and the encryption-session cache) through DecodeStore and EncodeStore. RoundTrip decodes
 * hand-written text, encodes it and decodes again, requiring both values to be equal. The pinned
 * tests compare exact bytes, member order, escaping and null handling. The remaining tests cover
 * pending sub-identities and pending groups, member names matched in any letter case, the exact
 * texts of refusals, nesting depth, the range of times that can be written, and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "sdk/storage/models_json.hpp"
#include "storage_test_util.hpp"

namespace morva::sdk {
namespace {

using testing::TestBlock;
using testing::TestKey;

// Copies the SecureString bytes into a std::string so that they can be compared and printed.
std::string Text(const SecureString& s) { return std::string(s.data(), s.size()); }

template <class T>
T DecodeOrDie(const std::string& json) {
  // The target is value-initialized, and a failed decode is only a non-fatal expectation, so the
  // caller still gets back whatever was decoded.
  T out{};
  auto st = DecodeStore(AsBytes(json), out);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out;
}

// Reads a hand-written store text, writes it, reads the written text again:
// both reads give the same value.
template <class T>
T RoundTrip(const std::string& json) {
  T first = DecodeOrDie<T>(json);
  auto written = EncodeStore(first);
  EXPECT_TRUE(written.has_value());
  T second = DecodeOrDie<T>(Text(*written));
  // Equality uses the type's operator==. The first encoded text is printed on mismatch, to show
  // what was written.
  EXPECT_TRUE(first == second) << "first write: " << Text(*written);
  return first;
}

TEST(StoredJSON, CurrentDeviceWithNullsReadsWritesAndReadsBack) {
  const std::string sign = TestKey(0).ToB64();
  const std::string enc = TestKey(1).ToB64();
  const std::string old = TestKey(2).ToB64();
  // The input mixes a null list, a one-element list, a null time and an unknown member. The
  // unknown member is ignored on read and does not appear in the text written below.
  const std::string json = fmt::format(
      R"({{"userId":"u1","deviceId":"d1","signingPrivateKey":"{}","encryptionPrivateKey":"{}",)"
      R"("oldSigningPrivateKeys":null,"oldEncryptionPrivateKeys":["{}"],"deviceExpires":null,"unknown":1}})",
      sign, enc, old);
  currentDevice d = RoundTrip<currentDevice>(json);
  EXPECT_EQ(d.UserId, "u1");
  EXPECT_EQ(d.DeviceId, "d1");
  EXPECT_EQ(d.SigningPrivateKey, TestKey(0));
  // A null list reads as an empty list.
  EXPECT_TRUE(d.OldSigningPrivateKeys.empty());
  // getEncryptionKeys puts the current key before the old keys. Here that gives two keys:
  // TestKey(1), then TestKey(2).
  ASSERT_EQ(d.getEncryptionKeys().size(), 2u);
  EXPECT_EQ(d.getEncryptionKeys()[0], TestKey(1));
  EXPECT_EQ(d.getEncryptionKeys()[1], TestKey(2));
  EXPECT_FALSE(d.DeviceExpires.has_value());

  // Written in the declared member order, lists as arrays, absent time as null.
  EXPECT_EQ(Text(EncodeStore(d).value()),
            fmt::format(R"({{"userId":"u1","deviceId":"d1","signingPrivateKey":"{}","encryptionPrivateKey":"{}",)"
                        R"("oldSigningPrivateKeys":[],"oldEncryptionPrivateKeys":["{}"],"deviceExpires":null}})",
                        sign, enc, old));

  // A fraction of .25 and an offset of -05:00 are written exactly as given, and decoding that text
  // gives an equal value.
  d.DeviceExpires = Time::Parse("2030-01-02T03:04:05.25-05:00").value();
  auto text = Text(EncodeStore(d).value());
  EXPECT_NE(text.find(R"("deviceExpires":"2030-01-02T03:04:05.25-05:00")"), std::string::npos);
  EXPECT_TRUE(DecodeOrDie<currentDevice>(text) == d);
}

// Sub-identities waiting for their validation's outcome are written only
// while there are some, and read back byte for byte.
TEST(StoredJSON, CurrentDevicePendingSubIdentities) {
  currentDevice d = testing::TestCurrentDevice();
  // TestCurrentDevice has no pending sub-identities, so the member is left out entirely.
  EXPECT_EQ(Text(EncodeStore(d).value()).find("pendingSubIdentities"), std::string::npos);
  d.PendingSubIdentities = {
      {.DeviceId = "d2", .DeviceName = "phone", .BackupKey = SecureBytes{0, 1, 2, 0xff}},
      {.DeviceId = "d3", .DeviceName = "", .BackupKey = SecureBytes(300, 0x5a)},
  };
  const std::string text = Text(EncodeStore(d).value());
  // The bytes 0, 1, 2, 0xff encode to the base64 text AAEC/w==. The second entry, with an empty
  // name and 300 bytes of 0x5a, must also come back unchanged.
  EXPECT_NE(text.find(R"("pendingSubIdentities":[{"deviceId":"d2","deviceName":"phone","backupKey":"AAEC/w=="})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(DecodeOrDie<currentDevice>(text) == d);
}

TEST(StoredJSON, EmptyCurrentDeviceAndNullStore) {
  currentDevice empty;
  const std::string text = Text(EncodeStore(empty).value());
  // An empty device writes empty strings for its ids, null for its keys, empty arrays for its
  // lists and null for its time.
  EXPECT_EQ(text,
            R"({"userId":"","deviceId":"","signingPrivateKey":null,"encryptionPrivateKey":null,)"
            R"("oldSigningPrivateKeys":[],"oldEncryptionPrivateKeys":[],"deviceExpires":null})");
  EXPECT_TRUE(DecodeOrDie<currentDevice>(text) == empty);
  // The text null as a whole store decodes to an empty value for both records and maps.
  EXPECT_TRUE(DecodeOrDie<currentDevice>("null") == empty);
  EXPECT_TRUE(DecodeOrDie<contactsMap>("null").empty());
  EXPECT_TRUE(DecodeOrDie<groupsMap>("{}").empty());
}

TEST(StoredJSON, GroupWithoutDeviceExpiresHoldsZeroTime) {
  const std::string key = TestKey(3).ToB64();
  const std::string json = fmt::format(
      R"({{"g1":{{"id":"g1","deviceId":"gd","currentKey":{{"messageId":"m2","signingPrivateKey":"{0}",)"
      R"("encryptionPrivateKey":"{0}"}},"oldKeys":[{{"messageId":"m1","signingPrivateKey":null,)"
      R"("encryptionPrivateKey":"{0}"}}],"members":null}},)"
      R"("g2":{{"id":"g2","deviceExpires":null,"currentKey":null,"oldKeys":null,)"
      R"("members":[{{"id":"u1","isAdmin":true}},{{"id":"u2","isAdmin":null}}]}}}})",
      key);
  // g1 omits deviceExpires and g2 has it as null; both read as the zero time. A null key inside an
  // old key reads as an empty key, members null reads as an empty list, and isAdmin null reads as
  // false.
  groupsMap groups = RoundTrip<groupsMap>(json);
  ASSERT_EQ(groups.size(), 2u);
  const group& g1 = groups.at("g1");
  EXPECT_TRUE(g1.DeviceExpires.IsZero());
  EXPECT_EQ(g1.CurrentKey.MessageId, "m2");
  ASSERT_EQ(g1.OldKeys.size(), 1u);
  EXPECT_TRUE(g1.OldKeys[0].SigningPrivateKey.IsEmpty());
  // getEncryptionKeys counts the current key plus the one old key, giving 2.
  EXPECT_EQ(g1.getEncryptionKeys().size(), 2u);
  const group& g2 = groups.at("g2");
  EXPECT_TRUE(g2.DeviceExpires.IsZero());
  ASSERT_EQ(g2.Members.size(), 2u);
  EXPECT_TRUE(g2.Members[0].IsAdmin);
  EXPECT_FALSE(g2.Members[1].IsAdmin);

  // The zero time is always written.
  const std::string written = Text(EncodeStore(groups).value());
  // Unlike the current device's deviceExpires, which is written as null when absent, a group
  // writes its zero time as 0001-01-01T00:00:00Z.
  EXPECT_NE(written.find(R"("deviceExpires":"0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(StoredJSON, ContactsWithChainAndNullLists) {
  const std::string pub = TestKey(0).Public().ToB64();
  // c1 carries a full one-block chain under the capitalized member Blocks and a device with a null
  // encryption key. c2 has null Blocks and null devices. c3 omits isGroup and devices, and its
  // sigchain is null.
  const std::string json = fmt::format(
      R"({{"c1":{{"id":"c1","isGroup":false,"sigchain":{{"Blocks":[{{"transaction":{{"signer":{{"user":"self",)"
      R"("device_id":"d"}},"position":0,"previous_hash":"","created_at":1,"expire_at":2,"operation":{{"type":)"
      R"("creation","device":{{"id":"d","encryption_pubkey_hash":"e","signing_pubkey_hash":"s"}}}}}},)"
      R"("extras":{{"pubkeys":["{0}"]}},"signature":{{"protocol":"2","hash":"h","signature":""}}}}]}},)"
      R"("devices":[{{"id":"d","signingKey":"{0}","encryptionKey":null}}]}},)"
      R"("c2":{{"id":"c2","isGroup":true,"sigchain":{{"Blocks":null}},"devices":null}},)"
      R"("c3":{{"id":"c3","sigchain":null}}}})",
      pub);
  contactsMap contacts = RoundTrip<contactsMap>(json);
  ASSERT_EQ(contacts.size(), 3u);
  const contact& c1 = contacts.at("c1");
  ASSERT_EQ(c1.Sigchain.Blocks.size(), 1u);
  // Operation.Device is dereferenced because a creation block carries its device.
  EXPECT_EQ(c1.Sigchain.Blocks[0].Transaction.Operation.Device->SigningPublicKeyHash, "s");
  ASSERT_EQ(c1.Devices.size(), 1u);
  EXPECT_EQ(c1.Devices[0].SigningKey, TestKey(0).Public());
  EXPECT_TRUE(c1.Devices[0].EncryptionKey.IsEmpty());
  EXPECT_TRUE(contacts.at("c2").IsGroup);
  EXPECT_TRUE(contacts.at("c2").Sigchain.Blocks.empty());
  EXPECT_TRUE(contacts.at("c3").Devices.empty());
}

TEST(StoredJSON, ConnectorsAndCacheEntriesExactText) {
  const std::string connectors =
      R"({"AP/x":{"morva_id":"u","type":"AP","value":"x","id":"","state":"VO"},)"
      R"("EM/a@b.c":{"morva_id":"u","type":"EM","value":"A@b.c","id":"i","state":null}})";
  connectorsMap m = RoundTrip<connectorsMap>(connectors);
  EXPECT_EQ(Text(EncodeStore(m).value()),
            R"({"AP/x":{"morva_id":"u","type":"AP","value":"x","id":"","state":"VO"},)"
            R"("EM/a@b.c":{"morva_id":"u","type":"EM","value":"A@b.c","id":"i","state":""}})");

  // s1 uses a .500 fraction and a fromCache member. s2 has a null date and null retrieval details.
  const std::string cache =
      R"({"s1":{"b64SerializedSymKey":"QUJD","serializationDate":"2023-11-14T23:13:20.500+01:00",)"
      R"("retrievalDetails":{"flow":2,"groupId":"g","proxySessionId":null,"symEncKeyId":"k","fromCache":true}},)"
      R"("s2":{"b64SerializedSymKey":"","serializationDate":null,"retrievalDetails":null}})";
  encryptionSessionsMap entries = RoundTrip<encryptionSessionsMap>(cache);
  EXPECT_FALSE(entries.at("s1").RetrievalDetails.FromCache);  // never part of the JSON form
  EXPECT_TRUE(entries.at("s2").SerializationDate.IsZero());
  // The fraction is written as .5 with the trailing zeros dropped. A null proxySessionId becomes
  // an empty string. Null retrieval details come back as zeros and empty strings, and fromCache is
  // never written.
  EXPECT_EQ(Text(EncodeStore(entries).value()),
            R"({"s1":{"b64SerializedSymKey":"QUJD","serializationDate":"2023-11-14T23:13:20.5+01:00",)"
            R"("retrievalDetails":{"flow":2,"groupId":"g","proxySessionId":"","symEncKeyId":"k"}},)"
            R"("s2":{"b64SerializedSymKey":"","serializationDate":"0001-01-01T00:00:00Z",)"
            R"("retrievalDetails":{"flow":0,"groupId":"","proxySessionId":"","symEncKeyId":""}}})");
}

TEST(StoredJSON, MapStoreBytesArePinned) {
  // What databases already hold: keys in byte order, written as JSON texts
  // (escapes, invalid UTF-8 as U+FFFD), records in their member order.
  EXPECT_EQ(Text(EncodeStore(connectorsMap{}).value()), "{}");
  connectorsMap m;
  // The keys cover an invalid byte (0xff), a quote, a newline and a backslash needing escapes, and
  // a two-byte UTF-8 letter followed by the control byte 0x01.
  m["EM/\xff"] = common_models::Connector{"u", "EM", "v", "1", "VO"};
  m["AP/\"q\"\n\\"] = common_models::Connector{"u", "AP", "\"q\"", "", ""};
  m["AP/\xc3\xa9\x01"] = common_models::Connector{};
  groupsMap g;
  g["g1"].Id = "g1";
  g["g1"].Members = {{"m", true}};
  g["g0"].Id = "g0";
  EXPECT_EQ(Text(EncodeStore(m).value()),
            R"({"AP/\"q\"\n\\":{"morva_id":"u","type":"AP","value":"\"q\"","id":"","state":""},)"
            "\"AP/\xC3\xA9\\u0001\":"
            R"({"morva_id":"","type":"","value":"","id":"","state":""},)"
            "\"EM/\xEF\xBF\xBD\":"
            R"({"morva_id":"u","type":"EM","value":"v","id":"1","state":"VO"}})");
  // Each group writes every member even when empty: the zero time, a current key with null private
  // keys, and empty lists.
  EXPECT_EQ(Text(EncodeStore(g).value()),
            R"({"g0":{"id":"g0","deviceId":"","deviceExpires":"0001-01-01T00:00:00Z",)"
            R"("currentKey":{"messageId":"","signingPrivateKey":null,"encryptionPrivateKey":null},)"
            R"("oldKeys":[],"members":[]},)"
            R"("g1":{"id":"g1","deviceId":"","deviceExpires":"0001-01-01T00:00:00Z",)"
            R"("currentKey":{"messageId":"","signingPrivateKey":null,"encryptionPrivateKey":null},)"
            R"("oldKeys":[],"members":[{"id":"m","isAdmin":true}]}})");
}

// A contact with its chain and devices, and a current device with every
// conditional member present: the texts databases hold, byte for byte.
contact PinnedContact(std::string id) {
  contact c;
  c.Id = std::move(id);
  c.IsGroup = true;
  // As the pinned text below shows, the first block is a creation block carrying the public key in
  // its extras, and the second is a members block naming u1 and a non-ASCII id. The device id d"1
  // contains a quote so that escaping is pinned too.
  c.Sigchain.Blocks = {TestBlock(true, "d\"1", TestKey(0).Public().ToB64(), {}),
                       TestBlock(false, "d\"1", "", {"u1", "\xc3\xa9"})};
  // Each device lacks one of its two keys, and the missing key is written as null.
  c.Devices = {{"d\"1", TestKey(0).Public(), asymkey::PublicKey{}}, {"d2", {}, TestKey(1).Public()}};
  return c;
}

std::string PinnedContactText(const std::string& id) {
  // The placeholders are: {0} for d"1's signing key and the extras key, {1} for d2's encryption
  // key, {2} for the contact id, and {3} for the raw UTF-8 member id. {3} is passed as an argument
  // so that it appears unescaped in the expected text.
  return fmt::format(
      R"({{"id":"{2}","isGroup":true,"sigchain":{{"Blocks":[{{"transaction":{{"signer":{{"user":"self",)"
      R"("device_id":"d\"1"}},"position":0,"previous_hash":"","created_at":1700000000,"expire_at":1800000000,)"
      R"("operation":{{"type":"creation","device":{{"id":"d\"1","encryption_pubkey_hash":"eh",)"
      R"("signing_pubkey_hash":"sh"}}}}}},"extras":{{"pubkeys":["{0}"]}},"signature":{{"protocol":"2","hash":"h",)"
      R"("signature":"c2ln"}}}},{{"transaction":{{"signer":{{"user":"self","device_id":"d\"1"}},"position":1,)"
      R"("previous_hash":"ph","created_at":1700000000,"expire_at":0,"operation":{{"type":"members",)"
      R"("members":["u1","{3}"]}}}},"extras":{{"pubkeys":[]}},"signature":{{"protocol":"2","hash":"h",)"
      R"("signature":"c2ln"}}}}]}},"devices":[{{"id":"d\"1","signingKey":"{0}","encryptionKey":null}},)"
      R"({{"id":"d2","signingKey":null,"encryptionKey":"{1}"}}]}})",
      TestKey(0).Public().ToB64(), TestKey(1).Public().ToB64(), id, "\xc3\xa9");
}

TEST(StoredJSON, ContactAndFullCurrentDeviceBytesArePinned) {
  sharedContactsMap contacts;
  contacts["g1"] = std::make_shared<const contact>(PinnedContact("g1"));
  // A null shared pointer in the map is written as the JSON value null.
  contacts["gone"] = nullptr;
  EXPECT_EQ(Text(EncodeStore(contacts).value()), R"({"g1":)" + PinnedContactText("g1") + R"(,"gone":null})");
  // ContactMemberText yields the single "id":record member with the same bytes the map encoding
  // uses for it.
  EXPECT_EQ(std::string(ContactMemberText("g1", contacts["g1"]).value().view()), R"("g1":)" + PinnedContactText("g1"));
  EXPECT_TRUE(DecodeOrDie<contactsMap>(Text(EncodeStore(contacts).value())).at("g1") == PinnedContact("g1"));

  currentDevice d = testing::TestCurrentDevice();
  d.OldSigningPrivateKeys = {TestKey(2)};
  // An empty private key inside a list is written as null.
  d.OldEncryptionPrivateKeys = {TestKey(3), asymkey::PrivateKey{}};
  d.PendingSigningPrivateKey = TestKey(2);  // the other pending key empty: written as null
  d.DeviceExpires = Time::Parse("2030-01-02T03:04:05Z").value();
  d.PendingSubIdentities = {{.DeviceId = "d2", .DeviceName = "n\n", .BackupKey = SecureBytes{1, 2, 3}}};
  pendingGroup p;
  p.Name = "team";
  p.Group.Id = "g1";
  p.Group.DeviceId = "gd";
  p.Group.DeviceExpires = Time::Parse("2031-01-01T00:00:00Z").value();
  p.Group.CurrentKey = {"m1", TestKey(2), TestKey(3)};
  p.Group.Members = {{"u", true}};
  p.Contact = PinnedContact("g1");
  p.Started = true;
  d.PendingGroups = {p};
  // Conditional members follow the old-key lists in this order: the pending keys,
  // pendingSubIdentities, pendingGroups, and deviceExpires last. The pending group's group has no
  // old keys and is written with an empty array.
  const std::string want = fmt::format(
      R"({{"userId":"u1","deviceId":"d1","signingPrivateKey":"{0}","encryptionPrivateKey":"{1}",)"
      R"("oldSigningPrivateKeys":["{2}"],"oldEncryptionPrivateKeys":["{3}",null],)"
      R"("pendingSigningPrivateKey":"{2}","pendingEncryptionPrivateKey":null,)"
      R"("pendingSubIdentities":[{{"deviceId":"d2","deviceName":"n\n","backupKey":"AQID"}}],)"
      R"("pendingGroups":[{{"name":"team","group":{{"id":"g1","deviceId":"gd",)"
      R"("deviceExpires":"2031-01-01T00:00:00Z","currentKey":{{"messageId":"m1","signingPrivateKey":"{2}",)"
      R"("encryptionPrivateKey":"{3}"}},"oldKeys":[],"members":[{{"id":"u","isAdmin":true}}]}},)"
      R"("contact":{4},"started":true}}],"deviceExpires":"2030-01-02T03:04:05Z"}})",
      TestKey(0).ToB64(), TestKey(1).ToB64(), TestKey(2).ToB64(), TestKey(3).ToB64(), PinnedContactText("g1"));
  EXPECT_EQ(Text(EncodeStore(d).value()), want);
  EXPECT_TRUE(DecodeOrDie<currentDevice>(want) == d);
}

// Shared by two refusal cases below: a named entry without its contact's two blocks, and an
// unanswered entry without keys.
constexpr const char* kNoPendingGroup =
    "json: cannot decode pending group: a group, its contact and its two blocks are required, or the keys of a "
    "creation whose answer was lost";

// The pending group entries are one list, written as two members: those
// naming their group under "pendingGroups", each with its group's id, its
// contact under that id and two blocks (what the previous release requires
// of every entry it reads, refusing the whole record otherwise), and the
// creations whose first answer was lost under "unansweredGroups", which
// that release skips. Read back, the list is whole, named entries first.
TEST(StoredJSON, PendingGroupsOfEveryKindAreWrittenWhereThePreviousReleaseReadsThem) {
  // There are three entries. created names its group and has a two-block contact. renewal copies
  // it with an empty name, given keys, and a last block of type renewal. unanswered has no group
  // id, and its contact holds only a device with the two public keys.
  pendingGroup created;
  created.Name = "team";
  created.Group.Id = "g1";
  created.Group.CurrentKey = {"m1", TestKey(2), TestKey(3)};
  created.Contact = PinnedContact("g1");
  pendingGroup renewal = created;
  renewal.Name.clear();
  renewal.GivenKeys = true;
  renewal.Contact.Sigchain.Blocks.back().Transaction.Operation.Type = "renewal";
  pendingGroup unanswered;
  unanswered.Name = "lost";
  unanswered.GivenKeys = true;
  unanswered.Group.CurrentKey = {"", TestKey(0), TestKey(1)};
  unanswered.Group.Members = {{"u", true}};
  unanswered.Contact.IsGroup = true;
  unanswered.Contact.Devices = {device{.SigningKey = TestKey(0).Public(), .EncryptionKey = TestKey(1).Public()}};

  currentDevice d = testing::TestCurrentDevice();
  d.PendingGroups = {unanswered, created, renewal};
  const std::string text = Text(EncodeStore(d).value());
  const nlohmann::json j = nlohmann::json::parse(text);
  // Of the three entries, only the two naming their group go under pendingGroups.
  ASSERT_EQ(j.at("pendingGroups").size(), 2u) << text;
  for (const auto& e : j.at("pendingGroups")) {
    EXPECT_FALSE(e.at("group").at("id").get<std::string>().empty());
    EXPECT_EQ(e.at("group").at("id"), e.at("contact").at("id"));
    EXPECT_EQ(e.at("contact").at("sigchain").at("Blocks").size(), 2u);
  }
  // givenKeys is written only when it is true, so the created entry lacks it and the renewal
  // carries it.
  EXPECT_FALSE(j.at("pendingGroups")[0].contains("givenKeys"));
  EXPECT_EQ(j.at("pendingGroups")[1].at("givenKeys"), true);
  ASSERT_EQ(j.at("unansweredGroups").size(), 1u);
  EXPECT_EQ(j.at("unansweredGroups")[0].at("name"), "lost");

  currentDevice back = DecodeOrDie<currentDevice>(text);
  // Reading back, the named entries come first and then the unanswered ones, so the original order
  // (unanswered, created, renewal) is not kept.
  EXPECT_EQ(back.PendingGroups, (std::vector<pendingGroup>{created, renewal, unanswered}));
  // Only what there is is written.
  d.PendingGroups = {created};
  EXPECT_EQ(Text(EncodeStore(d).value()).find("unansweredGroups"), std::string::npos);
  d.PendingGroups = {unanswered};
  EXPECT_EQ(Text(EncodeStore(d).value()).find("\"pendingGroups\""), std::string::npos);
}

// A pending group whose group is on disk keeps no private keys: they are
// written as null (as a release that knows no such entry reads them too) and
// read back as empty.
TEST(StoredJSON, PendingGroupWithoutItsKeysRoundTrips) {
  currentDevice d = testing::TestCurrentDevice();
  pendingGroup p;
  p.Name = "team";
  p.Group.Id = "g1";
  p.Group.CurrentKey.MessageId = "m1";
  p.Contact = PinnedContact("g1");
  p.Started = true;
  d.PendingGroups = {p};
  const std::string text = Text(EncodeStore(d).value());
  // Empty private keys in a pending group's current key are written as null and read back as
  // empty, which makes the decoded value equal again.
  EXPECT_NE(text.find(R"("currentKey":{"messageId":"m1","signingPrivateKey":null,"encryptionPrivateKey":null})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(DecodeOrDie<currentDevice>(text) == d);
}

TEST(StoredJSON, MemberNamesMatchInAnyLetterCaseWhenNoExactMatch) {
  // MORVA_ID and Type match morva_id and type without regard to letter case. The exact name value
  // wins over VALUE, whose text is ignored.
  auto c = DecodeOrDie<connectorsMap>(R"({"k":{"MORVA_ID":"u","Type":"EM","value":"v","VALUE":"ignored"}})");
  EXPECT_EQ(c.at("k").MorvaId, "u");
  EXPECT_EQ(c.at("k").Type, "EM");
  EXPECT_EQ(c.at("k").Value, "v");
}

TEST(StoredJSON, WrongTypesAndBadTextsFail) {
  struct Case {
    const char* name;
    std::string json;
    int store;  // 0 current device, 1 contacts, 2 groups, 3 cache, 4 connectors
  } cases[] = {
      {"text as number", R"({"userId":5})", 0},
      {"key not base64", R"({"signingPrivateKey":"***"})", 0},
      {"key as number", R"({"signingPrivateKey":1})", 0},
      {"list as object", R"({"oldSigningPrivateKeys":{}})", 0},
      {"bad time", R"({"deviceExpires":"2020-01-01"})", 0},
      {"record as array", R"([])", 0},
      {"sub-identities as object", R"({"pendingSubIdentities":{}})", 0},
      {"sub-identity as text", R"({"pendingSubIdentities":["x"]})", 0},
      {"sub-identity identity not base64", R"({"pendingSubIdentities":[{"deviceId":"d","backupKey":"*"}]})", 0},
      {"sub-identity without identity", R"({"pendingSubIdentities":[{"deviceId":"d"}]})", 0},
      {"sub-identity without device", R"({"pendingSubIdentities":[{"backupKey":"AAEC"}]})", 0},
      {"bool as text", R"({"c":{"isGroup":"true"}})", 1},
      {"devices as text", R"({"c":{"devices":"x"}})", 1},
      {"chain as array", R"({"c":{"sigchain":[]}})", 1},
      {"store as array", R"([])", 1},
      {"entry as text", R"({"c":"x"})", 1},
      {"member as text", R"({"g":{"members":["u"]}})", 2},
      {"flow as float", R"({"s":{"retrievalDetails":{"flow":1.5}}})", 3},
      {"flow as text", R"({"s":{"retrievalDetails":{"flow":"2"}}})", 3},
      {"flow out of range", R"({"s":{"retrievalDetails":{"flow":4294967296}}})", 3},
      {"date as number", R"({"s":{"serializationDate":0}})", 3},
      {"not JSON", R"({"k":)", 4},
      {"trailing text", R"({} x)", 4},
  };
  // Each case decodes into a fresh store of the selected kind, and every one must fail with a
  // trace. The cases include 4294967296 (2 to the 32nd), which is out of range for flow, and valid
  // JSON followed by trailing text, which is also refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    const ByteView text = AsBytes(c.json);
    switch (c.store) {
      case 0: {
        currentDevice d;
        st = DecodeStore(text, d);
        break;
      }
      case 1: {
        contactsMap m;
        st = DecodeStore(text, m);
        break;
      }
      case 2: {
        groupsMap m;
        st = DecodeStore(text, m);
        break;
      }
      case 3: {
        encryptionSessionsMap m;
        st = DecodeStore(text, m);
        break;
      }
      default: {
        connectorsMap m;
        st = DecodeStore(text, m);
      }
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().HasTrace());
  }
}

// The texts of refusals name the member (or, inside a list, the element).
template <class Store>
Status DecodeInto(const std::string& json) {
  // The decoded store is discarded and only the status is returned. This lets each instantiation
  // serve as a plain function pointer in the table below.
  Store s{};
  return DecodeStore(AsBytes(json), s);
}

TEST(StoredJSON, RefusalsNameWhatWasWrong) {
  constexpr auto device = DecodeInto<currentDevice>;
  constexpr auto cache = DecodeInto<encryptionSessionsMap>;
  const struct {
    Status (*decode)(const std::string&);
    std::string json;
    const char* want;
  } cases[] = {
      {device, R"({"userId":5})", "json: cannot decode userId: expected a string, got number"},
      {device, R"({"USERID":true})", "json: cannot decode userId: expected a string, got boolean"},
      {device, R"({"signingPrivateKey":1})",
       "json: cannot decode signingPrivateKey: expected a key in base64 text form, got number"},
      {device, R"({"oldSigningPrivateKeys":[null,1]})",
       "json: cannot decode private key: expected a key in base64 text form, got number"},
      {device, R"({"oldEncryptionPrivateKeys":"x"})",
       "json: cannot decode oldEncryptionPrivateKeys: expected an array, got string"},
      {device, R"({"deviceExpires":false})",
       "json: cannot decode deviceExpires: expected an RFC 3339 time text, got boolean"},
      {device, R"({"pendingSubIdentities":[null]})",
       "json: cannot decode pending sub-identity: expected an object, got null"},
      {device, R"({"pendingSubIdentities":[{"deviceId":"d","backupKey":"*"}]})",
       "json: cannot decode backupKey: not base64"},
      {device, R"({"pendingSubIdentities":[{"deviceId":"d","backupKey":""}]})",
       "json: cannot decode pending sub-identity: a device id and an identity are required"},
      {device, R"({"pendingGroups":[{"name":"n","group":{"id":"g"},"contact":{"id":"g"}}]})", kNoPendingGroup},
      {device, R"({"unansweredGroups":[{"name":"n","contact":{"devices":[{}]}}]})", kNoPendingGroup},
      {device, R"({"pendingGroups":[{"group":{"members":[1]}}]})",
       "json: cannot decode group member: expected an object, got number"},
      {device, R"({"pendingGroups":[{"group":{"currentKey":[]}}]})",
       "json: cannot decode group key: expected an object, got array"},
      {device, R"({"pendingGroups":[{"contact":{"devices":[{"id":2}]}}]})",
       "json: cannot decode id: expected a string, got number"},
      {device, R"({"pendingGroups":[{"contact":{"sigchain":"x"}}]})",
       "json: cannot decode sigchain: expected an object, got string"},
      {device, R"({"pendingGroups":[{"contact":{"isGroup":0}}]})",
       "json: cannot decode isGroup: expected a boolean, got number"},
      {cache, R"({"s":{"retrievalDetails":{"flow":1.5}}})",
       "json: cannot decode flow: expected an integer, got number"},
      {cache, R"({"s":{"retrievalDetails":{"flow":4294967296}}})",
       "json: cannot decode flow: expected an integer in range, got number"},
      {cache, R"({"s":{"retrievalDetails":7}})",
       "json: cannot decode retrieval details: expected an object, got number"},
      {cache, R"({"s":{"b64SerializedSymKey":[]}})",
       "json: cannot decode b64SerializedSymKey: expected a string, got array"},
  };
  // Inside a list, the text names the element kind (private key, pending sub-identity, group
  // member). Elsewhere it names the member under its declared name, even when the input spelled it
  // as USERID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto st = c.decode(c.json);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(StoredJSON, DeepNestingIsRefusedWhileParsing) {
  // This builds 100000 nested arrays, far past the 256-level limit. The refusal comes while
  // parsing, even though the deep value sits under an unknown member that would otherwise be
  // skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  contactsMap contacts;
  auto st = DecodeStore(AsBytes(R"({"c":{"unknown":)" + deep + "}}"), contacts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot decode store: nested deeper than 256 levels");
  currentDevice device;
  // A bare deep array as a whole current-device store is refused as well.
  EXPECT_FALSE(DecodeStore(AsBytes(deep), device));
}

TEST(StoredJSON, TimeOutsideFourDigitYearsCannotBeWritten) {
  currentDevice d;
  // Half of int64 max in seconds lies far beyond year 9999, as does 1 January 10000. Encoding
  // fails instead of writing a time outside four-digit years.
  d.DeviceExpires = Time::FromUnix(std::numeric_limits<std::int64_t>::max() / 2);
  EXPECT_FALSE(EncodeStore(d).has_value());
  groupsMap groups;
  groups["g"].DeviceExpires = Time::FromCivil(10000, 1, 1);
  EXPECT_FALSE(EncodeStore(groups).has_value());
}

TEST(StoredJSON, InvalidUtf8TextsAreWrittenAsReplacementCharacters) {
  connectorsMap m;
  // The 0xff byte between a and b is written as U+FFFD, so reading the text back gives the bytes
  // EF BF BD in its place.
  m["AP/x"] = common_models::Connector{"u", "AP", std::string("a\xff" "b"), "", ""};
  auto text = EncodeStore(m);
  ASSERT_TRUE(text.has_value());
  auto back = DecodeOrDie<connectorsMap>(Text(*text));
  EXPECT_EQ(back.at("AP/x").Value, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace morva::sdk
