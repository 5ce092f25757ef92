// The contacts store has a reader that goes straight from the parser's
// events to the contacts, and the general reader behind it. Whatever the
// text, the store read is the general reader's, errors included.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/contacts_reader.hpp"
#include "sdk/storage/models_json.hpp"
#include "storage_test_util.hpp"
#include "utils/json.hpp"

namespace morva::sdk {
namespace {

using testing::TestKey;

std::string Text(const SecureString& s) { return std::string(s.data(), s.size()); }

// The store as the general reader reads it: the tree, then each contact.
Result<sharedContactsMap> ReadGenerally(const std::string& text) {
  sharedContactsMap out;
  auto tree = utils::ParseJson(text);
  if (!tree) return Fail(Error::Plain("json: cannot decode store: " + tree.error().What));
  if (tree->is_null()) return out;
  if (!tree->is_object()) {
    return Fail(Error::Plain(fmt::format("json: cannot decode store: expected an object, got {}", tree->type_name())));
  }
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    MORVA_ASSIGN_OR_RETURN(contact c, ContactFromJSON(it.value()));
    out.emplace(it.key(), std::make_shared<const contact>(std::move(c)));
  }
  return out;
}

// The same ids with equal contacts (the snapshots are compared, not their addresses).
bool Same(const sharedContactsMap& a, const sharedContactsMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !i->second || !j->second || !(*i->second == *j->second)) return false;
  }
  return true;
}

sigchain::Block MakeBlock(bool creation) {
  return testing::TestBlock(creation, "d1", TestKey(0).Public().ToB64(), {"u1", "u2"});
}

// A store as the writer puts it: a user, a group with a members block, a
// device without an encryption key, and (`withGone`) a contact gone (null).
std::string WrittenStore(bool withGone) {
  sharedContactsMap m;
  contact user;
  user.Id = "a-user";
  user.Sigchain.Blocks = {MakeBlock(true)};
  user.Devices = {{"d1", TestKey(0).Public(), TestKey(1).Public()}, {"d2", TestKey(2).Public(), {}}};
  contact group = user;
  group.Id = "b-group";
  group.IsGroup = true;
  group.Sigchain.Blocks.push_back(MakeBlock(false));
  m["a-user"] = std::make_shared<const contact>(user);
  m["b-group"] = std::make_shared<const contact>(group);
  if (withGone) m["c-gone"] = nullptr;
  return Text(EncodeStore(m).value());
}

TEST(ContactsReader, ReadsEveryFormLikeTheGeneralReader) {
  const std::string key = TestKey(0).Public().ToB64();
  const std::string block = sigchain::EncodeBlock(MakeBlock(true)).value();
  const struct {
    const char* name;
    std::string text;
    bool direct;  // read straight from the events, not left to the general reader
  } cases[] = {
      {"the writer's form", WrittenStore(true), true},
      {"empty", "{}", true},
      {"null", "null", true},
      {"spaces", " {\n \"c\" : { \"id\" : \"c\" , \"devices\" : [ ] } } ", true},
      {"members in another order",
       fmt::format(R"({{"c":{{"devices":[{{"encryptionKey":"{0}","id":"d","signingKey":"{0}"}}],)"
                   R"("sigchain":{{"Blocks":[{1}]}},"isGroup":true,"id":"c"}}}})",
                   key, block),
       true},
      {"nulls and empty texts",
       R"({"a":null,"b":{"id":null,"isGroup":null,"sigchain":null,"devices":null},)"
       R"("c":{"sigchain":{"Blocks":null},"devices":[null,{"id":"d","signingKey":null,"encryptionKey":""}]}})",
       true},
      {"a key that is not one", R"({"c":{"devices":[{"id":"d","signingKey":"***","encryptionKey":"AAAA"}]}})", true},
      // Forms left to the general reader.
      {"unknown members",
       fmt::format(R"({{"c":{{"x":{{"y":[1,{{"z":null}}],"id":5}},"id":"c","w":true,"v":-3,)"
                   R"("sigchain":{{"blocks":[1],"Other":{{}},"Blocks":[{0}],"BLOCKS":"x"}},)"
                   R"("devices":[{{"id":"d","extra":[[]],"signingKey":"{1}"}}]}}}})",
                   block, key),
       false},
      {"a member in another letter case", R"({"c":{"ID":"c"}})", false},
      {"a device member in another letter case", fmt::format(R"({{"c":{{"devices":[{{"SigningKey":"{}"}}]}}}})", key),
       false},
      {"a repeated member", R"({"c":{"id":"a","id":"b"}})", false},
      {"a repeated chain member", R"({"c":{"sigchain":{"Blocks":[],"Blocks":null}}})", false},
      {"ids out of order", R"({"b":{},"a":{}})", false},
      {"a repeated id", R"({"a":{"id":"x"},"a":{"id":"y"}})", false},
      {"an escape in an id", R"({"c\u0041":{"id":"c"}})", false},
      {"an escape in a text", R"({"c":{"id":"a\"b"}})", false},
      {"non-ASCII", "{\"c\":{\"id\":\"\xc3\xa9\"}}", false},
      {"a null block", R"({"c":{"sigchain":{"Blocks":[null]}}})", false},
      {"a block member in another letter case", R"({"c":{"sigchain":{"Blocks":[{"Transaction":{}}]}}})", true},
      {"a large integer in an unknown member", R"({"c":{"n":123456789012345678901234}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = ReadGenerally(c.text);
    ASSERT_TRUE(want.has_value()) << want.error().Text();
    sharedContactsMap direct;
    EXPECT_EQ(ScanContactsStore(c.text, direct), c.direct);
    if (c.direct) {
      EXPECT_TRUE(Same(direct, *want));
    }
    sharedContactsMap got;
    auto st = DecodeStore(AsBytes(c.text), got);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(Same(got, *want));
  }
}

TEST(ContactsReader, TheWritersFormReadsBackToTheSameBytes) {
  const std::string text = WrittenStore(false);
  sharedContactsMap got;
  ASSERT_TRUE(DecodeStore(AsBytes(text), got).has_value());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("b-group")->Sigchain.Blocks.size(), 2u);
  EXPECT_EQ(got.at("a-user")->Devices.at(1).SigningKey, TestKey(2).Public());
  EXPECT_TRUE(got.at("a-user")->Devices.at(1).EncryptionKey.IsEmpty());
  EXPECT_EQ(Text(EncodeStore(got).value()), text);
}

// A member this reader does not read (one added to a record's codec, or
// written by another release) is never skipped by it: wherever it stands
// and whatever its value, the store goes to the general reader, which reads
// every member its codec knows, and both readings agree.
TEST(ContactsReader, LeavesAMemberItDoesNotReadToTheGeneralReader) {
  const std::string written = WrittenStore(false);
  sharedContactsMap plain;
  ASSERT_TRUE(DecodeStore(AsBytes(written), plain).has_value());
  // The member goes first in a contact, a device and a chain.
  const std::string opening[] = {R"("a-user":{)", R"("devices":[{)", R"("sigchain":{)"};
  const std::string values[] = {R"("text")", "7", "true", "null", R"({"x":[1]})", "[]"};
  for (const std::string& at : opening) {
    for (const std::string& value : values) {
      std::string text = written;
      const std::size_t where = text.find(at);
      ASSERT_NE(where, std::string::npos) << at;
      text.insert(where + at.size(), R"("note":)" + value + ",");
      SCOPED_TRACE(text.substr(where, 60));
      sharedContactsMap direct;
      EXPECT_FALSE(ScanContactsStore(text, direct));
      const auto want = ReadGenerally(text);
      ASSERT_TRUE(want.has_value()) << want.error().Text();
      sharedContactsMap got;
      ASSERT_TRUE(DecodeStore(AsBytes(text), got).has_value());
      EXPECT_TRUE(Same(got, *want));
      EXPECT_TRUE(Same(got, plain));  // a member no codec knows changes nothing
    }
  }
}

// Refusals are the general reader's, whichever reader met the fault first;
// no prefix of a store crashes either reader.
TEST(ContactsReader, RefusesWhatTheGeneralReaderRefuses) {
  const std::string texts[] = {
      R"({"c":{"isGroup":"yes"}})",
      R"({"c":{"id":7}})",
      R"({"c":{"devices":{}}})",
      R"({"c":{"devices":[{"id":"d","signingKey":5}]}})",
      R"({"c":{"devices":[[]]}})",
      R"({"c":{"sigchain":[]}})",
      R"({"c":{"sigchain":{"Blocks":{}}}})",
      R"({"c":{"sigchain":{"Blocks":[{"transaction":{"position":"x"}}]}}})",
      R"({"c":"x"})",
      "[]",
      "5",
      R"({"c":{}} x)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    sharedContactsMap got;
    auto st = DecodeStore(AsBytes(text), got);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().HasTrace());
    const auto want = ReadGenerally(text);
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(st.error().Text(), want.error().Text());
  }
  const std::string whole = WrittenStore(true);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    sharedContactsMap got;
    auto st = DecodeStore(AsBytes(whole.substr(0, n)), got);
    ASSERT_FALSE(st.has_value()) << n;
    EXPECT_EQ(st.error().Text().rfind("json: cannot decode store: ", 0), 0u) << st.error().Text();
  }
}

// A stored device key is decoded when first used: a store holding a text
// that is not a key opens, each use of that key fails with the decoding
// error, and the store is written back as it was.
TEST(ContactsReader, AStoredKeyThatIsNotAKeyFailsAtItsFirstUse) {
  const std::string good = TestKey(1).Public().ToB64();
  for (const std::string bad : {"***", "AAAA"}) {
    SCOPED_TRACE(bad);
    const std::string text =
        fmt::format(R"({{"c":{{"id":"c","isGroup":false,"sigchain":{{"Blocks":[]}},)"
                    R"("devices":[{{"id":"d","signingKey":"{}","encryptionKey":"{}"}}]}}}})",
                    bad, good);
    sharedContactsMap got;
    ASSERT_TRUE(DecodeStore(AsBytes(text), got).has_value());
    const device& d = got.at("c")->Devices.at(0);
    EXPECT_FALSE(d.SigningKey.IsEmpty());
    const auto why = asymkey::PublicKey::FromB64(bad);
    ASSERT_FALSE(why.has_value());
    auto verified = d.SigningKey.Verify(AsBytes("x"), Bytes(128));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().Text(), why.error().Text());
    EXPECT_TRUE(d.EncryptionKey.Encrypt(AsBytes("x")).has_value());
    EXPECT_EQ(d.EncryptionKey.GetHash(), TestKey(1).Public().GetHash());
    EXPECT_EQ(Text(EncodeStore(got).value()), text);
  }
}

}  // namespace
}  // namespace morva::sdk
