// The bound on an answer's decoded body, and what an answer costs in memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::api_helper {
namespace {

using fake_server::RawServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `size` zero bytes, gzip-compressed (about a thousandth of their size).
std::string GzipOfZeros(std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(std::min(size, kMiB), '\0');
  std::string out;
  char buf[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string Answer(const std::string& body, bool gzip, bool withLength = true) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// A kB figure of /proc/self/status.
std::optional<std::size_t> StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size())) * 1024;
  }
  return std::nullopt;
}

// Resets the process's peak resident size to its current size; false when
// the kernel does not offer it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// How far the resident size rose above its level at the start during `run`.
template <class Run>
std::optional<std::size_t> PeakGrowth(Run&& run) {
  // Freed memory kept by malloc would hide what the run takes.
  malloc_trim(0);
  if (!ResetPeak()) return std::nullopt;
  const auto start = StatusKiB("VmRSS:");
  run();
  const auto peak = StatusKiB("VmHWM:");
  if (!start || !peak) return std::nullopt;
  return *peak > *start ? *peak - *start : 0;
}

// The bound holds at its exact value, decoded or not, announced or not.
TEST(AnswerLimit, BoundIsOnTheDecodedBody) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  } cases[] = {
      {"plain, at the bound", Answer(std::string(kLimit, 'a'), false), true},
      {"plain, one byte over", Answer(std::string(kLimit + 1, 'a'), false), false},
      {"plain until close, at the bound", Answer(std::string(kLimit, 'a'), false, false), true},
      {"plain until close, one byte over", Answer(std::string(kLimit + 1, 'a'), false, false), false},
      {"gzip, decoded to the bound", Answer(GzipOfZeros(kLimit), true), true},
      {"gzip, decoded to one byte over", Answer(GzipOfZeros(kLimit + 1), true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.raw);
    ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL(), .MaxAnswerBytes = kLimit});
    auto r = client.MakeRequest("GET", "/big/", std::nullopt, 200);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->size(), kLimit);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const utils::APIError* api = r.error().AsAPI();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, kResponseReaderError);
    EXPECT_EQ(api->Status, 0);
    EXPECT_EQ(api->Url, server.BaseURL() + "/big/");
    EXPECT_EQ(api->Details, "the answer's body is larger than the limit of 1000 bytes");
  }
}

// A gzip bomb and huge plain answers stop at the bound: memory stays within a
// small multiple of the bound (a body of unknown size grows by doubling, and
// malloc may keep the buffers it outgrew), whatever the answer would have
// grown to. A plain answer announcing more than the bound is refused before
// its body is read, and one within the bound is held once (its
// Content-Length sizes it), not in a buffer grown beside the one it outgrew.
TEST(AnswerLimit, PeakMemoryStaysBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps and shadows freed memory: peak sizes say nothing here";
#endif
  constexpr std::size_t kLimit = 16 * kMiB;
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::size_t maxGrowth;
  } cases[] = {
      {"plain 12 MiB with its length", Answer(std::string(12 * kMiB, 'a'), false), true, 12 * kMiB * 5 / 4},
      {"gzip bomb: 256 KiB inflating to 256 MiB", Answer(GzipOfZeros(256 * kMiB), true), false, 4 * kLimit},
      {"plain 64 MiB with its length", Answer(std::string(64 * kMiB, 'a'), false), false, 2 * kMiB},
      {"plain 64 MiB until close", Answer(std::string(64 * kMiB, 'a'), false, false), false, 4 * kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.raw);
    ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL(), .MaxAnswerBytes = kLimit});
    bool ok = false;
    const auto growth = PeakGrowth([&] {
      auto r = client.MakeRequest("GET", "/big/", std::nullopt, 200);
      ok = r.has_value();
      if (!ok) {
        const utils::APIError* api = r.error().AsAPI();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->Code, kResponseReaderError) << r.error().Text();
      }
    });
    EXPECT_EQ(ok, c.ok);
    if (!growth) GTEST_SKIP() << "the peak resident size cannot be reset here";
    EXPECT_LE(*growth, c.maxGrowth) << "peak grew by " << *growth / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace morva::api_helper
