/*
 * Checks that the library's error-code registry, read after the C frame's start-up call, holds
 * exactly 168 codes and includes a sample of VESKPASSWORD, VESKTMR and C-interface codes.
 */
#include <gtest/gtest.h>

#include "c_sdk/frame.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {
namespace {

TEST(ErrorRegistry, HoldsEveryCodeOfTheLibraryOnce) {
  EnsureStarted();
  // The count is exact, so adding or removing any code in the library fails here until this number
  // is updated.
  EXPECT_EQ(utils::KnownErrorCount(), 168u);
  for (const char* code : {
           "VESKPASSWORD_CANNOT_FIND_IDENTITY", "VESKPASSWORD_SAVE_IDENTITY_NO_PASSWORD",
           "VESKPASSWORD_RETRIEVE_IDENTITY_NO_PASSWORD", "VESKPASSWORD_CHANGE_IDENTITY_NO_PASSWORD",
           "VESKPASSWORD_CHANGE_IDENTITY_NO_NEW_PASSWORD", "VESKPASSWORD_CHANGE_IDENTITY_SAME_PASSWORD",
           "VESKPASSWORD_INVALID_B64", "VESKPASSWORD_INVALID_RAW_STORAGE_KEY_FORMAT",
           "VESKTMR_SAVE_IDENTITY_NO_AUTH_FACTOR", "VESKTMR_SAVE_IDENTITY_NO_IDENTITY",
           "VESKTMR_RETRIEVE_IDENTITY_NO_AUTH_FACTOR", "VESKTMR_RETRIEVE_IDENTITY_CANNOT_UNB64_DATA",
           "VESKTMR_RETRIEVE_IDENTITY_CANNOT_DECRYPT_DATA", "C_INVALID_PREGENERATED_KEY", "INVALID_JWT"}) {
    EXPECT_TRUE(utils::IsKnownErrorCode(code)) << code;
  }
}

}  // namespace
}  // namespace morva::c_sdk
