// The update check over a file:// feed and an archive signed with a key made
// here; the bundle's Info.plist as the app would read it.
#include "MarnowUI/sessions/AppUpdater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/crypto/Base64.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SigningKey.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

std::string infoPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.tandry.quillon</string>"
           "<key>CFBundleShortVersionString</key><string>1.2.0</string>" +
           entries + "</dict></plist>\n";
}

class AppUpdaterTest : public ::testing::Test {
  protected:
    std::string bundle(const std::string& entries) {
        const std::string path = dir_.file("Marnow" + std::to_string(++bundles_) + ".app");
        ::mkdir(path.c_str(), 0755);
        ::mkdir((path + "/Contents").c_str(), 0755);
        marnow::test::writeFile(path + "/Contents/Info.plist", infoPlist(entries), 0644);
        return path;
    }
    // A feed offering `version` with an archive signed by the key.
    std::string feed(const std::string& version, const std::string& archive, const std::string& signed_) {
        const std::string archivePath = dir_.file("Marnow-" + version + ".tar.gz");
        marnow::test::writeFile(archivePath, archive);
        const std::string feedPath = dir_.file("feed-" + version + ".json");
        marnow::test::writeFile(
            feedPath,
            R"({"schema":1,"items":[{"version":"1.1.9","url":"file:///nowhere","size":1,"ed25519":"AA=="},)"
            R"({"version":")" +
                version + R"(","url":"file://)" + archivePath + R"(","size":)" +
                std::to_string(archive.size()) + R"(,"ed25519":")" + base64::encode(signer_.sign(signed_)) +
                R"("}]})");
        return "file://" + feedPath;
    }
    UpdateSettings settings(const std::string& feedURL) const {
        return UpdateSettings{
            feedURL, base64::encode(signer_.publicKey()), "1.2.0", dir_.file("cache/updates"), {}};
    }
    std::string runCheck(AppUpdater& updater) {
        auto future = updater.check();
        EXPECT_FALSE(updater.canCheckForUpdates()) << "no second check while one runs";
        const auto line = ui::test::awaitFuture(future);
        EXPECT_TRUE(updater.canCheckForUpdates());
        return line.value_or("(no check)");
    }

    marnow::test::TempDir dir_;
    int bundles_ = 0;
    test::SigningKey signer_;
};

TEST_F(AppUpdaterTest, NoFeedOrKeyMeansNoUpdaterAndADisabledCommand) {
    const std::string key =
        "<key>MRNUpdatePublicKey</key><string>" + base64::encode(signer_.publicKey()) + "</string>";
    const std::string feedEntry = "<key>MRNUpdateFeed</key><string>file:///feed.json</string>";
    const std::pair<const char*, std::string> cases[] = {
        {"neither", ""},
        {"feed only", feedEntry},
        {"key only", key},
        {"blank key", feedEntry + "<key>MRNUpdatePublicKey</key><string> \n\t</string>"},
        {"feed a number", "<key>MRNUpdateFeed</key><integer>3</integer>" + key},
    };
    for (const auto& [name, entries] : cases) {
        auto updater = AppUpdater::forBundle(bundle(entries));
        ui::test::awaitFuture(updater->whenRead());
        EXPECT_FALSE(updater->hasBackend()) << name;
        EXPECT_FALSE(updater->canCheckForUpdates()) << name;
        EXPECT_EQ(ui::test::awaitFuture(updater->check()), std::nullopt) << name;
    }
    EXPECT_FALSE(AppUpdater::forBundle("")->hasBackend()) << "outside a bundle";

    // Both present, with white space around them: trimmed, the updater runs.
    const auto settings =
        SoftwareUpdate::fromBundle(bundle("<key>MRNUpdateFeed</key><string>\n file:///feed.json </string>"
                                          "<key>MRNUpdatePublicKey</key><string> " +
                                          base64::encode(signer_.publicKey()) + "\n</string>"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->feed, "file:///feed.json");
    EXPECT_EQ(settings->currentVersion, "1.2.0");
}

// The bundle may sit on a mount that does not answer: its Info.plist is
// read off the GUI thread, and the command waits for it.
TEST_F(AppUpdaterTest, TheBundleIsReadOffTheGuiThread) {
    const std::string entries =
        "<key>MRNUpdateFeed</key><string>file:///feed.json</string>"
        "<key>MRNUpdatePublicKey</key><string>" +
        base64::encode(signer_.publicKey()) + "</string>";
    auto held = std::make_shared<ui::test::HeldTasks>();
    auto updater = AppUpdater::forBundle(bundle(entries), nullptr, held);
    EXPECT_FALSE(updater->hasBackend());
    EXPECT_FALSE(updater->canCheckForUpdates());
    ASSERT_EQ(held->size(), 1u) << "the read waits on its runner";
    held->runAll();
    ui::test::awaitFuture(updater->whenRead());
    EXPECT_TRUE(updater->hasBackend());
    EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(AppUpdaterTest, ANewerSignedArchiveIsVerifiedAndKept) {
    const std::string archive = "the archive bytes of 1.10.0";
    AppUpdater updater(settings(feed("1.10.0", archive, archive)));
    ASSERT_TRUE(updater.canCheckForUpdates());
    const std::string kept = dir_.file("cache/updates/Marnow-1.10.0.tar.gz");
    EXPECT_EQ(runCheck(updater), "Marnow 1.10.0 is available: " + kept +
                                     " (signature verified). Install it with its scripts/install-local.sh.");
    EXPECT_EQ(marnow::test::readFile(kept), archive);
    EXPECT_EQ(updater.outcome().toStdString().rfind("Marnow 1.10.0 is available", 0), 0u);
}

TEST_F(AppUpdaterTest, AnArchiveWithAFlippedByteIsRefusedAndDeleted) {
    std::string archive = "the archive bytes of 1.3.0";
    const std::string signed_ = archive;
    archive[4] ^= 0x01;
    AppUpdater updater(settings(feed("1.3.0", archive, signed_)));
    EXPECT_EQ(runCheck(updater), "The update archive failed its signature check and was deleted.");
    struct stat info {};
    EXPECT_NE(::lstat(dir_.file("cache/updates/Marnow-1.3.0.tar.gz").c_str(), &info), 0);
}

TEST_F(AppUpdaterTest, AFailedCheckLeavesAnEarlierVerifiedArchiveOfTheSameNameAlone) {
    const std::string good = "the archive bytes of 1.3.0";
    AppUpdater first(settings(feed("1.3.0", good, good)));
    const std::string kept = dir_.file("cache/updates/Marnow-1.3.0.tar.gz");
    EXPECT_EQ(runCheck(first), "Marnow 1.3.0 is available: " + kept +
                                   " (signature verified). Install it with its scripts/install-local.sh.");

    // The same address now serves other bytes under the old signature.
    std::string tampered = good;
    tampered[4] ^= 0x01;
    AppUpdater second(settings(feed("1.3.0", tampered, good)));
    EXPECT_EQ(runCheck(second), "The update archive failed its signature check and was deleted.");
    EXPECT_EQ(marnow::test::readFile(kept), good) << "the verified archive stays as it was";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("cache/updates"))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Marnow-1.3.0.tar.gz"}) << "no temporary file is left";
}

TEST_F(AppUpdaterTest, TheSameVersionIsUpToDateAndBadFeedsSayWhy) {
    AppUpdater same(settings(feed("1.2.0", "x", "x")));
    EXPECT_EQ(runCheck(same), "Marnow 1.2.0 is up to date.");

    marnow::test::writeFile(dir_.file("bad.json"), "{ not json");
    const std::pair<std::string, std::string> cases[] = {
        {"file://" + dir_.file("missing.json"), "Could not check for updates: cannot read "},
        {"file://" + dir_.file("bad.json"), "Could not check for updates: the feed is not JSON"},
        {"ftp://example.com/feed.json", "Could not check for updates: unsupported address"},
    };
    for (const auto& [url, start] : cases) {
        AppUpdater updater(settings(url));
        const std::string line = runCheck(updater);
        EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    }
}

TEST_F(AppUpdaterTest, ACheckDoneBeforeCheckReturnsIsStillReportedAfterwards) {
    // The pool may finish the check before check() has attached what
    // reports it; a runner that does the work at once shows that case.
    AppUpdater updater(settings(feed("1.2.0", "x", "x")), std::make_shared<ui::test::AtOnceTasks>());
    QSignalSpy finished(&updater, &AppUpdater::finished);
    QSignalSpy canCheck(&updater, &AppUpdater::canCheckForUpdatesChanged);
    const auto future = updater.check();
    EXPECT_FALSE(future.isFinished());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(canCheck.count(), 1);
    const auto second = updater.check();
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(second.result(), std::nullopt) << "no second check until the first is reported";
    EXPECT_EQ(ui::test::awaitFuture(future), "Marnow 1.2.0 is up to date.");
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toString(), "Marnow 1.2.0 is up to date.");
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_EQ(canCheck.count(), 2);
}

}  // namespace
}  // namespace marnow::ui
