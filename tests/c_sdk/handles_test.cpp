// A released handle never reaches another object, however often objects of
// its type are made and released: handles are never handed out twice, and a
// released one gets the documented answer (instances "SDK_CLOSED", lists an
// empty list, sessions and plugins their registry's error).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "c_instance.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/plugin_registry.hpp"
#include "c_sdk/registry.hpp"
#include "c_sdk/session_registry.hpp"
#include "morva.h"

namespace morva::c_sdk {
namespace {

using testing::kSerialized;
using testing::OpenMemoryInstance;

// Every handle handed out during the test, to find one handed out twice.
class HandedOut {
 public:
  void Add(const void* handle, const char* what) {
    std::lock_guard guard(mu_);
    EXPECT_TRUE(seen_.insert(reinterpret_cast<std::uintptr_t>(handle)).second) << what << " handed out twice";
  }

 private:
  std::mutex mu_;
  std::set<std::uintptr_t> seen_;
};

void InstanceRound(HandedOut& handles) {
  MorvaSdk* old = OpenMemoryInstance();
  ASSERT_NE(old, nullptr);
  handles.Add(old, "an instance handle");
  MorvaError* err = nullptr;
  ASSERT_EQ(MorvaSdk_Close(old, &err), 0);
  MorvaSdk* fresh = OpenMemoryInstance();
  ASSERT_NE(fresh, nullptr);
  handles.Add(fresh, "an instance handle");
  // The old handle is closed for good: closing it again closes nothing else,
  // and every export refuses it.
  EXPECT_EQ(MorvaSdk_Close(old, &err), 0);
  EXPECT_EQ(morvaSdkRefMap().Load(old), nullptr);
  auto live = morvaSdkRefMap().Load(fresh);
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->closing());
  MorvaEncryptionSession* session = nullptr;
  EXPECT_EQ(MorvaSdk_DeserializeEncryptionSession(old, kSerialized, &session, &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->Code, "SDK_CLOSED");
  MorvaError_Free(err);
  err = nullptr;
  EXPECT_EQ(MorvaSdk_Close(fresh, &err), 0);
}

void SessionRound(MorvaSdk* sdk, HandedOut& handles) {
  MorvaError* err = nullptr;
  MorvaEncryptionSession* old = nullptr;
  ASSERT_EQ(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialized, &old, &err), 0);
  handles.Add(old, "a session handle");
  MorvaEncryptionSession_Free(old);
  MorvaEncryptionSession* fresh = nullptr;
  ASSERT_EQ(MorvaSdk_DeserializeEncryptionSession(sdk, kSerialized, &fresh, &err), 0);
  handles.Add(fresh, "a session handle");
  EXPECT_EQ(MorvaEncryptionSession_Id(old), nullptr);
  char* id = MorvaEncryptionSession_Id(fresh);
  EXPECT_NE(id, nullptr);
  std::free(id);
  MorvaEncryptionSession_Free(old);  // no-op: the new session keeps its handle
  EXPECT_NE(morvaEncryptionSessionRefMap().Load(fresh), nullptr);
  MorvaEncryptionSession_Free(fresh);
}

void ListRound(HandedOut& handles) {
  MorvaStringArray* old = MorvaStringArray_New();
  handles.Add(old, "a list handle");
  MorvaStringArray_Add(old, "mine");
  MorvaStringArray_Free(old);
  MorvaStringArray* fresh = MorvaStringArray_New();
  handles.Add(fresh, "a list handle");
  MorvaStringArray_Add(old, "written through a freed handle");
  EXPECT_EQ(MorvaStringArray_Size(old), 0);
  EXPECT_EQ(MorvaStringArray_Size(fresh), 0);
  MorvaStringArray_Free(old);  // no-op
  MorvaStringArray_Add(fresh, "theirs");
  EXPECT_EQ(MorvaStringArray_Size(fresh), 1);
  MorvaStringArray_Free(fresh);
}

void PluginRound(HandedOut& handles) {
  MorvaVeskPasswordPluginInitializeOptions options{};
  options.VeskURL = const_cast<char*>("http://127.0.0.1:1");
  options.LogLevel = 7;
  MorvaError* err = nullptr;
  MorvaVeskPasswordPlugin* old = nullptr;
  ASSERT_EQ(MorvaVeskPasswordPlugin_Initialize(&options, &old, &err), 0);
  handles.Add(old, "a plugin handle");
  MorvaVeskPasswordPlugin_Free(old);
  MorvaVeskPasswordPlugin* fresh = nullptr;
  ASSERT_EQ(MorvaVeskPasswordPlugin_Initialize(&options, &fresh, &err), 0);
  handles.Add(fresh, "a plugin handle");
  MorvaVeskPasswordPlugin_Free(old);  // no-op
  EXPECT_EQ(MorvaVeskPasswordPluginRefMap().Load(old), nullptr);
  EXPECT_NE(MorvaVeskPasswordPluginRefMap().Load(fresh), nullptr);
  MorvaVeskPasswordPlugin_Free(fresh);
}

TEST(Handles, ReleasedHandlesNeverReachNewObjects) {
  HandedOut handles;
  MorvaSdk* sessionsOwner = OpenMemoryInstance();
  ASSERT_NE(sessionsOwner, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        InstanceRound(handles);
        SessionRound(sessionsOwner, handles);
        ListRound(handles);
        PluginRound(handles);
      }
    });
  }
  for (auto& th : threads) th.join();
  MorvaError* err = nullptr;
  EXPECT_EQ(MorvaSdk_Close(sessionsOwner, &err), 0);
}

// An object keeps one handle while registered (a list hands back the same
// session handle at every Get); released and registered again, it gets a new
// one, and the old one stays dead.
TEST(Handles, OneHandlePerRegistrationNeverReused) {
  RefMap<int> map("TestObject");
  auto obj = std::make_shared<int>(1);
  const std::uintptr_t first = map.Store(obj);
  EXPECT_EQ(map.Store(obj), first);
  EXPECT_EQ(map.Size(), 1u);
  ASSERT_NE(map.Delete(reinterpret_cast<const void*>(first)), nullptr);
  const std::uintptr_t second = map.Store(obj);
  EXPECT_NE(second, first);
  EXPECT_EQ(map.Load(reinterpret_cast<const void*>(first)), nullptr);
  EXPECT_EQ(map.Load(reinterpret_cast<const void*>(second)), obj);
  // A handle of one registry is unknown to another.
  RefMap<int> other("OtherObject");
  const std::uintptr_t elsewhere = other.Store(std::make_shared<int>(2));
  EXPECT_EQ(map.Load(reinterpret_cast<const void*>(elsewhere)), nullptr);
  EXPECT_EQ(other.Load(reinterpret_cast<const void*>(second)), nullptr);
}

// A record list takes over the record it is handed; handed to a list that
// was just released (or never handed out), it has no list to go to and is
// freed (the LSan build finds the leak otherwise). NULL adds nothing.
template <class R>
R* NewRecord() {
  return static_cast<R*>(std::calloc(1, sizeof(R)));
}
TEST(Handles, RecordHandedToAReleasedListIsFreed) {
  int notAList = 0;
  MorvaConnectorsArray* connectors = MorvaConnectorsArray_New();
  MorvaConnectorsArray_Free(connectors);
  MorvaConnectorsArray_Add(connectors, NewRecord<MorvaConnector>());
  MorvaConnectorsArray_Add(reinterpret_cast<MorvaConnectorsArray*>(&notAList), NewRecord<MorvaConnector>());
  MorvaConnectorsArray_Add(connectors, nullptr);
  EXPECT_EQ(MorvaConnectorsArray_Size(connectors), 0);

  MorvaDeviceMissingKeysArray* devices = MorvaDeviceMissingKeysArray_New();
  MorvaDeviceMissingKeysArray_Free(devices);
  MorvaDeviceMissingKeysArray_Add(devices, NewRecord<MorvaDeviceMissingKeys>());
  MorvaDeviceMissingKeysArray_Add(nullptr, NewRecord<MorvaDeviceMissingKeys>());

  MorvaActionStatusArray* statuses = MorvaActionStatusArray_New();
  MorvaActionStatusArray_Free(statuses);
  MorvaActionStatusArray_Add(statuses, NewRecord<MorvaActionStatus>());

  MorvaGroupTMRTemporaryKeysArray* keys = MorvaGroupTMRTemporaryKeysArray_New();
  MorvaGroupTMRTemporaryKeysArray_Free(keys);
  MorvaGroupTMRTemporaryKeysArray_Add(keys, NewRecord<MorvaGroupTMRTemporaryKey>());

  // A live list keeps what it is handed, and its _Free frees it.
  MorvaActionStatusArray* live = MorvaActionStatusArray_New();
  MorvaActionStatus* kept = NewRecord<MorvaActionStatus>();
  MorvaActionStatusArray_Add(live, kept);
  EXPECT_EQ(MorvaActionStatusArray_Get(live, 0), kept);
  MorvaActionStatusArray_Free(live);
}

}  // namespace
}  // namespace morva::c_sdk
