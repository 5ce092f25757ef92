// A password change that fails at any of its requests never loses the
// identity: it stays readable with the old password or with the new one.
#include <gtest/gtest.h>

#include <string>

#include "vesk_password/plugin_on_server.hpp"

namespace morva::vesk_password {
namespace {

TEST_F(PluginOnServer, AFailedPasswordChangeKeepsTheIdentityReadable) {
  const Bytes identity = {'i', 'd', 0, 1, 2};
  auto readable = [&](const std::string& user, const char* password) {
    auto got = plugin->RetrieveIdentityFromPassword(user, password);
    return got && Bytes(got->begin(), got->end()) == identity;
  };
  // The change sends: search (old), push (new), push (old emptied).
  for (int failing = 0; failing < 3; ++failing) {
    const std::string user = "user-" + std::to_string(failing);
    ASSERT_TRUE(plugin->SaveIdentityFromPassword(user, "old", identity));
    server.FailAfter(failing, fake_server::Answer{.Status = 503, .Body = R"({"error_code":"UNAVAILABLE"})"});
    auto changed = plugin->ChangeIdentityPassword(user, "old", "new");
    ASSERT_FALSE(changed) << failing;
    EXPECT_TRUE(changed.error().Is(utils::APIError{.Status = 503, .Code = "UNAVAILABLE"})) << changed.error().Text();
    EXPECT_TRUE(readable(user, "old") || readable(user, "new")) << "request " << failing;
    if (failing == 2) {
      EXPECT_TRUE(readable(user, "old") && readable(user, "new"));
    }
  }
  // Without a failure: only the new password reads it.
  ASSERT_TRUE(plugin->ChangeIdentityPassword("user-0", "old", "new"));
  EXPECT_TRUE(readable("user-0", "new"));
  EXPECT_TRUE(plugin->RetrieveIdentityFromPassword("user-0", "old").error().Is(ErrorCannotFindIdentity));
}

}  // namespace
}  // namespace morva::vesk_password
