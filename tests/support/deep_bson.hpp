// Hostile BSON for the readers' tests: documents nested far past any bound,
// and a way to run a reader on a thread with a small stack (where a reader
// that recurses per level overflows long before 20,000 levels).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"

namespace morva::testing {

// A document holding `levels` documents, each the only member "a" of the one
// around it (`levels` = 1 is the empty document {}). The first member of the
// outer document is `prefix`, raw element bytes (type, key, value).
inline Bytes NestedBson(std::size_t levels, const Bytes& prefix = {}) {
  if (levels == 0) levels = 1;
  // sizes[i]: the length of the document at depth i (0 is the outer one).
  std::vector<std::uint32_t> sizes(levels, 5);
  for (std::size_t i = levels - 1; i-- > 0;) {
    sizes[i] = static_cast<std::uint32_t>(sizes[i + 1] + 8 + (i == 0 ? prefix.size() : 0));
  }
  Bytes out;
  out.reserve(sizes[0]);
  auto length = [&](std::uint32_t len) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
  };
  for (std::size_t i = 0; i + 1 < levels; ++i) {
    length(sizes[i]);
    if (i == 0) out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), {0x03, 'a', 0});
  }
  length(5);
  out.insert(out.end(), levels, 0);
  return out;
}

// Runs `body` on a new thread whose stack is `stackBytes` and waits for it.
// False when the thread could not be made.
inline bool RunOnSmallStack(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool made = pthread_attr_setstacksize(&attr, stackBytes) == 0;
  pthread_t thread{};
  auto* arg = const_cast<std::function<void()>*>(&body);
  made = made && pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                       (*static_cast<std::function<void()>*>(p))();
                       return nullptr;
                     },
                     arg) == 0;
  pthread_attr_destroy(&attr);
  if (made) pthread_join(thread, nullptr);
  return made;
}

}  // namespace morva::testing
