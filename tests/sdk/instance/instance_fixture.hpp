// Helpers of the instance tests: options for a fresh instance, a device
// identity shared by the tests, temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "asymkey/asymkey.hpp"
#include "sdk/storage/database.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "support/temp_dir.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

inline constexpr const char* kAppId = "00000000-0000-4000-8000-000000000001";
inline constexpr const char* kUserId = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kDeviceId = "22222222-2222-4222-8222-222222222222";

// A 1024-bit signing key made once per test program.
inline const asymkey::PrivateKey& TestSigningKey() {
  static const asymkey::PrivateKey key = [] {
    auto k = asymkey::Generate(1024);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

// Options of a valid instance with a memory database, logging everything to
// `log` when given.
inline InitializeOptions TestOptions(std::string apiURL = "http://127.0.0.1:1",
                                     std::shared_ptr<std::ostringstream> log = nullptr) {
  InitializeOptions o;
  o.ApiURL = std::move(apiURL);
  o.Database = std::make_shared<MemoryStorage>();
  o.KeySize = 1024;
  o.AppId = kAppId;
  o.Platform = "test-platform";
  o.LogLevel = -1;
  o.LogNoColor = true;
  o.LogWriter = log ? LogWriter(log) : LogWriter(std::make_shared<std::ostringstream>());
  return o;
}

// Gives the instance this device's identity (user, device, signing key).
inline void SetTestAccount(State& state) {
  currentDevice device;
  device.UserId = kUserId;
  device.DeviceId = kDeviceId;
  device.SigningPrivateKey = TestSigningKey();
  device.EncryptionPrivateKey = TestSigningKey();
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(state, std::move(device)));
}

struct TempDir : morva::testing::TempDir {
  TempDir() : morva::testing::TempDir("morva-instance") {}
};

// The code of a failed result ("" on success).
template <class R>
std::string CodeOf(const R& result) {
  if (result) return "";
  if (const auto* m = result.error().AsMorva()) return m->Code;
  if (const auto* a = result.error().AsAPI()) return a->Code;
  return result.error().Text();
}

}  // namespace morva::sdk::testing
