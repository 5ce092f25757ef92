// An instance opened through the C interface for the c_sdk tests: a memory
// database and an API address nothing listens on (no call reaches a server).
#pragma once

#include <gtest/gtest.h>

#include "morva.h"

namespace morva::c_sdk::testing {

// A serialised session (a fixed id and key); an instance with no account opens it.
constexpr const char* kSerialized =
    "3gAAAAJpZAAlAAAANWE3ZjBjMWUtM2IyZC00YzhlLTlmMTAtMWEyYjNjNGQ1ZTZmAAVrZXkAQAAAAAAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY"
    "GRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/A3JldHJpZXZhbERldGFpbHMAUAAAABBmbG93AAAAAAACZ3JvdXBJZAABAAAA"
    "AAJwcm94eVNlc3Npb25JZAABAAAAAAJzeW1FbmNLZXlJZAABAAAAAAhmcm9tQ2FjaGUAAAAA";

inline MorvaInitializeOptions MemoryOptions() {
  MorvaInitializeOptions o{};
  o.ApiURL = const_cast<char*>("http://127.0.0.1:1");
  o.AppId = const_cast<char*>("00000000-0000-4000-8000-000000000001");
  o.KeySize = 1024;
  o.LogLevel = 7;
  o.Platform = const_cast<char*>("c-test");
  return o;
}

inline MorvaSdk* OpenMemoryInstance() {
  const MorvaInitializeOptions o = MemoryOptions();
  MorvaSdk* sdk = nullptr;
  MorvaError* err = nullptr;
  EXPECT_EQ(MorvaSdk_Initialize(&o, &sdk, &err), 0) << (err != nullptr ? err->Stack : "");
  MorvaError_Free(err);
  return sdk;
}

}  // namespace morva::c_sdk::testing
