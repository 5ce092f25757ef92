// An instance acting as user A against the fake API server, with the
// directory of users and groups it searches.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "fake_server/api_server.hpp"
#include "fake_server/contacts_directory.hpp"
#include "../instance/instance_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/state.hpp"

namespace morva::sdk::testing {

using fake_server::Directory;
using fake_server::DirUser;
using fake_server::PoolKey;

inline constexpr const char* kA = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* kADevice = "a0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kB = "b0000000-0000-4000-8000-000000000001";
inline constexpr const char* kBDevice = "b0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kBDevice2 = "b0000000-0000-4000-8000-0000000000d2";
inline constexpr const char* kC = "c0000000-0000-4000-8000-000000000001";
inline constexpr const char* kCDevice = "c0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kG = "90000000-0000-4000-8000-000000000001";
inline constexpr const char* kGDevice = "90000000-0000-4000-8000-0000000000d1";

inline constexpr const char* kSigchainPath = "/api/sigchain/[^/]+/";
inline constexpr const char* kSearchPath = "/api/user/search/";
inline constexpr const char* kCheckUsersPath = "/api/sigchain/check_users/";
inline constexpr const char* kGroupDevicesPath = "/api/group/[^/]+/groupdevices/";
inline constexpr const char* kMembersPath = "/api/group/[^/]+/members/";
inline constexpr const char* kMessagePath = "/api/message/[^/]+/";

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddUser(kA, kADevice, 0);
    dir_.AddUser(kB, kBDevice, 2);
    dir_.AddUser(kC, kCDevice, 4);
    options_ = TestOptions(server_.BaseURL(), log_);
    auto s = Initialize(options_);
    ASSERT_TRUE(s) << s.error().Text();
    state_ = *s;
    state_->store().currentDevice.set(dir_.Identity(kA, kADevice));
  }
  void TearDown() override {
    if (state_) {
      EXPECT_TRUE(state_->Close());
    }
  }

  std::size_t count(const char* method, const char* path) const { return dir_.Count(server_, method, path); }
  // Requests of the chain-refresh kinds since the journal was cleared.
  std::size_t searches() const { return count("POST", kSearchPath); }
  std::size_t chainPages() const { return count("GET", kSigchainPath); }
  std::size_t usersChecks() const { return count("POST", kCheckUsersPath); }
  void clearJournal() { server_.journal().Clear(); }

  // searchUnlocked under the locks its callers hold.
  Result<std::optional<contact>> search(const std::string& id, bool force = true, bool retry = true) {
    std::shared_lock device(state_->locks().currentDeviceLock);
    utils::MutexGroupGuard hold(state_->locks().contactsLockGroup, {id});
    return sdk::contacts::searchUnlocked(*state_, id, force, retry);
  }
  Result<updatedContacts> refresh(const std::vector<std::string>& ids) {
    std::shared_lock device(state_->locks().currentDeviceLock);
    return sdk::contacts::getUpdatedContacts(*state_, ids);
  }

  mutable fake_server::ApiServer server_;
  Directory dir_{server_};
  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  InitializeOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace morva::sdk::testing
