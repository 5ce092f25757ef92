#include "startup/startup.hpp"

#include <mutex>

#include "utils/startup.hpp"

namespace morva {

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Foundations: the registry and the utils codes come first.
    utils::Startup();
    // Components register below, in the order of the layers.
  });
}

}  // namespace morva
