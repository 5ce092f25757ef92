/*
 * Checks checkKeyringMatchesSigChain against a table of cases. Each case builds the chain's known
 * keys, a map of device id to key hashes made by KnownKey, and a device list made by Dev, both
 * from TestKey indices. Each case expects either success or one specific integrity error. The
 * cases also pin the order of the checks: devices are taken in list order, and each is checked for
 * presence in the chain, then revocation, then the encryption hash before the signing hash. Only
 * after all devices pass is a live chain key without a device reported.
 */
#include <gtest/gtest.h>

#include <optional>

#include "sdk/common/errors.hpp"
#include "sdk/storage/keyring.hpp"
#include "storage_test_util.hpp"

namespace morva::sdk {
namespace {

using testing::TestKey;

// Builds a device whose keys are TestKey(sign) for signing and TestKey(enc) for encryption. The
// device constructor takes the signing key before the encryption key, so the argument order here
// is reversed on purpose.
device Dev(const std::string& id, std::size_t enc, std::size_t sign) {
  return device{id, TestKey(sign).Public(), TestKey(enc).Public()};
}

// Builds the chain's view of a device, which keeps hashes of the two public keys. Using the same
// indices as Dev therefore gives matching hashes; any other index gives a mismatch.
sigchain::Key KnownKey(std::size_t enc, std::size_t sign, bool revoked) {
  sigchain::Key k;
  k.SigningKey = TestKey(sign).Public();
  k.EncryptionKeyHash = TestKey(enc).Public().GetHash();
  k.SigningKeyHash = TestKey(sign).Public().GetHash();
  k.Revoked = revoked;
  k.ExpireAt = 1;  // long expired: expiry is not examined
  return k;
}

TEST(CheckKeyringMatchesSigChain, Table) {
  struct Case {
    const char* name;
    std::map<std::string, sigchain::Key> known;
    std::vector<device> devices;
    const utils::MorvaError* want;  // nullptr: match
  } cases[] = {
      {"nothing on either side", {}, {}, nullptr},
      {"one device, other keys revoked",
       {{"d1", KnownKey(0, 1, false)}, {"d0", KnownKey(2, 3, true)}, {"d9", KnownKey(2, 2, true)}},
       {Dev("d1", 0, 1)},
       nullptr},
      {"a second key not revoked",
       {{"d1", KnownKey(0, 1, false)}, {"d0", KnownKey(2, 3, true)}, {"d2", KnownKey(2, 3, false)}},
       {Dev("d1", 0, 1)},
       &ErrorSigchainIntegrityDbMissingDevice},
      {"device unknown to the chain", {{"d1", KnownKey(0, 1, false)}}, {Dev("d2", 0, 1)},
       &ErrorSigchainIntegritySigchainMissingDevice},
      {"device revoked", {{"d1", KnownKey(0, 1, true)}}, {Dev("d1", 0, 1)}, &ErrorSigchainIntegrityDeviceRevoked},
      {"encryption key differs", {{"d1", KnownKey(0, 1, false)}}, {Dev("d1", 2, 1)},
       &ErrorSigchainIntegrityEncryptionKeyHash},
      {"signing key differs", {{"d1", KnownKey(0, 1, false)}}, {Dev("d1", 0, 2)},
       &ErrorSigchainIntegritySigningKeyHash},
      {"both hashes differ: encryption reported first", {{"d1", KnownKey(0, 1, false)}}, {Dev("d1", 2, 3)},
       &ErrorSigchainIntegrityEncryptionKeyHash},
      {"devices checked in list order", {{"d1", KnownKey(0, 1, true)}}, {Dev("d2", 0, 1), Dev("d1", 0, 1)},
       &ErrorSigchainIntegritySigchainMissingDevice},
      {"device checks before missing keys", {{"d1", KnownKey(0, 1, false)}, {"d3", KnownKey(0, 1, false)}},
       {Dev("d1", 0, 2)}, &ErrorSigchainIntegritySigningKeyHash},
      {"empty list, live key", {{"d1", KnownKey(0, 1, false)}}, {}, &ErrorSigchainIntegrityDbMissingDevice},
  };
  // Only KnownKeys is set on a fresh result, so nothing else in the result can affect the outcome.
  // Revoked chain keys with no device, such as d0 and d9, pass. A live key with no device, such as
  // d2, fails with DbMissingDevice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigchain::CheckSigchainTransactionsResult result;
    result.KnownKeys = c.known;
    Status st = checkKeyringMatchesSigChain(result, c.devices);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
      // Refusals carry no details text, so only the error kind tells the cases apart.
      EXPECT_TRUE(st.error().AsMorva()->Details.empty());
    }
  }
}

}  // namespace
}  // namespace morva::sdk
