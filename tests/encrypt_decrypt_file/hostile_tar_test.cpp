// Archives crafted by a holder of the session key: every entry type tar knows,
// sparse entries declaring huge sizes, long names, cut-off content. Whatever
// the archive, decrypting in memory, as a stream and to disk agree, only the
// one regular-file entry our writer makes is accepted, and nothing handed out
// is longer than the content the archive holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "helpers.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::Append;
using testing::Checksum;
using testing::PaxRecord;
using testing::Pattern;
using testing::UstarHeader;

constexpr std::size_t kHuge = std::size_t{16} << 20;  // 16 MiB of holes from one 512-byte block

void PutOctal(Bytes& h, std::size_t at, std::size_t width, std::uint64_t value) {
  char field[32];
  std::snprintf(field, sizeof field, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  std::copy(field, field + width - 1, h.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes End(Bytes archive) {
  archive.resize(archive.size() + 1024, 0);
  return archive;
}

// One entry of type `type` holding `content`, declaring its size.
Bytes Typed(char type, ByteView content, const std::string& link = "") {
  Bytes h = UstarHeader("entry", type, content.size());
  std::copy(link.begin(), link.end(), h.begin() + 157);
  Checksum(h);
  Bytes out;
  Append(out, h);
  Append(out, content);
  return End(out);
}

// An old-GNU sparse entry: one 512-byte block at offset 0 of a file whose
// real size is `realSize`; the rest is holes.
Bytes OldGnuSparse(std::uint64_t realSize) {
  Bytes h = UstarHeader("sparse", 'S', 512);
  const std::string magic("ustar  \0", 8);
  std::copy(magic.begin(), magic.end(), h.begin() + 257);
  PutOctal(h, 386, 12, 0);    // first map entry: offset
  PutOctal(h, 398, 12, 512);  //                  bytes
  PutOctal(h, 483, 12, realSize);
  Checksum(h);
  Bytes out;
  Append(out, h);
  Append(out, Pattern(512));
  return End(out);
}

// A regular entry made sparse by pax records (GNU sparse 0.1).
Bytes PaxSparse(std::uint64_t realSize) {
  const std::string records = PaxRecord("GNU.sparse.size", std::to_string(realSize)) +
                              PaxRecord("GNU.sparse.numblocks", "1") + PaxRecord("GNU.sparse.map", "0,512");
  Bytes out;
  Append(out, UstarHeader("PaxHeader/sparse", 'x', records.size()));
  Append(out, AsBytes(records));
  Append(out, UstarHeader("sparse", '0', 512));
  Append(out, Pattern(512));
  return End(out);
}

// A regular entry whose size comes from a pax record.
Bytes PaxSized(std::uint64_t size, ByteView content) {
  const std::string records = PaxRecord("size", std::to_string(size));
  Bytes out;
  Append(out, UstarHeader("PaxHeader/entry", 'x', records.size()));
  Append(out, AsBytes(records));
  Append(out, UstarHeader("entry", '0', 0));
  Append(out, content);
  return End(out);
}

// A regular entry named by a GNU long-name entry before it.
Bytes GnuLongName(const std::string& name, ByteView content) {
  Bytes longName = UstarHeader("././@LongLink", 'L', name.size() + 1);
  const std::string magic("ustar  \0", 8);
  std::copy(magic.begin(), magic.end(), longName.begin() + 257);
  Checksum(longName);
  Bytes out;
  Append(out, longName);
  Bytes text(name.begin(), name.end());
  text.push_back(0);
  Append(out, text);
  Append(out, UstarHeader("entry", '0', content.size()));
  Append(out, content);
  return End(out);
}

// The same entry as a pre-POSIX (V7) writer makes it: no ustar magic, and
// its type flag as given (NUL is how such writers mark a regular file).
Bytes V7(char type, ByteView content, const std::string& name = "entry") {
  Bytes h = UstarHeader(name, type, content.size());
  std::fill(h.begin() + 257, h.begin() + 265, std::uint8_t{0});
  Checksum(h);
  Bytes out;
  Append(out, h);
  Append(out, content);
  return End(out);
}

// A pax-sparse entry whose own type flag is NUL.
Bytes PaxSparseNul(std::uint64_t realSize) {
  Bytes archive = PaxSparse(realSize);
  const std::size_t entryHeader = 512 * 2;  // after the pax header and its records
  archive[entryHeader + 156] = 0;
  Bytes h(archive.begin() + entryHeader, archive.begin() + entryHeader + 512);
  Checksum(h);
  std::copy(h.begin(), h.end(), archive.begin() + entryHeader);
  return archive;
}

Bytes Cut(Bytes archive, std::size_t keep) {
  archive.resize(keep);
  return archive;
}

struct Outcome {
  bool ok = false;
  std::string name;
  Bytes content;
  std::string error;
};

class HostileTarTest : public ::testing::Test {
 protected:
  Outcome InMemory(ByteView encrypted) {
    auto r = DecryptBytes(encrypted, testing::kSession, &key_);
    if (!r) return {false, "", {}, r.error().Text()};
    return {true, r->Filename, r->FileContent, ""};
  }
  Outcome Streamed(ByteView encrypted) {
    auto r = testing::DecryptStreamed(encrypted, testing::kSession, key_, 64 * 1024);
    if (!r) return {false, "", {}, r.error().Text()};
    return {true, r->Filename, r->FileContent, ""};
  }
  // Also checks that a failure leaves nothing behind in the folder.
  Outcome OnDisk(ByteView encrypted) {
    const std::string in = dir_ / "in.morva";
    testing::WriteFile(in, encrypted);
    auto r = DecryptFileFromPath(in, testing::kSession, &key_);
    Outcome out;
    if (r) {
      out = {true, std::filesystem::path(*r).filename().string(), testing::ReadFile(*r), ""};
      std::filesystem::remove(*r);
    } else {
      out.error = r.error().Text();
    }
    std::filesystem::remove(in);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "left behind in the folder";
    return out;
  }

  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
  testing::TempDir dir_;
};

TEST_F(HostileTarTest, MemoryStreamAndDiskAgreeAndOnlyARegularFileIsRead) {
  const Bytes content = Pattern(3000, 7);
  const std::string longName(200, 'n');  // past ustar's 100, within a file name
  struct Case {
    std::string name;
    Bytes archive;
    std::optional<std::string> readAs;  // the name when accepted
  };
  const std::vector<Case> cases = {
      {"regular file", Typed('0', content), "entry"},
      {"regular file with the old NUL flag", Typed('\0', content), "entry"},
      {"pre-POSIX regular file with the NUL flag", V7('\0', content), "entry"},
      {"pre-POSIX regular file with the \"0\" flag", V7('0', content), "entry"},
      {"pre-POSIX hard link", V7('1', content), std::nullopt},
      {"pre-POSIX symbolic link", V7('2', content), std::nullopt},
      {"pax sparse with the NUL flag", PaxSparseNul(kHuge), std::nullopt},
      {"old GNU sparse with a huge real size", OldGnuSparse(kHuge), std::nullopt},
      {"old GNU sparse with a small real size", OldGnuSparse(1024), std::nullopt},
      {"pax sparse with a huge real size", PaxSparse(kHuge), std::nullopt},
      {"hard link", Typed('1', content, "target"), std::nullopt},
      {"hard link without content", Typed('1', {}, "target"), std::nullopt},
      {"symbolic link", Typed('2', content, "/etc/passwd"), std::nullopt},
      {"character device", Typed('3', content), std::nullopt},
      {"block device", Typed('4', content), std::nullopt},
      {"directory", Typed('5', content), std::nullopt},
      {"fifo", Typed('6', content), std::nullopt},
      {"contiguous file", Typed('7', content), std::nullopt},
      {"unknown type", Typed('Z', content), std::nullopt},
      {"GNU long name", GnuLongName(longName, content), longName},
      {"pax size beyond the archive", PaxSized(std::uint64_t{1} << 40, content), std::nullopt},
      {"content cut off", Cut(Typed('0', content), 512 + 2048), std::nullopt},
      {"header cut off", Cut(Typed('0', content), 300), std::nullopt},
      {"pax header only", Cut(PaxSized(10, content), 1024), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encrypted = testing::SealArchive(key_, c.archive);
    const Outcome memory = InMemory(encrypted);
    const Outcome stream = Streamed(encrypted);
    const Outcome disk = OnDisk(encrypted);
    EXPECT_EQ(memory.ok, c.readAs.has_value()) << memory.error;
    for (const Outcome* o : {&stream, &disk}) {
      EXPECT_EQ(o->ok, memory.ok) << o->error;
      EXPECT_EQ(o->name, memory.name);
      EXPECT_EQ(o->content, memory.content);
      EXPECT_LE(o->content.size(), c.archive.size());
    }
    if (memory.ok) {
      EXPECT_EQ(memory.name, *c.readAs);
      EXPECT_EQ(memory.content, content);
    }
  }
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
