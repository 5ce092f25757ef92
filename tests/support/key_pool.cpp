/*
 * Generates kKeyPool 1024-bit keys on the first PoolKey call, keeps them for the whole program,
 * and returns key i by reference.
 */
#include "support/key_pool.hpp"

#include <cstdlib>
#include <vector>

namespace morva::sdk::testing {

const asymkey::PrivateKey& PoolKey(std::size_t i) {
  // A function-local static, so generation runs only once, even when first calls race.
  static const std::vector<asymkey::PrivateKey> pool = [] {
    std::vector<asymkey::PrivateKey> keys;
    for (std::size_t k = 0; k < kKeyPool; ++k) {
      auto key = asymkey::Generate(1024);
      if (!key) std::abort();
      keys.push_back(std::move(*key));
    }
    return keys;
  }();
  // at() throws std::out_of_range when i >= kKeyPool.
  return pool.at(i);
}

}  // namespace morva::sdk::testing
