/*
 * Checks the instance logger against in-memory streams. An instance started over a file database
 * traces its start and close without writing any encoding of the database key. Lines follow a
 * fixed date, level, message and fields layout, with colour only when asked for. Loggers sharing
 * one writer never interleave their lines, integer levels map onto spdlog levels, and starting an
 * instance leaves spdlog's process-wide registry and default logger as they were. Each test hands
 * a shared ostringstream to the options or to NewLogger, then reads log->str() once the instance
 * is closed or the threads are joined, so the whole output is there when it is searched.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server/api_server.hpp"
#include "instance_fixture.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {
namespace {

using testing::TestOptions;

TEST(InstanceLog, TraceLogOfAFileDatabaseStartHoldsNoKey) {
  testing::TempDir dir;
  // The key is encoded once. The same bytes open the file database and are the reference from
  // which every form searched for below is cut.
  auto key = symmetric_key::Generate();
  ASSERT_TRUE(key);
  const SecureBytes encoded = key->Encode();
  auto log = std::make_shared<std::ostringstream>();
  // The log stream goes in through TestOptions, so everything this instance writes, from
  // Initialize to Close, ends up in `log`.
  InitializeOptions o = TestOptions("http://127.0.0.1:1", log);
  auto db = FileStorage::New(encoded, dir.path());
  ASSERT_TRUE(db);
  // The storage held in `db` moves into a shared_ptr owned by the options, and the instance takes
  // it from there.
  o.Database = std::shared_ptr<FileStorage>(std::move(*db));
  o.InstanceName = "inst-7";

  auto state = Initialize(o);
  ASSERT_TRUE(state) << state.error().Text();
  // Close comes before the stream is read, so the "Closing..." and "Closed" lines are already
  // written.
  ASSERT_TRUE((*state)->Close());
  const std::string text = log->str();

  EXPECT_NE(text.find("Initialize new instance..."), std::string::npos) << text;
  EXPECT_NE(text.find("Init options"), std::string::npos) << text;
  // The traced options name the database directory, but the key the database was opened with must
  // not appear in them.
  EXPECT_NE(text.find(dir.path()), std::string::npos) << "the options name the database directory";
  EXPECT_NE(text.find("Closing..."), std::string::npos);
  EXPECT_NE(text.find("Closed"), std::string::npos);
  // Every line of this instance carries the instance field built from InstanceName.
  EXPECT_NE(text.find("instance=inst-7"), std::string::npos);

  const ByteView raw(encoded.data(), encoded.size());
  // The searched forms are the whole key in base64 and hex, base64 of its first 32 bytes and of
  // the rest, and hex and ToString of its first 16 bytes. A partial dump of the key is caught as
  // well as a whole one.
  for (const std::string& form :
       {utils::Base64Encode(raw), utils::HexEncode(raw), utils::Base64Encode(raw.subspan(0, 32)),
        utils::Base64Encode(raw.subspan(32)), utils::HexEncode(raw.subspan(0, 16)), ToString(raw.subspan(0, 16))}) {
    EXPECT_EQ(text.find(form), std::string::npos) << "key material in the log";
  }
}

TEST(InstanceLog, LineFormatLevelsAndColour) {
  auto plain = std::make_shared<std::ostringstream>();
  // Level 0 maps to debug (see LevelMap), so the debug line is written and the trace line is
  // dropped. NoColor keeps escape codes out, so the pattern can match byte for byte.
  auto logger = NewLogger({.Writer = plain, .NoColor = true, .Level = 0, .Fields = {{"instance", "a"}}});
  LogFields(logger, spdlog::level::debug, "Request failed because of lock, waiting 1s then retrying.",
            {{"retries", "3"}});
  LogTrace(logger, "not shown at debug level");
  const std::string line = plain->str();
  // Three-letter month, space-padded day, time to milliseconds, DBG, the message, then the
  // logger's field and the call's field as name=value pairs.
  static const RE2 kLine(
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d\.\d{3} DBG )"
      R"(Request failed because of lock, waiting 1s then retrying\. instance=a retries=3\n)");
  // FullMatch needs the whole stream to be this one line, which also proves the trace call wrote
  // nothing.
  EXPECT_TRUE(RE2::FullMatch(line, kLine)) << line;

  auto coloured = std::make_shared<std::ostringstream>();
  // Level -1 maps to trace, so LogTrace writes here, and with colour on the line holds an ESC [
  // escape sequence.
  auto colourLogger = NewLogger({.Writer = coloured, .NoColor = false, .Level = -1});
  LogTrace(colourLogger, "x");
  EXPECT_NE(coloured->str().find("\x1b["), std::string::npos);
  EXPECT_EQ(plain->str().find("\x1b["), std::string::npos);

  // A derived logger writes to the same place with one more field.
  auto component = WithField(logger, "component", "tovanApiClient");
  LogInfo(component, "hello");
  // The derived line lands in `plain`, the stream of `logger`, and keeps that logger's instance
  // field next to the new one.
  EXPECT_NE(plain->str().find("INF hello component=tovanApiClient instance=a\n"), std::string::npos) << plain->str();
}

// Two instances given the same writer: each makes its own logger, and both
// write whole lines under the one lock of that writer (ThreadSanitizer checks
// the stream is never written by two threads at once).
TEST(InstanceLog, LoggersSharingAWriterNeverInterleave) {
  auto shared = std::make_shared<std::ostringstream>();
  auto first = NewLogger({.Writer = shared, .NoColor = true, .Level = 0, .Fields = {{"instance", "one"}}});
  // `second` wraps the same stream in a LogWriter whose deleter does nothing, so `shared` alone
  // owns the stream.
  auto second = NewLogger({.Writer = LogWriter(shared.get(), [](std::ostream*) {}), .NoColor = true, .Level = 0,
                           .Fields = {{"instance", "two"}}});
  // 4 threads × 300 lines = 1200 lines. Threads 0 and 2 use `first`, threads 1 and 3 use `second`.
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& logger = t % 2 == 0 ? first : second;
      for (int i = 0; i < kLines; ++i) LogFields(logger, spdlog::level::info, "line", {{"n", std::to_string(i)}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(shared->str());
  static const RE2 kLine(R"(\w{3} [ 123]\d \d\d:\d\d:\d\d\.\d{3} INF line instance=(one|two) n=\d+)");
  int count = 0;
  // A line torn by another thread's write would fail its FullMatch or change the number of
  // newline-separated lines.
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(RE2::FullMatch(line, kLine)) << line;
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(InstanceLog, LevelMap) {
  struct Case {
    int level;
    spdlog::level::level_enum want;
  } cases[] = {{-2, spdlog::level::trace}, {-1, spdlog::level::trace}, {0, spdlog::level::debug},
               {1, spdlog::level::info},   {2, spdlog::level::warn},   {3, spdlog::level::err},
               {4, spdlog::level::critical}, {5, spdlog::level::critical}, {6, spdlog::level::off},
               {7, spdlog::level::off}};
  // The cases show -2 sharing trace with -1, 5 sharing critical with 4, and 7 sharing off with 6.
  for (const Case& c : cases) EXPECT_EQ(LevelFromInt(static_cast<std::int8_t>(c.level)), c.want) << c.level;

  auto log = std::make_shared<std::ostringstream>();
  InitializeOptions o = TestOptions("http://127.0.0.1:1", log);
  // LogLevel 7 maps to off, so a whole start and close leaves the stream empty.
  o.LogLevel = 7;
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  ASSERT_TRUE((*state)->Close());
  EXPECT_EQ(log->str(), "");
}

TEST(InstanceLog, HostApplicationLoggersAreLeftAlone) {
  // The default logger and its level are taken before Initialize and compared after it.
  const auto before = spdlog::default_logger();
  const auto beforeLevel = before->level();
  InitializeOptions o = TestOptions();
  o.InstanceName = "registry-check";
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  EXPECT_EQ(spdlog::default_logger(), before);
  EXPECT_EQ(spdlog::default_logger()->level(), beforeLevel);
  // No logger named morva and none named after the instance is registered in spdlog's global
  // registry.
  EXPECT_EQ(spdlog::get("morva"), nullptr);
  EXPECT_EQ(spdlog::get("registry-check"), nullptr);
  EXPECT_EQ(TimeFieldFormat(), "UNIXMS");
  EXPECT_TRUE((*state)->Close());
}

TEST(InstanceLog, ClientLinesCarryTheComponentField) {
  fake_server::ApiServer server;
  auto log = std::make_shared<std::ostringstream>();
  InitializeOptions o = TestOptions(server.BaseURL(), log);
  o.InstanceName = "c1";
  auto state = Initialize(o);
  ASSERT_TRUE(state);
  // One challenge request to the fake server makes the API client write its own lines.
  ASSERT_TRUE((*state)->apiClient().getChallenge());
  const std::string text = log->str();
  // The client's lines carry component=tovanApiClient in front of the instance field.
  EXPECT_NE(text.find("component=tovanApiClient instance=c1"), std::string::npos) << text;
  // The challenge handed out is a login secret.
  EXPECT_EQ(text.find("TOVAN-AUTH-"), std::string::npos) << text;
  EXPECT_TRUE((*state)->Close());
}

}  // namespace
}  // namespace morva::sdk
