// What the QML tests build their views over: real sessions on support
// folders written for each scene, and the symbol tables. Exposed to QML as
// the context property `fixtures`.
//
//   fixtures.logViewer("twoStreams")  a job writing stdout (300 lines) and
//                                     stderr (3 lines), three runs
//   fixtures.logViewer("oneStream")   stdout only
//   fixtures.logViewer("noLog")       output to /dev/null, two runs
//   fixtures.logViewer("noRuns")      stdout only, no runs recorded
//   fixtures.logViewer("held")        as twoStreams, but its reading waits
//                                     for fixtures.runHeldTasks()
//   fixtures.symbolNames()            every symbol that has an SVG
//   fixtures.symbolNamesUsed()        every symbol name the module's QML
//                                     files name literally
#pragma once

#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui::test {

class QuickFixtures : public QObject {
    Q_OBJECT
  public:
    explicit QuickFixtures(QObject* parent = nullptr);
    ~QuickFixtures() override;

    Q_INVOKABLE marnow::ui::LogViewerSession* logViewer(const QString& scene);
    Q_INVOKABLE void runHeldTasks();
    Q_INVOKABLE int heldTaskCount() const;
    Q_INVOKABLE QStringList symbolNames() const;
    Q_INVOKABLE QStringList symbolNamesUsed() const;

  private:
    std::unique_ptr<marnow::test::TempDir> dir_;
    std::shared_ptr<HeldTasks> held_;
    int scenes_ = 0;
};

}  // namespace marnow::ui::test
