// The morva-dev-server program: started as a process on an ephemeral port,
// it answers an account creation and a login made by the library, and stops
// cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>

#include "api_helper/api_client.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/database.hpp"
#include "support/child_process.hpp"
#include "utils/encoding.hpp"
#include "support/seed_device.hpp"

namespace morva {
namespace {

// The program with `args`, its standard output read line by line.
class DevServer : public testing::ChildProcess {
 public:
  explicit DevServer(std::vector<std::string> args) : ChildProcess(withPath(std::move(args))) {}

  // The next line ("" once the output ended).
  std::string ReadLine() { return ChildProcess::ReadLine().value_or(""); }

 private:
  static std::vector<std::string> withPath(std::vector<std::string> args) {
    args.insert(args.begin(), MORVA_DEV_SERVER_PATH);
    return args;
  }
};

TEST(DevServerProgram, AnswersALoginMadeByTheLibraryAndStopsCleanly) {
  const std::string appId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  DevServer server({"--port", "0", "--app-id", appId});
  std::istringstream first(server.ReadLine());
  std::string url, announcedAppId;
  first >> url >> announcedAppId;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(announcedAppId, appId);
  EXPECT_TRUE(server.ReadLine().starts_with("http://127.0.0.1:"));  // the key-storage server
  EXPECT_NE(server.ReadLine().find("DEVELOPMENT SERVER"), std::string::npos);

  // Account creation, login with its challenge and the first chain block
  // (the client goes away before the server stops, closing its connections).
  auto client = std::make_unique<sdk::tovanApiClient>(api_helper::NewApiClient(url, {}, nullptr));
  auto encryption = asymkey::Generate(1024);
  auto signing = asymkey::Generate(1024);
  ASSERT_TRUE(encryption && signing);
  auto created = client->createAccount({.EncryptionPublicKey = encryption->Public().ToB64(),
                                        .SigningPublicKey = signing->Public().ToB64(),
                                        .DisplayName = "dev",
                                        .DeviceName = "dev device",
                                        .SignupJWT = "aaa.bbb.ccc"});
  ASSERT_TRUE(created) << created.error().Text();
  auto signature = signing->Sign(AsBytes(created->Challenge));
  ASSERT_TRUE(signature);
  ASSERT_TRUE(client->login({.UserId = created->User.Id,
                             .DeviceId = created->DeviceId,
                             .KeyId = created->DeviceId,
                             .SignedChallenge = utils::Base64Encode(*signature),
                             .SigningPubkeyHash = signing->Public().GetHash()}));
  sigchain::CreateTransactionOptions o;
  o.Type = std::string(sigchain::TypeCreation);
  o.EncryptionKey = encryption->Public();
  o.SigningKey = signing->Public();
  o.DeviceId = o.SignerDeviceId = created->DeviceId;
  o.SigningPrivateKey = *signing;
  auto block = sigchain::CreateSigchainTransaction(o);
  ASSERT_TRUE(block);
  ASSERT_TRUE(client->addSigChainTransaction({.TransactionData = *block, .IntegrityCheck = true}));
  client.reset();

  // An SDK instance of that device logs in by itself on its first call.
  sdk::InitializeOptions options;
  options.ApiURL = url;
  options.Database = std::make_shared<sdk::MemoryStorage>();
  options.KeySize = 1024;
  options.AppId = appId;
  options.Platform = "test-platform";
  options.LogLevel = 7;
  options.LogWriter = sdk::LogWriter(std::make_shared<std::ostringstream>());
  auto state = sdk::Initialize(options);
  ASSERT_TRUE(state) << state.error().Text();
  sdk::currentDevice device;
  device.UserId = created->User.Id;
  device.DeviceId = created->DeviceId;
  device.SigningPrivateKey = *signing;
  device.EncryptionPrivateKey = *encryption;
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(**state, device));
  auto heartbeat =
      sdk::autoLogin(**state, [&](const sdk::emptyInterface& r) { return (*state)->apiClient().heartbeat(r); });
  EXPECT_TRUE(heartbeat(sdk::emptyInterface{}));
  EXPECT_TRUE((*state)->hasSession());
  EXPECT_TRUE((*state)->Close());
  state->reset();

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(DevServerProgram, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    DevServer server({flag});
    EXPECT_TRUE(server.ReadLine().starts_with("usage: morva-dev-server "));
    EXPECT_EQ(server.Stop(0), 0);
  }
  // Anywhere among the arguments, before any is acted on.
  DevServer late({"--port", "0", "--help"});
  EXPECT_TRUE(late.ReadLine().starts_with("usage: morva-dev-server "));
  EXPECT_EQ(late.Stop(0), 0);
}

TEST(DevServerProgram, RefusesBadArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port", "x"}, {"--app-id", "NOT-A-UUID"}, {"--what"}}) {
    DevServer server(args);
    EXPECT_EQ(server.Stop(0), 2);
  }
}

}  // namespace
}  // namespace morva
