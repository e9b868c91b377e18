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
    opener.open(SettingsPaneOpener::Pane::fullDiskAccess);
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"settings.pane.open pane=loginItems",
                                                          "settings.pane.open pane=fullDiskAccess"}));
    ASSERT_EQ(opened.count(), 2);
    EXPECT_EQ(opened.at(1).at(0).value<SettingsPaneOpener::Pane>(), SettingsPaneOpener::Pane::fullDiskAccess);
}

}  // namespace
}  // namespace marnow::ui
