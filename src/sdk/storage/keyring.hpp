// Comparison of a contact's stored devices with the keys its validated
// signature chain proves.
#pragma once

#include <vector>

#include "sdk/storage/models.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// Checks, in this order: every device (in list order) is a known key of the
// chain ("SIGCHAIN_INTEGRITY_SIGCHAIN_MISSING_DEVICE"), not revoked
// ("SIGCHAIN_INTEGRITY_DEVICE_REVOKED"), with the encryption and signing key
// hashes the chain recorded ("SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH",
// "SIGCHAIN_INTEGRITY_SIGNING_KEY_HASH"); then every key of the chain that is
// not revoked is in the list ("SIGCHAIN_INTEGRITY_DB_MISSING_DEVICE"). Key
// expiry is not examined. The errors carry no details.
Status checkKeyringMatchesSigChain(const sigchain::CheckSigchainTransactionsResult& result,
                                   const std::vector<device>& devices);

}  // namespace morva::sdk
