// What the password plugin sends and what it accepts back: text that is not
// valid UTF-8 is refused before any request (never sent altered), and an
// answer without the member the operation needs is unreadable, never an
// empty success.
#include <gtest/gtest.h>

#include <string>

#include "plugin_on_server.hpp"

namespace morva::vesk_password {
namespace {

const Bytes kKey(64, 9);
const Bytes kIdentity = {'i', 'd'};

fake_server::Answer Json(std::string body) { return fake_server::Answer{.Status = 200, .Body = std::move(body)}; }

TEST_F(PluginOnServer, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
  // Two user ids that differ only in invalid bytes would name one entry if
  // both became U+FFFD: the second save would replace the first's backup.
  for (const char* user : {"user-\xe9", "user-\xe8", "\xc0\xaf", "x\xed\xa0\x80"}) {
    auto saved = plugin->SaveIdentityFromRawKeys(user, "storage", kKey, kIdentity);
    ASSERT_FALSE(saved) << user;
    EXPECT_NE(saved.error().Text().find("member user_id is not valid UTF-8"), std::string::npos) << saved.error().Text();
    EXPECT_FALSE(plugin->RetrieveIdentityFromRawKeys(user, "storage", kKey)) << user;
  }
  auto key = plugin->SaveIdentityFromRawKeys("user", "storage-\xff", kKey, kIdentity);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Text().find("member secret"), std::string::npos) << key.error().Text();
  EXPECT_EQ(server.journal().Size(), 0u);

  // Valid text of any script still goes out as it is.
  ASSERT_TRUE(plugin->SaveIdentityFromRawKeys("us\xc3\xa9r-\xe2\x82\xac", "storage", kKey, kIdentity));
  auto found = plugin->RetrieveIdentityFromRawKeys("us\xc3\xa9r-\xe2\x82\xac", "storage", kKey);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(Bytes(found->begin(), found->end()), kIdentity);
}

TEST_F(PluginOnServer, AnAnswerWithoutTheMemberNeededIsUnreadable) {
  struct Case {
    const char* path;
    const char* body;
    const char* missing;
  } cases[] = {
      {"/push/", "{}", "id"},
      {"/push/", R"({"id":null})", "id"},
      {"/push/", R"({"ID2":"x"})", "id"},
      {"/search/", "{}", "data_b64"},
      {"/search/", R"({"data_b64":null})", "data_b64"},
  };
  for (const Case& c : cases) {
    server.Queue("POST", c.path, Json(c.body));
    Result<std::string> saved = std::string();
    Result<SecureBytes> found = SecureBytes();
    std::string text;
    if (std::string(c.path) == "/push/") {
      saved = plugin->SaveIdentityFromRawKeys("user", "storage", kKey, kIdentity);
      ASSERT_FALSE(saved) << c.body << " gave the id \"" << *saved << "\"";
      text = saved.error().Text();
    } else {
      found = plugin->RetrieveIdentityFromRawKeys("user", "storage", kKey);
      ASSERT_FALSE(found) << c.body;
      text = found.error().Text();
    }
    EXPECT_NE(text.find(std::string("member ") + c.missing + " is missing"), std::string::npos) << c.body << ": " << text;
  }
  // The member's name in another letter case is read.
  server.Queue("POST", "/push/", Json(R"({"ID":"the-id"})"));
  auto saved = plugin->SaveIdentityFromRawKeys("user", "storage", kKey, kIdentity);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, "the-id");
}

}  // namespace
}  // namespace morva::vesk_password
