// What the QML tests build their views over: real sessions on support
// folders written for each scene, and the symbol tables. Exposed to QML as
// the context property `fixtures`.
//
//   fixtures.logViewer("twoStreams")  a job writing stdout (300 lines) and
//                                     stderr (3 lines), three runs
//   fixtures.logViewer("oneStream")   stdout only
//   fixtures.logViewer("noLog")       output to /dev/null, two runs
//   fixtures.logViewer("noRuns")      stdout only, no runs recorded
//   fixtures.logViewer("long")        stdout only, 2100 lines (more than
//                                     the tail holds)
//   fixtures.logViewer("empty")       stdout only, an empty file
//   fixtures.logViewer("held")        as twoStreams, but its reading waits
//                                     for fixtures.runHeldTasks()
//   fixtures.logViewer("root")        a root job writing both streams, two
//                                     starts the helper made (end unknown)
//   fixtures.scheduleEditor("interval")  a job every 5400 s, approved; the
//                                     daemon is down, the clock fixed at
//                                     Fri 2025-03-28 12:00 UTC
//   fixtures.scheduleEditor("custom")    interval, calendar, keep-alive
//                                     "crashed" and a watch path at once
//   fixtures.scheduleEditor("legacy")    keep-alive "onFailure"
//   fixtures.scheduleEditor("calendar")  rows with weekday 7, 0 and -1: 09:30
//                                     (joint time), hh:15 (split), 08:00
//   fixtures.scheduleEditor("held")      as interval, but the daemon's answer
//                                     to a save waits for releaseControl()
//   fixtures.rootHelper(scene, held)  a RootHelperSession over a scripted
//                                     helper (RootHelperFakes.hpp scenes);
//                                     held: its exchanges wait for
//                                     runHeldTasks()
//   fixtures.helperVerbs()            the verbs the last root scene's helper
//                                     got, in order
//   fixtures.authorizationReasons()   the reasons its administrator dialog
//                                     was asked with
//   fixtures.settings(scene)          a SettingsSession: "defaults" (no
//                                     file), "unreadable" (not JSON),
//                                     "capped" (maxConcurrentRuns 3,
//                                     niceFloor 3)
//   fixtures.writeSettings(bytes)     rewrites the settings.json of the last
//                                     settings scene, as a hand edit would
//   fixtures.onboarding(scene)        an OnboardingSession over fakes
//                                     (support/OnboardingScenes.hpp);
//                                     "held" waits for runHeldTasks()
//   fixtures.onboardingCalls(what)    the calls its fakes got: "register",
//                                     "loginItems", "fullDiskAccess"
//   fixtures.importWizard(scene)      an ImportWizardSession
//                                     (support/ImportWizardScenes.hpp)
//   fixtures.updater(scene)           an AppUpdater of version 1.2.0 over a
//                                     file:// feed (support/UpdateScenes.hpp:
//                                     "available", "current", "tampered"); its
//                                     check has not run
//   fixtures.useCommaNumbers(on)      LC_NUMERIC with a decimal comma (false
//                                     when it cannot be built here)
//   fixtures.credentialsPrompt()      a CredentialsPrompt offering "owner"
//   fixtures.askCredentials(reason)   asks it from a thread of its own;
//                                     credentialsAnswer() gives {done, user,
//                                     password} of that question
//   fixtures.scriptEditor("file")     a bash script file in a temporary home,
//                                     editable; "inline" bash code in
//                                     argv[2]; "none" a module run; "readonly"
//                                     a symbolic link to a script; "held" as
//                                     file, but its saves wait for
//                                     fixtures.runHeldTasks(); "longEditor"
//                                     as file, its settings naming an
//                                     editor of 102 characters that is not
//                                     installed
//   fixtures.writeScript(text)        rewrites the script file of the last
//                                     "file" or "held" scene, as another
//                                     editor would
//   fixtures.jobList("rows")          a job list over six jobs: a.hourly
//                                     (every 1h), b.disabled, c.continuous,
//                                     d.calendar (daily 02:00), e.unapproved
//                                     (not editable), f.odd (every 90 s); the
//                                     daemon is down for `list`, and every
//                                     other request waits for releaseControl()
//   fixtures.jobList("banners")       as rows, with Full Disk Access missing
//                                     and five detected property lists
//   fixtures.jobList("approvals")     as rows, with an approval host:
//                                     fixtures.ownerApprovals(), the owner's
//                                     password fixtures.ownerPassword()
//                                     (the product's check over a stand-in
//                                     for PAM's modules)
//   fixtures.jobList("daemon")        the jobs of a running daemon's stand-in
//                                     (support/JobListScenes.hpp): a changed
//                                     file that waits, a start waiting for
//                                     the network, a root job the helper
//                                     refused; with an approval host
//   fixtures.jobList("proposal")      as daemon, with an agent's proposal
//                                     that has the job off
//   fixtures.jobList("environment")   as daemon, with a waiting file of 14
//                                     environment variables
//   fixtures.jobListSheets(model, f)  the sheets: f "none", "all" (the app's
//                                     schedule, script and log factories) or
//                                     "throwing" (each throws a JobEditFailure
//                                     of 400 "m")
//   fixtures.approval(waiting)        an approval state that needs approval or
//                                     not
//   fixtures.symbolNames()            every symbol that has an SVG
//   fixtures.symbolNamesUsed()        every symbol name the module's QML
//                                     files name literally
//
// Outside text holding markup, which the views must show as it stands:
//   fixtures.markup()                 the notes of the "markup" job list:
//                                     bold, white and an image, as HTML
//   fixtures.markupName()             markup that may stand in a file name
//                                     (no slash): "<b>bold<font …>…<img …>"
//   fixtures.jobList("markup")        as rows, with m.notes (notes
//                                     markup()) and m.reason (invalid: a
//                                     keep-alive path condition "<b>x</b>",
//                                     which the validation reason quotes)
//   fixtures.logViewer("markup")      as oneStream, its log file named
//                                     markupName() + ".log"
//   fixtures.scriptEditor("markup")   as file, the script named
//                                     markupName() + ".sh" in a git work
//                                     tree on the branch "<b>bold<i>italic"
//   fixtures.shownTexts(item)         every text item shown in the item's
//                                     window, overlay (tool tips, dialogs)
//                                     included: [{text, plain}], plain true
//                                     for Text.PlainText
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <vector>

#include <QVariantMap>
#include <thread>
#include "MarnowUI/sessions/ApprovalState.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/JobListSheets.hpp"

#include "MarnowUI/sessions/CredentialsPrompt.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"
#include "MarnowUI/sessions/SettingsSession.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ImportWizardScenes.hpp"
#include "tests/ui/support/JobListScenes.hpp"
#include "tests/ui/support/OnboardingScenes.hpp"
#include "tests/ui/support/RootHelperFakes.hpp"
#include "tests/ui/support/UiTestSupport.hpp"
#include "tests/ui/support/UpdateScenes.hpp"

namespace marnow::ui::test {

class ListlessControlClient;

// Notes of a job file that Qt would format as HTML.
inline constexpr const char* kMarkupNotes =
    R"(<b>Bold</b><font color="#ffffff">hidden</font><img src="file:///nonexistent/marnow-markup.png">)";
// Markup without a slash, for file names.
inline constexpr const char* kMarkupName = "<b>bold<font color=#ffffff>hidden<img src=x.png>";

class QuickFixtures : public QObject {
    Q_OBJECT
  public:
    explicit QuickFixtures(QObject* parent = nullptr);
    ~QuickFixtures() override;

    Q_INVOKABLE marnow::ui::LogViewerSession* logViewer(const QString& scene);
    Q_INVOKABLE marnow::ui::ScriptEditorSession* scriptEditor(const QString& scene);
    Q_INVOKABLE void writeScript(const QString& text);
    Q_INVOKABLE void runHeldTasks();
    Q_INVOKABLE int heldTaskCount() const;
    Q_INVOKABLE marnow::ui::ScheduleEditorSession* scheduleEditor(const QString& scene);
    Q_INVOKABLE void releaseControl();
    Q_INVOKABLE marnow::ui::JobListModel* jobList(const QString& scene);
    Q_INVOKABLE marnow::ui::JobListSheets* jobListSheets(marnow::ui::JobListModel* model,
                                                         const QString& factories);
    Q_INVOKABLE marnow::ui::ApprovalState* approval(bool waiting);
    Q_INVOKABLE marnow::ui::OwnerApprovals* ownerApprovals() const { return ownerApprovals_; }
    Q_INVOKABLE QString ownerPassword() const;
    Q_INVOKABLE marnow::ui::RootHelperSession* rootHelper(const QString& scene, bool held);
    Q_INVOKABLE QStringList helperVerbs() const;
    Q_INVOKABLE QStringList authorizationReasons() const;
    Q_INVOKABLE marnow::ui::SettingsSession* settings(const QString& scene);
    Q_INVOKABLE void writeSettings(const QString& bytes);
    Q_INVOKABLE marnow::ui::OnboardingSession* onboarding(const QString& scene);
    Q_INVOKABLE marnow::ui::ImportWizardSession* importWizard(const QString& scene);
    Q_INVOKABLE int onboardingCalls(const QString& what) const;
    Q_INVOKABLE marnow::ui::AppUpdater* updater(const QString& scene);
    Q_INVOKABLE bool useCommaNumbers(bool on);
    Q_INVOKABLE marnow::ui::CredentialsPrompt* credentialsPrompt();
    Q_INVOKABLE void askCredentials(const QString& reason);
    Q_INVOKABLE QVariantMap credentialsAnswer() const;
    Q_INVOKABLE QStringList symbolNames() const;
    Q_INVOKABLE QStringList symbolNamesUsed() const;
    Q_INVOKABLE QString markup() const;
    Q_INVOKABLE QString markupName() const;
    Q_INVOKABLE QVariantList shownTexts(QQuickItem* item) const;

  private:
    std::unique_ptr<marnow::test::TempDir> dir_;
    std::shared_ptr<HeldTasks> held_;
    int scenes_ = 0;
    std::string scriptPath_;
    std::string settingsPath_;
    std::shared_ptr<JobControlClient> heldClient_;
    std::shared_ptr<ListlessControlClient> listless_;
    std::vector<RootHelperScene> rootScenes_;
    std::vector<DaemonScene> daemonScenes_;
    CredentialsPrompt* prompt_ = nullptr;
    OwnerApprovals* ownerApprovals_ = nullptr;
    struct Answer;
    std::shared_ptr<Answer> answer_;
    std::vector<std::thread> askers_;
    std::shared_ptr<OnboardingCalls> onboardingCalls_ = std::make_shared<OnboardingCalls>();
};

}  // namespace marnow::ui::test
