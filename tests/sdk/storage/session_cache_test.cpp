/*
 * Tests a cache of encryption-session keys that stamps each entry with the time read from an
 * injected clock and judges it against a TTL. A TTL of zero turns storing off, a negative TTL
 * keeps entries forever, and with a positive TTL get misses from exactly TTL on while clean
 * removes an entry only once it is older. A hand-moved clock sets each entry's age to the
 * nanosecond. Other tests check that hits carry the stored details marked as cached, that
 * undecodable keys fail without losing the entry, and that the background clean-up timer re-arms,
 * stops, waits for a running pass and survives the cache's destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sdk/storage/session_cache.hpp"
#include "storage_test_util.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace morva::sdk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock the test moves by hand.
struct ManualClock {
  // Each source lambda captures this shared pointer, so advance reaches every cache built from the
  // clock; the value is atomic because the clean-up timer calls the source from its own thread.
  std::shared_ptr<std::atomic<std::int64_t>> offsetNs = std::make_shared<std::atomic<std::int64_t>>(0);
  Time base = Time::Parse("2024-03-10T12:00:00+01:00").value();
  TimeSource source() const {
    return [o = offsetNs, b = base] { return b.Add(nanoseconds(o->load())); };
  }
  void advance(nanoseconds d) { offsetNs->fetch_add(d.count()); }
};

// Made once and shared, so every test compares hits against the same key.
const symmetric_key::SymKey& Key() {
  static const symmetric_key::SymKey key = symmetric_key::Generate().value();
  return key;
}

// get returns an expected holding an optional: an error is flagged by the EXPECT here, and an
// empty optional is a plain miss.
bool Found(encryptionSessionCache& cache, const std::string& id) {
  auto r = cache.get(id);
  EXPECT_TRUE(r.has_value());
  return r.has_value() && r->has_value();
}

TEST(SessionCacheTTL, Table) {
  struct Case {
    const char* name;
    nanoseconds ttl;
    nanoseconds age;    // time between Set and the check
    bool stored;        // Set put an entry in the map
    bool foundByGet;    // get returns it
    bool keptByClean;   // clean leaves it
  } cases[] = {
      {"off", 0ns, 0ns, false, false, false},
      {"no expiry, fresh", -1ns, 0ns, true, true, true},
      {"no expiry, a century old", -1ns, nanoseconds(std::chrono::hours(24 * 36525)), true, true, true},
      {"live", 10s, 9s, true, true, true},
      {"one nanosecond before expiry", 10s, 10s - 1ns, true, true, true},
      {"exactly at expiry", 10s, 10s, true, false, true},
      {"one nanosecond after expiry", 10s, 10s + 1ns, true, false, false},
      {"largest TTL never wraps", nanoseconds::max(), nanoseconds(std::chrono::hours(24 * 365 * 200)), true, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    encryptionSessionCache cache(clock.source());
    cache.setTTL(c.ttl);
    cache.Set("s", Key(), {});
    EXPECT_EQ(cache.size(), c.stored ? 1u : 0u);
    clock.advance(c.age);
    {
      // A second cache, loaded with a copy of the map, runs clean at the same moment; calling get
      // on the first cache before this would remove an expired entry and hide what clean alone
      // does.
      encryptionSessionCache copy(clock.source());  // same entry, checked by clean
      copy.setTTL(c.ttl);
      copy.replace(cache.copy());
      copy.clean();
      EXPECT_EQ(copy.size(), c.stored && c.keptByClean ? 1u : 0u);
    }
    EXPECT_EQ(Found(cache, "s"), c.foundByGet);
    // An entry found expired by get is gone from the map.
    EXPECT_EQ(cache.size(), c.stored && c.foundByGet ? 1u : 0u);
  }
}

TEST(SessionCacheTTL, ZeroTTLIgnoresAndCleansEntriesReadFromElsewhere) {
  ManualClock clock;
  encryptionSessionCache writer(clock.source());
  writer.setTTL(1h);
  writer.Set("a", Key(), {});
  writer.Set("b", Key(), {});

  encryptionSessionCache cache(clock.source());  // TTL 0
  cache.replace(writer.copy());
  EXPECT_FALSE(Found(cache, "a"));
  EXPECT_EQ(cache.size(), 2u);  // get with TTL 0 does not touch the map
  // With TTL 0, clean empties the map, even of entries written under another TTL.
  cache.clean();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SessionCache, HitCarriesKeyAndStoredDetailsWithFromCacheSet) {
  ManualClock clock;
  encryptionSessionCache cache(clock.source());
  cache.setTTL(-1ns);
  EncryptionSessionRetrievalDetails details{EncryptionSessionRetrievalViaGroup, "g", "", "k", false};
  cache.Set("s", Key(), details);
  auto entry = cache.copy().at("s");
  // The clock has not moved since Set, so the stamp equals its current reading.
  EXPECT_TRUE(entry.SerializationDate.Equal(clock.source()()));
  EXPECT_FALSE(entry.RetrievalDetails.FromCache);

  auto hit = cache.get("s");
  ASSERT_TRUE(hit.has_value());
  ASSERT_TRUE(hit->has_value());
  EXPECT_TRUE((*hit)->Symkey == Key());
  EXPECT_TRUE((*hit)->RetrievalDetails.FromCache);
  EXPECT_EQ((*hit)->RetrievalDetails.Flow, EncryptionSessionRetrievalViaGroup);
  EXPECT_EQ((*hit)->RetrievalDetails.GroupId, "g");
  EXPECT_EQ((*hit)->RetrievalDetails.SymEncKeyId, "k");
  EXPECT_FALSE(Found(cache, "other"));

  // Set replaces; del removes.
  cache.Set("s", Key(), {});
  // Set with default details replaces the entry, so the flow is back to the default, Created.
  EXPECT_EQ(cache.get("s").value()->RetrievalDetails.Flow, EncryptionSessionRetrievalCreated);
  cache.del("s");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SessionCache, UndecodableKeyIsAnErrorAndTheEntryStays) {
  encryptionSessionCache cache;
  cache.setTTL(-1ns);
  encryptionSessionsMap m;
  m["bad64"].B64SerializedSymKey = SecureString("not base64!");
  m["short"].B64SerializedSymKey = SecureString("QUJD");  // 3 bytes
  cache.replace(m);
  for (const char* id : {"bad64", "short"}) {
    auto r = cache.get(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().HasTrace());
  }
  EXPECT_TRUE(cache.get("short").error().Is(symmetric_key::ErrorDecodeInvalidLength));
  // Unlike an expired entry, one that fails to decode stays in the map.
  EXPECT_EQ(cache.size(), 2u);
}

// Polls until `pred` holds or about two seconds have passed.
template <class Pred>
bool Eventually(Pred pred) {
  // 400 polls at 5 ms apart make about two seconds, and one last check follows.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(SessionCacheCleanup, TimerCleansRepeatedlyUntilStopped) {
  ManualClock clock;
  encryptionSessionCache cache(clock.source());
  cache.setTTL(1s);
  ASSERT_TRUE(cache.startCleanupInterval(5ms).has_value());
  EXPECT_TRUE(cache.cleanupArmed());
  EXPECT_EQ(cache.cacheCleanupInterval(), 5ms);

  for (int round = 0; round < 3; ++round) {  // re-arms after every clean-up
    cache.Set("s", Key(), {});
    // Two seconds against a one-second TTL makes the entry stale, so the next timer pass removes
    // it.
    clock.advance(2s);
    EXPECT_TRUE(Eventually([&] { return cache.size() == 0; })) << round;
  }

  EXPECT_TRUE(cache.stopCleanupInterval());
  EXPECT_FALSE(cache.cleanupArmed());
  // Once disarmed, stop has nothing to stop and reports false.
  EXPECT_FALSE(cache.stopCleanupInterval());
  cache.Set("s", Key(), {});
  clock.advance(2s);
  // 50 ms is ten periods of the stopped timer, so any pass still scheduled would have removed the
  // entry.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cache.size(), 1u);  // no clean-up after stop
}

TEST(SessionCacheCleanup, NegativeOrZeroIntervalArmsNothing) {
  encryptionSessionCache cache;
  // A non-positive interval is accepted yet arms no timer.
  ASSERT_TRUE(cache.startCleanupInterval(-1ns).has_value());
  EXPECT_FALSE(cache.cleanupArmed());
  ASSERT_TRUE(cache.startCleanupInterval(0ns).has_value());
  EXPECT_FALSE(cache.cleanupArmed());
  // Restarting replaces a running timer.
  ASSERT_TRUE(cache.startCleanupInterval(1h).has_value());
  // Even the largest interval arms a timer, replacing the hour-long one.
  ASSERT_TRUE(cache.startCleanupInterval(nanoseconds::max()).has_value());
  EXPECT_TRUE(cache.cleanupArmed());
  EXPECT_TRUE(cache.stopCleanupInterval());
}

TEST(SessionCacheCleanup, StopWaitsForARunningCleanupAndNothingRunsAfter) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  // Each clock call sleeps 100 ms, so a clean-up pass is still inside it when stop is called.
  auto slowClock = [&] {
    calls.fetch_add(1);
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
    return Time::Now();
  };
  encryptionSessionCache cache(slowClock);
  cache.setTTL(1s);
  ASSERT_TRUE(cache.startCleanupInterval(1ms).has_value());
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  cache.stopCleanupInterval();
  // finished being set shows stop returned only after the running pass left the clock.
  EXPECT_TRUE(finished.load());
  const int after = calls.load();
  std::this_thread::sleep_for(30ms);
  // No clock call in 30 ms shows no pass ran after stop.
  EXPECT_EQ(calls.load(), after);
}

TEST(SessionCacheCleanup, DestroyingARunningCacheIsSafe) {
  // Sleeps of 0, 150, 300 and 450 µs against a 100 µs interval destroy the cache at varied points
  // relative to its timer passes.
  for (int i = 0; i < 20; ++i) {
    encryptionSessionCache cache;
    cache.setTTL(0ns);
    ASSERT_TRUE(cache.startCleanupInterval(nanoseconds(100'000)).has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (i % 4)));
  }
}

}  // namespace
}  // namespace morva::sdk
