// The launcher of the tests' and benchmarks' child processes
// (support/child_process.h): a child never outlives its starter, never holds
// another child's pipes, never blocks its reader or its stopper for longer
// than the time given, and its output comes line by line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace morva {
namespace {

using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Whether `pid` names a process that has not ended (a zombie has).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ChildProcess, EndsWithTheProcessThatStartedIt) {
  // The starter is a forked copy that starts a long sleep and exits without
  // stopping it, as a test that crashes would.
  ChildProcess starter([] {
    const char* argv[] = {"sleep", "600", nullptr};
    TestChild sleeper;
    if (test_child_spawn(&sleeper, argv, 0) != 0) return 1;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(sleeper.pid));
    return write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) == n ? 0 : 1;
  });
  ASSERT_TRUE(starter.Started());
  const auto line = starter.ReadLine();
  ASSERT_TRUE(line);
  const pid_t sleeper = static_cast<pid_t>(std::stol(*line));
  EXPECT_EQ(starter.Stop(), 0);
  const auto t0 = Clock::now();
  while (Alive(sleeper) && SecondsSince(t0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(sleeper)) << "the child outlived the process that started it";
  if (Alive(sleeper)) kill(sleeper, SIGKILL);
}

TEST(ChildProcess, ChildrenDoNotHoldEachOthersInput) {
  // Each ends at the end of its input, which only this process may hold.
  ChildProcess first({"cat"});
  ChildProcess second({"cat"});
  ASSERT_TRUE(first.Started() && second.Started());
  EXPECT_EQ(first.Stop(0, 5'000), 0);
  EXPECT_EQ(second.Stop(0, 5'000), 0);
}

TEST(ChildProcess, AForkedBodySeesItsInputEnd) {
  ChildProcess child([] {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 7;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Stop(0, 5'000), 7);
}

TEST(ChildProcess, StopReapsWithinItsTime) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    int timeoutMs;
    int want;
    bool ready = false;  // it prints "ready" once it is set up
  };
  const Case cases[] = {
      {"exit status", {"sh", "-c", "exit 3"}, 0, 5'000, 3},
      {"ends at the end of its input", {"cat"}, 0, 5'000, 0},
      {"ended by the signal", {"sleep", "600"}, SIGTERM, 5'000, -1},
      {"ignores the signal: killed", {"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"}, SIGTERM, 300, -1, true},
      {"writes more than a pipe holds", {"sh", "-c", "head -c 1000000 /dev/zero; exit 5"}, 0, 5'000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child(c.args);
    ASSERT_TRUE(child.Started());
    if (c.ready) {
      ASSERT_EQ(child.ReadLine(), "ready");
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(child.Stop(c.signal, c.timeoutMs), c.want);
    EXPECT_LT(SecondsSince(t0), 4.0);
    EXPECT_EQ(child.Stop(), -1);  // nothing runs any more
  }
}

TEST(ChildProcess, ReadingIsBoundedByTimeAndByTheChildsEnd) {
  ChildProcess silent({"sleep", "600"});
  ASSERT_TRUE(silent.Started());
  auto t0 = Clock::now();
  EXPECT_FALSE(silent.ReadLine(200));
  EXPECT_LT(SecondsSince(t0), 4.0);

  ChildProcess early({"sh", "-c", "exit 4"});
  ASSERT_TRUE(early.Started());
  t0 = Clock::now();
  EXPECT_FALSE(early.ReadLine());  // its end, not the time limit
  EXPECT_LT(SecondsSince(t0), 4.0);
  EXPECT_EQ(early.Stop(), 4);
}

TEST(ChildProcess, OutputComesLineByLine) {
  const std::string longLine(100'000, 'a');
  const std::string text = "first\r\n" + longLine + "\n\nlast";
  ChildProcess child([&text] {
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.ReadLine(), "first");
  EXPECT_EQ(child.ReadLine(), longLine);
  EXPECT_EQ(child.ReadLine(), "");
  EXPECT_EQ(child.ReadLine(), "last");  // no line end before the output's end
  EXPECT_FALSE(child.ReadLine());
  EXPECT_EQ(child.Stop(), 0);

  ChildProcess again([&text] {
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  EXPECT_EQ(again.ReadAll(), (std::vector<std::string>{"first", longLine, "", "last"}));
}

TEST(ChildProcess, AProgramThatCannotRunLeavesNothing) {
  for (const char* program : {"/nonexistent/morva-program", "morva-no-such-program"}) {
    SCOPED_TRACE(program);
    ChildProcess child({program});
    EXPECT_FALSE(child.Started());
    EXPECT_EQ(child.Error(), ENOENT);
    EXPECT_FALSE(child.ReadLine(0));
    EXPECT_EQ(child.Stop(), -1);
  }
}

}  // namespace
}  // namespace morva
