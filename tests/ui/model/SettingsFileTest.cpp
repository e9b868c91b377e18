#include "MarnowUI/model/SettingsFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::ui {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
  protected:
    SettingsFileTest() { ::mkdir(support.c_str(), 0700); }

    // The names in the support folder other than settings.json (temporary
    // files left behind).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(support)) {
            if (entry.path().filename() != "settings.json") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    marnow::test::TempDir dir{"ui-settings-file"};
    std::string support = dir.file("support");
    std::string path = support + "/settings.json";
};

// A hand edit saved while the window's bytes are being written must win:
// the file is compared after the new bytes are on disk, right before they
// are renamed over it.
TEST_F(SettingsFileTest, AHandEditMadeWhileTheBytesAreWrittenIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::function<void(const std::string&)> edit;
        std::optional<std::string> after;  // what the file then holds; none: no file
    };
    const std::vector<Case> cases{
        {"rewritten", std::string(R"({"niceFloor": 5})"),
         [](const std::string& file) { marnow::test::writeFile(file, R"({"niceFloor": 10})", 0600); },
         std::string(R"({"niceFloor": 10})")},
        {"removed", std::string(R"({"niceFloor": 5})"),
         [](const std::string& file) { ::unlink(file.c_str()); }, std::nullopt},
        {"made where there was none", std::nullopt,
         [](const std::string& file) { marnow::test::writeFile(file, R"({"niceFloor": 15})", 0600); },
         std::string(R"({"niceFloor": 15})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.before) {
            marnow::test::writeFile(path, *c.before, 0600);
        }
        int checks = 0;
        const SettingsFile file(support, [&] {
            ++checks;
            // The new bytes are already written: only the temporary file
            // holds them.
            EXPECT_EQ(leftovers().size(), 1U);
            c.edit(path);
        });
        const SettingsFileRead read = file.read();
        const SettingsFile::Written written = file.write(R"({"niceFloor": 19})", read);
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(written.result, SettingsFile::WriteResult::changed);
        EXPECT_EQ(written.now, std::nullopt);
        if (c.after) {
            EXPECT_EQ(marnow::test::readFile(path), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_TRUE(leftovers().empty()) << "the temporary file is gone";
    }
}

TEST_F(SettingsFileTest, AWriteOverTheFileAsReadReplacesItPrivately) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "over a file" : "a new file");
        ::unlink(path.c_str());
        if (existed) {
            marnow::test::writeFile(path, R"({"niceFloor": 5})", 0644);
        }
        const SettingsFile file(support);
        const SettingsFile::Written written = file.write(R"({"niceFloor": 19})", file.read());
        EXPECT_EQ(written.result, SettingsFile::WriteResult::written);
        EXPECT_EQ(marnow::test::readFile(path), R"({"niceFloor": 19})");
        ASSERT_TRUE(written.now);
        EXPECT_TRUE(written.now->sameAs(file.read()));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U);
        EXPECT_TRUE(leftovers().empty());
    }
}

// The window shows a left-out value's default; Save writes that default
// over it, and nothing else the owner did not change.
TEST_F(SettingsFileTest, ALeftOutValueIsWrittenAsShown) {
    const std::string bytes =
        R"({"maxConcurrentRuns": 5000, "maxLoadDeferral": "soon", "niceFloor": 5, "unknown": 1})";
    marnow::test::writeFile(path, bytes, 0600);
    const SettingsFile file(support);
    const SettingsFileRead read = file.read();
    const SettingsFileLoad loaded = SettingsFile::load(read);
    EXPECT_EQ(loaded.leftOutKeys, (std::vector<std::string>{"maxLoadDeferral", "maxConcurrentRuns"}));
    EXPECT_EQ(loaded.valueProblems,
              (std::vector<std::string>{
                  "maxLoadDeferral: must be a number",
                  "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 5000)"}));
    RunnerSettings shown;
    shown.niceFloor = 5;
    EXPECT_EQ(loaded.settings, shown);

    const std::string merged =
        SettingsFile::merged(read, loaded.settings, loaded.settings, loaded.leftOutKeys);
    const JSONValue written = json::parse(merged).value();
    EXPECT_EQ(written.find("maxConcurrentRuns"), nullptr) << "no limit, as shown";
    EXPECT_NE(written.find("maxLoadDeferral"), nullptr);
    EXPECT_EQ(*written.find("unknown"), JSONValue(std::int64_t{1}));
    EXPECT_EQ(written.asObject().size(), 3U) << merged;
    EXPECT_EQ(RunnerSettings::decode(merged), shown);
    const SettingsFileRead again{SettingsFileRead::State::present, merged, {}, {}};
    EXPECT_TRUE(SettingsFile::load(again).valueProblems.empty());
}

}  // namespace
}  // namespace marnow::ui
