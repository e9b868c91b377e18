#include "MarnowUI/sessions/SettingsPaneOpener.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "MarnowPlatform/log/LogSink.hpp"

namespace marnow::ui {
namespace {

TEST(SettingsPaneOpenerTest, LogsAndSignalsThePane) {
    auto sink = std::make_shared<MemoryLogSink>();
    const ScopedLogSink scoped(sink);
    SettingsPaneOpener opener;
    QSignalSpy opened(&opener, &SettingsPaneOpener::opened);
    opener.open(SettingsPaneOpener::Pane::loginItems);
    opener.open(SettingsPaneOpener::Pane::helperService);
    opener.open(SettingsPaneOpener::Pane::fullDiskAccess);
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"settings.pane.open pane=loginItems",
                                                          "settings.pane.open pane=helperService",
                                                          "settings.pane.open pane=fullDiskAccess"}));
    ASSERT_EQ(opened.count(), 3);
    EXPECT_EQ(opened.at(1).at(0).value<SettingsPaneOpener::Pane>(), SettingsPaneOpener::Pane::helperService);
    EXPECT_EQ(opened.at(2).at(0).value<SettingsPaneOpener::Pane>(), SettingsPaneOpener::Pane::fullDiskAccess);
}

TEST(SettingsPaneOpenerTest, NoticesSayWhatToDoOnThisSystem) {
    using Pane = SettingsPaneOpener::Pane;
    EXPECT_EQ(SettingsPaneOpener::noticeText(Pane::loginItems, true),
              "On this system the background scheduler is the systemd user service "
              "com.tandry.quillon.agent.service. Turn it on with: systemctl --user enable --now "
              "com.tandry.quillon.agent.service");
    EXPECT_EQ(
        SettingsPaneOpener::noticeText(Pane::loginItems, false),
        "This system has no service manager that Marnow can use; start marnowd at login yourself (see the "
        "README).");
    // The helper is a system service: an administrator's, not the user's.
    EXPECT_EQ(
        SettingsPaneOpener::noticeText(Pane::helperService, true),
        "On this system the privileged helper is the systemd system service "
        "com.tandry.quillon.helper.service. An administrator turns it on with: sudo systemctl enable --now "
        "com.tandry.quillon.helper.service");
    EXPECT_EQ(
        SettingsPaneOpener::noticeText(Pane::helperService, false),
        "This system has no service manager that starts the privileged helper: an administrator registers "
        "it with 'sudo marnowctl helper register' and starts marnow-helper as root (see the README's Root "
        "jobs section).");
    for (const bool systemd : {true, false}) {
        EXPECT_EQ(
            SettingsPaneOpener::noticeText(Pane::fullDiskAccess, systemd),
            "This system has no setting that lets programs into protected folders: jobs can read what your "
            "user account can read.");
    }
    EXPECT_FALSE(SettingsPaneOpener::systemdRuns("/nonexistent/systemd/system"));
    EXPECT_TRUE(SettingsPaneOpener::systemdRuns("/"));
}

}  // namespace
}  // namespace marnow::ui
