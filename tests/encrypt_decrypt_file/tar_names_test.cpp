// Stored names as other clients write them: a regular entry whose name ends
// in "/", names that need a pax header, non-ASCII names in any locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "encrypt_decrypt_file/tar.hpp"
#include "helpers.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::DecryptStreamed;
using testing::kSession;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::UstarHeader;
using testing::Append;
using testing::PaxRecord;
using testing::WriteFile;

// A one-entry archive: a regular file ("0") named `name`, through a pax
// header when `pax` is set.
Bytes ForeignArchive(const std::string& name, ByteView content, bool pax) {
  Bytes out;
  if (pax) {
    const std::string records = PaxRecord("path", name);
    Append(out, UstarHeader("PaxHeader/entry", 'x', records.size()));
    Append(out, AsBytes(records));
    Append(out, UstarHeader("entry", '0', content.size()));
  } else {
    Append(out, UstarHeader(name, '0', content.size()));
  }
  Append(out, content);
  out.resize(out.size() + 1024, 0);
  return out;
}

class TarNamesTest : public ::testing::Test {
 protected:
  Bytes Seal(ByteView archive) { return testing::SealArchive(key_, archive); }
  Bytes ArchiveOf(ByteView encrypted) { return key_.Decrypt(encrypted.subspan(59)).value(); }

  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
};

// Another client stored a regular file under a name ending in "/": libarchive
// reads such an entry as a directory and hands out no content. The declared
// size is read all the same, in all three ways, and the name comes back
// without its "/".
TEST_F(TarNamesTest, RegularEntryNamedLikeADirectoryIsReadWhole) {
  const Bytes content = Pattern(300 * 1024 + 7);
  struct Case {
    std::string stored;
    bool pax;
    std::string read;
  } cases[] = {
      {"d/", false, "d"},
      {"dir/sub/", false, "sub"},
      {std::string(150, 'p') + "/", true, std::string(150, 'p')},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const Bytes encrypted = Seal(ForeignArchive(c.stored, content, c.pax));
    auto bytes = DecryptBytes(encrypted, kSession, &key_);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(bytes->Filename, c.read);
    EXPECT_EQ(bytes->FileContent, content);
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
      auto streamed = DecryptStreamed(encrypted, kSession, key_, chunk);
      ASSERT_TRUE(streamed) << streamed.error().Text();
      EXPECT_EQ(streamed->Filename, c.read);
      EXPECT_EQ(streamed->FileContent, content);
    }
    WriteFile(dir / "in.morva", encrypted);
    auto path = DecryptFileFromPath(dir / "in.morva", kSession, &key_);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, dir / c.read);
    EXPECT_EQ(ReadFile(*path), content);
    std::remove(path->c_str());

    // Cut short, such an entry fails like any other.
    Bytes cut = ForeignArchive(c.stored, content, c.pax);
    cut.resize(cut.size() - 1024 - 4096);
    EXPECT_FALSE(DecryptBytes(Seal(cut), kSession, &key_));
    EXPECT_FALSE(DecryptStreamed(Seal(cut), kSession, key_));
  }
}

// Our writer stores the name exactly as given, a trailing "/" included, in a
// regular-file entry.
TEST_F(TarNamesTest, WriterStoresTheNameAsGiven) {
  for (const char* name : {"d/", "a/b/", "/"}) {
    const Bytes archive = ArchiveOf(EncryptBytes(ToBytes("x"), name, kSession, &key_).value());
    ASSERT_EQ(archive.size(), 2048u) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.data())), name);
    EXPECT_EQ(archive[156], '0') << name;
    auto clear = DecryptBytes(EncryptBytes(ToBytes("x"), name, kSession, &key_).value(), kSession, &key_);
    ASSERT_TRUE(clear) << name;
    EXPECT_EQ(clear->FileContent, ToBytes("x"));
  }
}

// Names are UTF-8 whatever the process's locale: a name whose UTF-8 bytes fit
// the ustar header is plain ustar (no pax header), a longer one gets a pax
// "path" record in UTF-8 and no "hdrcharset=BINARY".
TEST_F(TarNamesTest, NonAsciiNamesAreUtf8InAnyLocale) {
  const std::string shortName = "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";
  std::string longName;
  for (int i = 0; i < 20; ++i) longName += "\xe6\x97\xa5\xe6\x9c\xac";  // 120 bytes
  longName += ".txt";
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;

    Bytes encrypted = EncryptBytes(ByteView{}, shortName, kSession, &key_).value();
    EXPECT_EQ(encrypted.size(), 1659u);
    Bytes archive = ArchiveOf(encrypted);
    ASSERT_EQ(archive.size(), 1536u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.data())), shortName);
    EXPECT_EQ(DecryptBytes(encrypted, kSession, &key_).value().Filename, shortName);
    EXPECT_EQ(DecryptStreamed(encrypted, kSession, key_).value().Filename, shortName);

    encrypted = EncryptBytes(ToBytes("x"), longName, kSession, &key_).value();
    archive = ArchiveOf(encrypted);
    EXPECT_EQ(archive[156], 'x');
    const std::string text(archive.begin(), archive.end());
    EXPECT_NE(text.find(PaxRecord("path", longName)), std::string::npos);
    EXPECT_EQ(text.find("hdrcharset"), std::string::npos);
    EXPECT_EQ(DecryptBytes(encrypted, kSession, &key_).value().Filename, longName);
    EXPECT_EQ(DecryptStreamed(encrypted, kSession, key_).value().Filename, longName);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
