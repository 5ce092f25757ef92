// An SDK instance made through the C interface that never reaches a server
// (memory database, no log), for benchmarks of the session exports.
#pragma once

#include "morva.h"

namespace bench {

// Null when the instance cannot be made.
inline MorvaSdk* OpenOfflineSdk() {
  MorvaInitializeOptions o{};
  o.ApiURL = const_cast<char*>("http://127.0.0.1:1");
  o.AppId = const_cast<char*>("00000000-0000-4000-8000-000000000001");
  o.KeySize = 1024;
  o.LogLevel = 7;
  o.Platform = const_cast<char*>("bench");
  MorvaSdk* sdk = nullptr;
  MorvaError* err = nullptr;
  if (MorvaSdk_Initialize(&o, &sdk, &err) != 0) {
    MorvaError_Free(err);
    return nullptr;
  }
  return sdk;
}

}  // namespace bench
