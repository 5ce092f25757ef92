// Call traces of errors in a process whose threads come and go: RSS after
// N short-lived threads (default 1,000), each making one failing C call whose
// error record carries a rendered Stack, and the cost of the first such error
// on a new thread against a later one on the same thread.
//
// The limit for memory is the same number of failing calls made by one
// thread: what the traces keep must not grow with the number of threads that
// ever saw an error. The limit for time is the later error on the same
// thread: the target for the first one is within 2x of it.
//
// The failing call is MorvaUtils_ParseSessionIdFromMessage on a text that is
// not JSON; its error goes through the whole frame (wrapped, converted, its
// Stack rendered into the C record). Threads run eight at a time; each makes
// one successful call (its first allocations) before its first error.
//
//   ninja -C build bench_traces && ./build/bench/bench_traces [threads] [at a time, default 8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morva.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_traces: %s\n", what.c_str());
  std::exit(1);
}

double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// One failing call; its Stack must hold frames. Returns its wall time in ms.
double FailingCall() {
  const auto start = Clock::now();
  char* id = nullptr;
  MorvaError* err = nullptr;
  if (MorvaUtils_ParseSessionIdFromMessage("not a message", &id, &err) == 0) Die("the call did not fail");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (err == nullptr || err->Stack == nullptr || std::string(err->Stack).find('\n') == std::string::npos)
    Die("the error has no call trace");
  MorvaError_Free(err);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int kConcurrent = argc > 2 ? std::atoi(argv[2]) : 8;
  if (threads <= 0 || kConcurrent <= 0) Die("usage: bench_traces [threads] [at a time]");

  const double rssStart = RssMiB();
  const double firstInProcess = FailingCall();
  const double rssWarm = RssMiB();

  // The limit: one thread (this one, which has seen an error already) making
  // as many failing calls.
  std::vector<double> oneThread;
  for (int i = 0; i < threads; ++i) oneThread.push_back(FailingCall());
  const double rssOneThread = RssMiB();

  std::vector<double> first(static_cast<std::size_t>(threads));
  std::vector<double> later(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  for (int base = 0; base < threads; base += kConcurrent) {
    std::vector<std::thread> batch;
    for (int t = base; t < std::min(threads, base + kConcurrent); ++t) {
      batch.emplace_back([&, t] {
        // A thread has done some work before its first error: what any first
        // call of a thread costs (its malloc arena) is not the error's.
        std::free(MorvaSdk_Version());
        first[static_cast<std::size_t>(t)] = FailingCall();
        later[static_cast<std::size_t>(t)] = FailingCall();
      });
    }
    for (auto& th : batch) th.join();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double rssThreads = RssMiB();

  std::printf("call traces: %d short-lived threads (%d at a time), one failing C call each with its Stack\n", threads,
              kConcurrent);
  std::printf("  RSS at start %.1f MiB; after the process's first error %.1f MiB (first error %.2f ms)\n", rssStart,
              rssWarm, firstInProcess);
  std::printf("  RSS growth, %d calls on one thread (limit): %.1f MiB\n", threads, rssOneThread - rssWarm);
  std::printf("  RSS growth, %d threads:                  %.1f MiB  (%.3f MiB per thread; total RSS %.1f MiB)\n",
              threads, rssThreads - rssOneThread, (rssThreads - rssOneThread) / threads, rssThreads);
  const double f = Median(first);
  const double l = Median(later);
  std::printf("  error cost on a new thread, median: first %.3f ms, later %.3f ms, ratio %.2f (target <= 2)\n", f, l,
              l > 0 ? f / l : 0);
  std::printf("  worst first error on a new thread %.3f ms; one thread's calls median %.3f ms; %.2f s in all\n",
              *std::max_element(first.begin(), first.end()), Median(oneThread), wall);
  return 0;
}
