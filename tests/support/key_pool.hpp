// 1024-bit RSA keys made once per test program, so that tests naming many
// devices do not each pay for key generation.
#pragma once

#include <cstddef>

#include "asymkey/asymkey.hpp"

namespace morva::sdk::testing {

inline constexpr std::size_t kKeyPool = 16;

// Key i of the pool (i < kKeyPool); a failed generation aborts.
const asymkey::PrivateKey& PoolKey(std::size_t i);

}  // namespace morva::sdk::testing
