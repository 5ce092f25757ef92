#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/file_io.hpp"
#include "helpers.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::kOtherSession;
using testing::kSession;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

mode_t CurrentMask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(FileNames, ExtensionsAndCleaning) {
  struct {
    const char* name;
    const char* base;
    const char* ext;
  } split[] = {{"report.pdf", "report", ".pdf"}, {"archive.tar.gz", "archive.tar", ".gz"}, {"README", "README", ""},
               {".profile", "", ".profile"},     {"a.b/c", "a.b/c", ""},                   {"x.", "x", "."},
               {"", "", ""},                     {"..", ".", "."}};
  for (const auto& c : split) {
    auto [base, ext] = detail::SplitExtension(c.name);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
  struct {
    const char* in;
    const char* out;
  } clean[] = {{"", "."},       {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"}, {"../a/..", ".."},
               {"a/../../b", "../b"}, {"/x/y/../z", "/x/z"}, {"./", "."}};
  for (const auto& c : clean) EXPECT_EQ(detail::CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(detail::BaseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(detail::BaseName("b.txt"), "b.txt");
  EXPECT_EQ(detail::BaseName("a/"), "a");
  EXPECT_EQ(detail::DirName("b.txt"), ".");
  EXPECT_EQ(detail::DirName("/a/b.txt"), "/a");
}

class OnDiskTest : public ::testing::Test {
 protected:
  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
  TempDir dir_;
};

TEST_F(OnDiskTest, CollisionSeriesBothWays) {
  const Bytes content = ToBytes("my notes");
  WriteFile(dir_ / "notes.txt", content);
  WriteFile(dir_ / "notes.txt.morva", ToBytes("taken"));
  const std::string enc = EncryptFileFromPath(dir_ / "notes.txt", kSession, &key_).value();
  EXPECT_EQ(enc, dir_ / "notes (1).txt.morva");
  // notes.txt is still there: the clear file gets the next name.
  const std::string dec = DecryptFileFromPath(enc, kSession, &key_).value();
  EXPECT_EQ(dec, dir_ / "notes (1).txt");
  EXPECT_EQ(ReadFile(dec), content);
  EXPECT_EQ(ReadFile(dir_ / "notes.txt.morva"), ToBytes("taken"));

  // .profile: empty base, the whole name is the extension.
  WriteFile(dir_ / ".profile", content);
  EXPECT_EQ(EncryptFileFromPath(dir_ / ".profile", kSession, &key_).value(), dir_ / ".profile.morva");
  EXPECT_EQ(EncryptFileFromPath(dir_ / ".profile", kSession, &key_).value(), dir_ / " (1).profile.morva");
}

TEST_F(OnDiskTest, AllHundredNamesTaken) {
  WriteFile(dir_ / "x", ToBytes("x"));
  WriteFile(dir_ / "x.morva", {});
  for (int n = 1; n <= 99; ++n) WriteFile(dir_ / ("x (" + std::to_string(n) + ").morva"), {});
  const auto before = Entries(dir_.path());
  auto r = EncryptFileFromPath(dir_ / "x", kSession, &key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorGetFreeFilenameNoFreeFilename));
  EXPECT_EQ(Entries(dir_.path()), before);
  // One free name in the middle of the series is found.
  std::filesystem::remove(dir_ / "x (57).morva");
  EXPECT_EQ(EncryptFileFromPath(dir_ / "x", kSession, &key_).value(), dir_ / "x (57).morva");

  // Decryption too; its temporary file does not stay behind.
  WriteFile(dir_ / "y.bin", EncryptBytes(ToBytes("y"), "x", kSession, &key_).value());
  for (int n = 1; n <= 99; ++n) WriteFile(dir_ / ("x (" + std::to_string(n) + ")"), {});
  const auto full = Entries(dir_.path());
  auto d = DecryptFileFromPath(dir_ / "y.bin", kSession, &key_);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrorGetFreeFilenameNoFreeFilename));
  EXPECT_EQ(Entries(dir_.path()), full);
}

// Threads racing for the free names of one series: each loses some exclusive
// creates to the others and must go on to the next free name.
TEST_F(OnDiskTest, ConcurrentOutputsOfOneFileTakeDistinctNames) {
  const Bytes content = ToBytes("shared notes");
  WriteFile(dir_ / "doc.txt", content);
  WriteFile(dir_ / "sealed.bin", EncryptBytes(content, "doc.txt", kSession, &key_).value());
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto out = (t % 2 == 0) ? EncryptFileFromPath(dir_ / "doc.txt", kSession, &key_)
                                : DecryptFileFromPath(dir_ / "sealed.bin", kSession, &key_);
        if (!out) {
          failures[t] = out.error().Text();
          return;
        }
        made[t].push_back(*out);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    for (const std::string& path : made[t]) {
      EXPECT_TRUE(names.insert(path).second) << path << " handed out twice";
      if (t % 2 == 1) EXPECT_EQ(ReadFile(path), content);
      else EXPECT_EQ(DecryptBytes(ReadFile(path), kSession, &key_).value().FileContent, content);
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kRounds));
  // No temporary file stays behind.
  for (const std::string& e : Entries(dir_.path())) EXPECT_FALSE(e.starts_with(".morva-decrypting-")) << e;
}

TEST_F(OnDiskTest, RelativePathGivesAbsoluteOutputAndStoredNameDecidesTheClearName) {
  WriteFile(dir_ / "report.pdf", ToBytes("pdf"));
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto enc = EncryptFileFromPath("report.pdf", kSession, &key_);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(*enc, dir_ / "report.pdf.morva");

  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::rename(*enc, dir_ / "sub/whatever.bin");
  EXPECT_EQ(DecryptFileFromPath(dir_ / "sub//./whatever.bin", kSession, &key_).value(), dir_ / "sub/report.pdf");
  EXPECT_EQ(ReadFile(dir_ / "sub/report.pdf"), ToBytes("pdf"));
}

TEST_F(OnDiskTest, PermissionsFollowTheSource) {
  const mode_t old = ::umask(022);
  WriteFile(dir_ / "p.txt", ToBytes("p"));
  ::chmod((dir_ / "p.txt").c_str(), 0640);
  auto enc = EncryptFileFromPath(dir_ / "p.txt", kSession, &key_);
  ::chmod((dir_ / "p.txt").c_str(), 0600);
  std::filesystem::remove(dir_ / "p.txt");
  ASSERT_TRUE(enc);
  struct stat st;
  ASSERT_EQ(::stat(enc->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::chmod(enc->c_str(), 0664);
  auto dec = DecryptFileFromPath(*enc, kSession, &key_);
  ::umask(old);
  ASSERT_TRUE(dec);
  ASSERT_EQ(::stat(dec->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0664 less the mask 022
}

TEST_F(OnDiskTest, FailuresLeaveNoOutput) {
  WriteFile(dir_ / "a.txt", ToBytes("secret"));
  const std::string enc = EncryptFileFromPath(dir_ / "a.txt", kSession, &key_).value();
  std::filesystem::remove(dir_ / "a.txt");
  const auto before = Entries(dir_.path());

  // Another session: refused before any output exists.
  auto r = DecryptFileFromPath(enc, kOtherSession, &key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorDecryptUnexpectedSessionId));
  EXPECT_EQ(Entries(dir_.path()), before);

  // A damaged MAC is found only at the end of the copy: the partial clear
  // file is removed.
  Bytes damaged = ReadFile(enc);
  damaged.back() ^= 1;
  WriteFile(enc, damaged);
  r = DecryptFileFromPath(enc, kSession, &key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(symmetric_key::ErrorDecryptMacMismatch));
  EXPECT_EQ(Entries(dir_.path()), before);

  // A source that cannot be read (a directory): the encrypted output goes.
  std::filesystem::create_directory(dir_ / "d");
  auto e = EncryptFileFromPath(dir_ / "d", kSession, &key_);
  ASSERT_FALSE(e);
  EXPECT_EQ(Entries(dir_.path()).size(), before.size() + 1);
  EXPECT_FALSE(EncryptFileFromPath(dir_ / "missing", kSession, &key_));
  EXPECT_TRUE(EncryptFileFromPath(dir_ / "missing", kSession, nullptr).error().Text().find("missing") !=
              std::string::npos);
}

// Writes all of `data` to a descriptor (a FIFO's writing end).
void WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// The entries of `dir` other than `except`, waiting until one of them holds
// at least `size` bytes (or 20 s have passed).
std::set<std::string> EntriesOnceWritten(const std::string& dir, const std::string& except, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::set<std::string> out;
    bool written = false;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename() == except) continue;
      out.insert(e.path().filename().string());
      std::error_code ec;
      written = written || std::filesystem::file_size(e.path(), ec) >= size;
    }
    if (written || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The plaintext of a file being decrypted is unauthenticated until the MAC at
// its end has matched: meanwhile it sits in a 0600 temporary file, never
// under a name the user trusts. A damaged MAC leaves nothing behind; an intact
// one gives the file the first name free at that moment, never replacing a
// file created meanwhile. The encrypted file comes through a FIFO so that the
// directory can be looked at in the middle of the decryption.
TEST_F(OnDiskTest, PlaintextGetsItsNameOnlyAfterTheMacMatched) {
  const Bytes content = Pattern(6 << 20);
  const Bytes encrypted = EncryptBytes(content, "secret.txt", kSession, &key_).value();
  const std::size_t held = 64 * 1024;  // sent only after the look at the directory
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged MAC" : "intact");
    const std::string fifo = dir_ / "secret.txt.morva";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::optional<Result<std::string>> result;
    std::thread decryption([&] { result = DecryptFileFromPath(fifo, kSession, &key_); });
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    WriteAll(fd, ByteView(encrypted).first(encrypted.size() - held));

    const auto during = EntriesOnceWritten(dir_.path(), "secret.txt.morva", 1 << 20);
    EXPECT_EQ(during.size(), 1u);
    const std::string temp = during.empty() ? "" : *during.begin();
    EXPECT_TRUE(temp.starts_with(".morva-")) << temp;
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / temp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (!damaged) WriteFile(dir_ / "secret.txt", ToBytes("mine"));  // the name is taken meanwhile

    Bytes rest(encrypted.end() - static_cast<std::ptrdiff_t>(held), encrypted.end());
    if (damaged) rest.back() ^= 1;
    WriteAll(fd, rest);
    ::close(fd);
    decryption.join();
    ASSERT_TRUE(result.has_value());
    std::filesystem::remove(fifo);
    if (damaged) {
      ASSERT_FALSE(*result);
      EXPECT_TRUE(result->error().Is(symmetric_key::ErrorDecryptMacMismatch)) << result->error().Text();
      EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{});
    } else {
      ASSERT_TRUE(*result) << result->error().Text();
      EXPECT_EQ(**result, dir_ / "secret (1).txt");
      EXPECT_EQ(ReadFile(**result), content);
      EXPECT_EQ(ReadFile(dir_ / "secret.txt"), ToBytes("mine"));
      EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"secret.txt", "secret (1).txt"}));
      EXPECT_EQ(::stat((**result).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u & ~CurrentMask());
    }
  }
}

TEST_F(OnDiskTest, StoredNamesNeverLeaveTheDirectory) {
  std::filesystem::create_directory(dir_ / "in");
  const std::string inner = dir_ / "in";
  for (const char* stored : {"..", "../x", "", "a/b.txt", "/etc/passwd", "."}) {
    WriteFile(inner + "/file.morva", EncryptBytes(ToBytes("data"), stored, kSession, &key_).value());
    auto out = DecryptFileFromPath(inner + "/file.morva", kSession, &key_);
    ASSERT_TRUE(out) << stored << ": " << out.error().Text();
    EXPECT_EQ(detail::DirName(*out), inner) << stored << " -> " << *out;
    EXPECT_EQ(ReadFile(*out), ToBytes("data")) << stored;
    std::filesystem::remove(*out);
    std::filesystem::remove(inner + "/file.morva");
  }
  EXPECT_EQ(Entries(dir_.path()), std::set<std::string>{"in"});
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
