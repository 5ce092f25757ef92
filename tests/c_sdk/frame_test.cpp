/*
 * Tests the C-call frame and its helpers. Call runs a body returning Status and maps it to 0, or
 * to -1 plus an error record written through the out-pointer. Thrown exceptions become records
 * too. The conversion helpers turn C texts, byte views, rights and durations into C++ values and
 * back, with clamping at the edges. RefMap hands out opaque handles that keep objects alive, and
 * CallOn, CallClose and Release refuse any handle the map does not hold.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "c_sdk/frame.hpp"
#include "c_sdk/registry.hpp"
#include "utils/validators.hpp"

namespace morva::c_sdk {
namespace {

// Frees error records through MorvaError_Free when the pointer goes out of scope, even if an
// ASSERT returns early.
struct CErrorDeleter {
  void operator()(MorvaError* e) const { MorvaError_Free(e); }
};
using CErrorPtr = std::unique_ptr<MorvaError, CErrorDeleter>;

TEST(CallFrame, SuccessLeavesErrorUntouchedAndWritesResults) {
  // A non-null pointer that is never dereferenced: a successful Call must not write the error
  // out-pointer, so it still compares equal afterwards.
  MorvaError* sentinel = reinterpret_cast<MorvaError*>(0x1234);
  MorvaError* err = sentinel;
  int out = 0;
  int rc = Call(&err, [&]() -> Status {
    out = 7;
    return Ok();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, sentinel);
  EXPECT_EQ(out, 7);
}

TEST(CallFrame, CodedErrorBecomesRecord) {
  MorvaError* raw = nullptr;
  int rc = Call(&raw, []() -> Status { return Fail(utils::ErrorNotUnique.AddDetails("a")); });
  CErrorPtr err(raw);
  ASSERT_EQ(rc, -1);
  ASSERT_NE(err, nullptr);
  // A library-coded error carries status 0; only the server error below sets an HTTP status.
  EXPECT_EQ(err->Status, 0);
  EXPECT_STREQ(err->Code, "NOT_UNIQUE");
  EXPECT_STREQ(err->Id, "ZEPHKIT_NOT_UNIQUE");
  EXPECT_STREQ(err->Description, "not unique");
  EXPECT_STREQ(err->Details, "a");
  EXPECT_STREQ(err->Raw, "");
  const std::string stack = err->Stack;
  // The first Stack line is traced as "NOT_UNIQUE" + " - " + "not unique" + " : " + "a"; more
  // lines follow it.
  EXPECT_EQ(stack.substr(0, stack.find('\n')), "NOT_UNIQUE - not unique : a");
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

TEST(CallFrame, ServerErrorAndPlainErrorAndExceptions) {
  MorvaError* raw = nullptr;
  EXPECT_EQ(Call(&raw, []() -> Status {
              return std::unexpected(Error(utils::APIError{404, "http://h/x", "GET", "C", "I", "d", "raw"}));
            }),
            -1);
  CErrorPtr api(raw);
  EXPECT_EQ(api->Status, 404);
  // Details joins the given details with the method and URL as "<details>; <method> on <url>", and
  // the raw body is passed through unchanged.
  EXPECT_STREQ(api->Details, "d; GET on http://h/x");
  EXPECT_STREQ(api->Raw, "raw");

  raw = nullptr;
  // Call catches the exception itself, returns -1 and reports it as OTHER_ERROR with the message
  // in Details.
  EXPECT_EQ(Call(&raw, []() -> Status { throw std::runtime_error("boom"); }), -1);
  CErrorPtr thrown(raw);
  EXPECT_STREQ(thrown->Code, "OTHER_ERROR");
  EXPECT_NE(std::string(thrown->Details).find("boom"), std::string::npos);
}

struct TwoTexts {
  char* first;
  char* second;
};
// Counts calls to FreeTwoTexts across both halves of the test; it is reset before the first Call.
int gTwoTextsFreed = 0;
// Release for TwoTexts. It frees both texts and then the record, so a record with a field still
// null can also be freed.
void FreeTwoTexts(TwoTexts* r) {
  ++gTwoTextsFreed;
  std::free(r->first);
  std::free(r->second);
  std::free(r);
}

// A copy failing half-way through a record frees what was built (through the
// record's own release), and the result out-pointer stays untouched.
TEST(CallFrame, RecordBuiltHalfWayIsFreedByItsRelease) {
  TwoTexts* sentinel = reinterpret_cast<TwoTexts*>(0x77);
  TwoTexts* result = sentinel;
  MorvaError* raw = nullptr;
  gTwoTextsFreed = 0;
  EXPECT_EQ(Call(&raw, [&]() -> Status {
              // The check below relies on the new record's fields starting null, so second is null
              // and the throw always happens.
              auto out = NewRecord(&FreeTwoTexts);
              out->first = ToCString("built");
              // The throw unwinds while out still owns the record, so it is freed once through
              // FreeTwoTexts, and Call reports out of memory.
              if (out->second == nullptr) throw std::bad_alloc();  // the second copy fails
              // Ownership passes to result only here; on the throw path this is skipped, so result
              // keeps the sentinel.
              result = out.release();
              return Ok();
            }),
            -1);
  CErrorPtr err(raw);
  EXPECT_EQ(gTwoTextsFreed, 1);
  EXPECT_EQ(result, sentinel);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->Details).find("out of memory"), std::string::npos);

  // raw still points at the first record, which err owns; a success leaves it as it is, so it is
  // neither overwritten nor freed twice.
  EXPECT_EQ(Call(&raw, [&]() -> Status {
              auto out = NewRecord(&FreeTwoTexts);
              out->first = ToCString("a");
              out->second = ToCString("b");
              result = out.release();
              return Ok();
            }),
            0);
  EXPECT_STREQ(result->second, "b");
  // The released record now belongs to the test, so freeing it by hand brings the counter to 2.
  FreeTwoTexts(result);
  EXPECT_EQ(gTwoTextsFreed, 2);
}

TEST(Conversions, TextsBytesAndDurations) {
  EXPECT_EQ(FromCString(nullptr), "");
  EXPECT_EQ(FromCString("abc"), "abc");
  // A null pointer reads as empty whatever length it claims; a zero or negative length does too.
  EXPECT_TRUE(FromCBytes(nullptr, 5).empty());
  const unsigned char three[] = {1, 2, 3};
  EXPECT_TRUE(FromCView(three, 0).empty());
  EXPECT_TRUE(FromCView(three, -1).empty());
  EXPECT_EQ(FromCView(three, 3).size(), 3u);
  EXPECT_EQ(FromCSecureBytes(three, 2).size(), 2u);
  int rights[3] = {7, 7, 7};
  // 1 maps to granted and every other value to not granted, so (1, 2, 0) comes back as 1, 0, 0.
  RightsToC(RightsFromC(1, 2, 0), &rights[0], &rights[1], &rights[2]);  // only exactly 1 grants
  EXPECT_EQ(rights[0], 1);
  EXPECT_EQ(rights[1], 0);
  EXPECT_EQ(rights[2], 0);
  // With no rights, -1 goes to each out-pointer given; the null middle pointer is skipped, so
  // rights[1] keeps 0.
  RightsToC(std::nullopt, &rights[0], nullptr, &rights[2]);
  EXPECT_EQ(rights[0], -1);
  EXPECT_EQ(rights[1], 0);
  EXPECT_EQ(rights[2], -1);
  // Values outside int saturate: 2^40 becomes INT_MAX and -2^40 becomes INT_MIN.
  EXPECT_EQ(ToCInt(std::int64_t{1} << 40), INT_MAX);
  EXPECT_EQ(ToCInt(-(std::int64_t{1} << 40)), INT_MIN);

  int len = -1;
  // Even an empty input yields a non-null allocation with length 0, so the caller frees it the
  // same way in every case.
  char* empty = ToCBytes({}, &len).value();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(len, 0);
  std::free(empty);

  EXPECT_EQ(MillisToNanos(1500), 1'500'000'000LL);
  EXPECT_EQ(MillisToNanos(-2), -2'000'000LL);
  // The scale is ×1,000,000, as in 1500 → 1,500,000,000, and results that overflow clamp to the
  // int64 bounds instead of wrapping.
  EXPECT_EQ(MillisToNanos(std::numeric_limits<long long>::max()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(MillisToNanos(std::numeric_limits<long long>::min()), std::numeric_limits<std::int64_t>::min());
  // The last values that fit exactly, and the first ones that saturate.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMax/1e6 = 9223372036854 ms gives 9223372036854000000 ns, which fits. One more ms would be
  // 9223372036855000000, above kMax, so it saturates.
  EXPECT_EQ(MillisToNanos(kMax / 1'000'000), kMax / 1'000'000 * 1'000'000);
  EXPECT_EQ(MillisToNanos(kMax / 1'000'000 + 1), kMax);
  // Division truncates toward zero, so kMin/1e6 × 1e6 = -9223372036854000000 fits, and one ms
  // below it would pass kMin.
  EXPECT_EQ(MillisToNanos(kMin / 1'000'000), kMin / 1'000'000 * 1'000'000);
  EXPECT_EQ(MillisToNanos(kMin / 1'000'000 - 1), kMin);
  EXPECT_EQ(DurationFromMillis(kMax / 1'000'000 + 1).count(), kMax);
}

TEST(Conversions, ResultLongerThanCIntIsAnError) {
  // A view claiming more than INT_MAX bytes; it is never read.
  static const std::uint8_t byte = 0;
  // ToCBytes must refuse this on the length alone, because INT_MAX + 1 cannot be written to the
  // int length.
  ByteView huge(&byte, static_cast<std::size_t>(INT_MAX) + 1);
  int len = 42;
  auto r = ToCBytes(huge, &len);
  EXPECT_FALSE(r);
  // On failure the length out-parameter is left untouched.
  EXPECT_EQ(len, 42);
}

TEST(RefMap, OneEntryPerObjectKeepsItAlive) {
  RefMap<std::string> map;
  auto obj = std::make_shared<std::string>("x");
  std::weak_ptr<std::string> weak = obj;
  // Storing the same object twice returns the same handle and keeps a single entry.
  const void* handle = reinterpret_cast<const void*>(map.Store(obj));
  EXPECT_EQ(reinterpret_cast<const void*>(map.Store(obj)), handle);
  EXPECT_EQ(map.Size(), 1u);
  EXPECT_EQ(map.Load(obj.get()), nullptr) << "a handle is not the object's address";
  obj.reset();
  // The map holds a strong reference, so the object survives the test dropping its own.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(*map.Load(handle), "x");
  // Delete hands back the object and drops the map's reference, which was the last one; a second
  // Delete finds nothing.
  EXPECT_NE(map.Delete(handle), nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(map.Delete(handle), nullptr);
}

// The frame never dereferences a handle its registry does not hold: an
// export fails, a close or a release does nothing and succeeds.
TEST(RefMap, FramesRefuseHandlesTheRegistryDoesNotHold) {
  // The name given here appears in the details of the error for an unknown handle.
  RefMap<std::string> map("TestObject");
  auto obj = std::make_shared<std::string>("x");
  const void* live = reinterpret_cast<const void*>(map.Store(obj));
  std::string notRegistered = "y";

  int calls = 0;
  auto body = [&](std::string& s) -> Status {
    ++calls;
    s += "!";
    return Ok();
  };
  MorvaError* raw = nullptr;
  EXPECT_EQ(CallOn(&raw, map, live, body), 0);
  EXPECT_EQ(*obj, "x!");
  // The address of an unregistered object is refused before the body runs, so calls stays 1 and
  // the string is unchanged.
  EXPECT_EQ(CallOn(&raw, map, &notRegistered, body), -1);
  CErrorPtr unknown(raw);
  ASSERT_NE(unknown, nullptr);
  EXPECT_STREQ(unknown->Code, "OTHER_ERROR");
  EXPECT_NE(std::string(unknown->Details).find("TestObject"), std::string::npos) << unknown->Details;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notRegistered, "y");

  // A close that fails keeps the entry; one that succeeds removes it; after
  // that, closing again is a no-op success.
  int closes = 0;
  raw = nullptr;
  // A failed close returns -1 and keeps the entry registered.
  EXPECT_EQ(CallClose(&raw, map, live, [&](std::string&) -> Status { return Fail(Error::Plain("busy")); }), -1);
  CErrorPtr busy(raw);
  EXPECT_EQ(map.Size(), 1u);
  auto close = [&](std::string&) -> Status {
    ++closes;
    return Ok();
  };
  MorvaError* sentinel = reinterpret_cast<MorvaError*>(0x1);
  raw = sentinel;
  EXPECT_EQ(CallClose(&raw, map, live, close), 0);
  EXPECT_EQ(map.Size(), 0u);
  // Once the entry is gone, closing the same handle again or a null handle succeeds without
  // running close and without writing the error.
  EXPECT_EQ(CallClose(&raw, map, live, close), 0);
  EXPECT_EQ(CallClose(&raw, map, nullptr, close), 0);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(raw, sentinel);

  // Releases: NULL, unknown and already released handles do nothing.
  const void* closed = live;
  // Registering the object again yields a new handle, so the closed one stays dead.
  live = reinterpret_cast<const void*>(map.Store(obj));
  EXPECT_NE(live, closed);
  Release(map, closed);
  Release(map, nullptr);
  Release(map, &notRegistered);
  EXPECT_EQ(map.Size(), 1u);
  // Releasing the live handle removes its entry; releasing it again does nothing.
  Release(map, live);
  Release(map, live);
  EXPECT_EQ(map.Size(), 0u);
}

}  // namespace
}  // namespace morva::c_sdk
