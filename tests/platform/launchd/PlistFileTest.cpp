/*
 * Checks that a launchd plist is read from disk only when it is a regular file of bounded size
 * with a usable label. The test fills a temporary folder with one good file and many bad ones,
 * then passes the paths to two readers. The label reader answers an empty optional for whatever it
 * cannot use, while the importer throws an error that says what went wrong.
 */
#include "MarnowPlatform/launchd/PlistFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const std::string kFixtures = MARNOW_SOURCE_DIR "/tests/fixtures/launchd-plists/";

TEST(PlistFile, ReadPlistLabel) {
    test::TempDir dir("marnow-plistfile");
    LocalStateFileSystem files;
    const auto put = [&](const std::string& name, const std::string& bytes) {
        test::writeFile(dir.file(name), bytes);
        return dir.file(name);
    };
    const std::string good = put("good.plist",
                                 "<plist version=\"1.0\"><dict><key>Label</key><string>com.a</string>"
                                 "</dict></plist>");
    const std::optional<LabelledPlist> read = readPlistLabel(files, good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->label, "com.a");
    EXPECT_EQ(read->bytes, test::readFile(good));
    const std::string binary = kFixtures + "binary/log2timeline__plaso__launchd.minimal.plist";
    EXPECT_EQ(readPlistLabel(files, binary)->label, "foo");

    // Dropped into a watched folder: neither waited on nor read.
    ASSERT_EQ(::mkfifo(dir.file("fifo.plist").c_str(), 0600), 0);
    // The link leads to a device that never reaches end of file, so a reader that followed it and
    // read to the end would not return.
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.plist").c_str()), 0);
    const std::string sparse = dir.file("big.plist");
    test::writeFile(sparse, test::readFile(good));
    // Growing the file with truncate keeps the good plist at its start and adds zeros up to
    // 1048577 bytes, one more than 1 MiB (1048576).
    ASSERT_EQ(::truncate(sparse.c_str(), 1048577), 0);
    for (const std::string& path :
         {dir.file("missing.plist"), sparse, put("empty.plist", ""), put("text.plist", "hello"),
          put("array.plist", "<plist version=\"1.0\"><array/></plist>"),
          put("nolabel.plist", "<plist version=\"1.0\"><dict/></plist>"),
          put("emptylabel.plist",
              "<plist version=\"1.0\"><dict><key>Label</key><string></string></dict></plist>"),
          put("intlabel.plist",
              "<plist version=\"1.0\"><dict><key>Label</key><integer>1</integer></dict></plist>"),
          dir.path(), dir.file("fifo.plist"), dir.file("zero.plist")}) {
        EXPECT_FALSE(readPlistLabel(files, path)) << path;
    }

    EXPECT_EQ(importPlistFile(good, {}, "/Users/o", std::nullopt, anythingExistsAt).label(), "com.a");
    EXPECT_THROW(importPlistFile(dir.file("missing.plist"), {}, "/Users/o", std::nullopt, anythingExistsAt),
                 StateFileSystemError);
    try {
        importPlistFile(sparse, {}, "/Users/o", std::nullopt, anythingExistsAt);
        ADD_FAILURE() << "no error";
    } catch (const PlistImportError& error) {
        // The error carries the size found, so the limit and the reported number are both pinned.
        EXPECT_EQ(error, PlistImportError::tooLarge(1048577));
    }
}

}  // namespace
}  // namespace marnow
