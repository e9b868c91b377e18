#include "tools/marnow-ui-shot/Scenes.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPromise>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "MarnowPlatform/daemon/FullDiskAccess.hpp"
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/notes/JobNotesFile.hpp"
#include "MarnowPlatform/time/SystemClock.hpp"
#include "MarnowUI/model/AgentRegistration.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/ApprovalState.hpp"
#include "MarnowUI/sessions/CredentialsPrompt.hpp"
#include "MarnowUI/sessions/ImportWizardSession.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/JobListSheets.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"
#include "MarnowUI/sessions/SettingsSession.hpp"
#include "core/json/JSON.hpp"
#include "core/safety/TrustedChecker.hpp"
#include "tests/ui/support/JobListScenes.hpp"
#include "tests/ui/support/RootHelperFakes.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/UpdateScenes.hpp"

namespace marnow::ui::shot {
namespace {

// Scrolls a Flickable (or nothing) to the end of its content.
void scrollToEnd(QObject* flick) {
    if (flick != nullptr) {
        const double end = flick->property("contentHeight").toDouble() - flick->property("height").toDouble();
        flick->setProperty("contentY", std::max(0.0, end));
    }
}

// The settings view scrolled to its last section.
void scrollSettingsToEnd(QObject* view) {
    QObject* form = view->findChild<QObject*>(QStringLiteral("settingsForm"));
    scrollToEnd(form != nullptr ? form->property("contentItem").value<QObject*>() : nullptr);
}

// The job of the log viewer scenes: it wrote standard output and standard
// error and ran three times (exit 0, exit 1, killed by a signal).
void logViewerFixture(const test::SupportFixture& fixture, const std::string& logs, bool withLog) {
    const std::string label = "com.example.nightly-backup";
    const std::string out = logs + "/nightly-backup.out.log";
    const std::string err = logs + "/nightly-backup.err.log";
    const std::string outputs = withLog ? R"(,"stdout":")" + out + R"(","stderr":")" + err + "\""
                                        : R"(,"stdout":"/dev/null","stderr":"/dev/null")";
    fixture.writeJob(R"({"label":")" + label +
                     R"(","argv":["/bin/sh","-c","rsync -a ~/Documents /Volumes/Backup"],)"
                     R"("triggers":{"interval":3600})" +
                     outputs + "}");
    std::string lines;
    const char* steps[] = {"building file list ... done",
                           "Documents/",
                           "Documents/notes.txt",
                           "Documents/photos/2024/",
                           "sent 1,482,113 bytes  received 2,218 bytes",
                           "total size is 9,301,455  speedup is 6.26"};
    for (int run = 1; run <= 3; ++run) {
        lines += "run " + std::to_string(run) + " started\n";
        for (const char* step : steps) {
            lines += step;
            lines += "\n";
        }
    }
    test::SupportFixture::writeFile(out, lines);
    test::SupportFixture::writeFile(err,
                                    "rsync: [sender] link_stat \"/Volumes/Backup\" failed: No such file\n"
                                    "rsync error: some files could not be transferred (code 23)\n");
    const double start = 1'740'819'907;
    fixture.appendRun(RunRecord(label, "schedule", Date(start), 4101, 0, false,
                                RecordedExit(RecordedExit::Kind::status, 0, Date(start + 4.3))));
    fixture.appendRun(RunRecord(label, "schedule", Date(start + 3600), 4188, 0, false,
                                RecordedExit(RecordedExit::Kind::status, 1, Date(start + 3600 + 61))));
    fixture.appendRun(RunRecord(label, "manual", Date(start + 7200), 4230, 0, false,
                                RecordedExit(RecordedExit::Kind::signal, 15, Date(start + 7200 + 3725))));
}

Built logViewer(QObject* owner, const std::string& supportDir, const std::string& label, bool live) {
    // Fixtures are shown in UTC so that their pictures never change; a live
    // folder in the machine's zone, as the app would.
    const TimeZone zone = live ? SystemClock().timeZone() : TimeZone::utc();
    std::unique_ptr<LogViewerSession> session;
    try {
        session = LogViewerSession::open(label, supportDir, zone).result()();
    } catch (const JobEditFailure& failure) {
        throw std::runtime_error(failure.message);
    }
    LogViewerSession* raw = session.release();
    raw->setParent(owner);
    auto published = std::make_shared<bool>(false);
    QObject::connect(raw, &LogViewerSession::published, owner, [published] { *published = true; });
    return Built{QStringLiteral("LogViewerView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(raw))}},
                 [published, raw] { return *published && !raw->loading(); }};
}

// ---- the schedule editor ----

// The schedule scenes' job and its triggers, by scene.
const char* const scheduleLabel = "com.example.photo-sync";

std::string scheduleTriggers(const std::string& scene) {
    if (scene == "schedule-calendar") {
        // Mondays 09:30; 15 June 08:00; 31 February (never).
        return R"({"calendar":[{"weekday":1,"hour":9,"minute":30},{"day":15,"month":6,"hour":8,"minute":0},)"
               R"({"day":31,"month":2,"hour":12,"minute":0}],"manual":true})";
    }
    if (scene == "schedule-custom") {
        return R"({"atStart":true,"interval":1800,"calendar":[{"hour":3,"minute":15}],)"
               R"("keepAlive":{"mode":"crashed","pathState":{"/Volumes/Photos":true}},)"
               R"("watchPaths":["/Users/me/Pictures/Import"]})";
    }
    return R"({"interval":5400,"manual":true})";
}

void scheduleFixture(const test::SupportFixture& fixture, const std::string& scene) {
    fixture.writeJob(
        std::string(R"({"label":")") + scheduleLabel +
        R"(","argv":["/usr/bin/rsync","-a","/Users/me/Pictures/","/Volumes/Photos/"],"triggers":)" +
        scheduleTriggers(scene) + "}");
    fixture.approve(scheduleLabel);
}

// Spins the event loop until the future is done; false after 10 s.
template <typename T>
bool await(const QFuture<T>& future) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished()) {
        if (timer.elapsed() > 10000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The daemon's schedule anchor of the job, as the job list gets it: the
// `list` answer's scheduleAnchor. Waits up to 15 s for the daemon to have
// one (it takes it when it loads the job).
std::optional<Date> daemonAnchor(const JobControlClient& client, const std::string& label) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        IPCRequest request;
        request.id = "shot-" + std::to_string(timer.elapsed());
        request.verb = IPCVerb::list;
        QFuture<CtlSendResult> answer = client.send(request);
        if (await(answer) && answer.resultCount() > 0) {
            const CtlSendResult result = answer.result();
            const auto* response = std::get_if<IPCResponse>(&result);
            const JSONValue::Array* jobs =
                response != nullptr && response->result ? response->result->ifArray() : nullptr;
            for (const JSONValue& job : jobs != nullptr ? *jobs : JSONValue::Array()) {
                const JSONValue* name = job.find("label");
                const JSONValue* anchor = job.find("scheduleAnchor");
                if (name != nullptr && name->isString() && name->asString() == label && anchor != nullptr &&
                    anchor->ifInt() != nullptr) {
                    return Date(static_cast<double>(*anchor->ifInt()));
                }
            }
        }
        QThread::msleep(200);
    }
    throw std::runtime_error("the daemon has no schedule anchor for " + label);
}

Built scheduleEditor(QObject* owner, const std::string& supportDir, const std::string& label, bool live,
                     const std::string& scene) {
    const std::string socket = supportDir + "/run/control.sock";
    auto client = std::make_shared<LiveJobControlClient>(socket);
    std::shared_ptr<const ScheduleClock> clock;
    std::optional<Date> anchor;
    if (live) {
        clock = std::make_shared<SystemClock>();
        anchor = daemonAnchor(*client, label);
    } else {
        // Fixtures: a fixed moment in UTC, so that their pictures never change.
        clock = std::make_shared<FixedScheduleClock>(Date(1'743'163'200));
        anchor = Date(1'743'163'200 - 1200);
    }
    std::unique_ptr<ScheduleEditorSession> session;
    try {
        session = ScheduleEditorSession::open(label, supportDir, client, clock, anchor).result()();
    } catch (const JobEditFailure& failure) {
        throw std::runtime_error(failure.message);
    }
    ScheduleEditorSession* raw = session.release();
    raw->setParent(owner);
    std::function<bool()> published = [] { return true; };
    if (scene == "schedule-custom") {
        // An edit, then another writer's rewrite of the file (the same bytes,
        // a new file), so that Save meets a conflict; then a type change that
        // waits for its answer.
        raw->addWatchPath();
        raw->setWatchPath(1, QStringLiteral("/Users/me/Desktop/Drop"));
        const std::string path = supportDir + "/jobs/" + label + ".json";
        const std::string bytes = test::SupportFixture::readFile(path);
        test::SupportFixture::writeFile(path + ".outside", bytes);
        if (::rename((path + ".outside").c_str(), path.c_str()) != 0) {
            throw std::runtime_error("cannot rewrite " + path);
        }
        QFuture<bool> saving = raw->save();
        raw->requestModeChange(ScheduleEditorModel::ModeChange::interval);
        published = [saving, raw] {
            return saving.isFinished() && !raw->conflict().isEmpty() && raw->modeChangePending();
        };
    }
    Built built{QStringLiteral("ScheduleEditorView"),
                {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(raw))}},
                published};
    if (scene == "schedule-calendar") {
        // Scrolled to the end: the calendar rows and the finding about the
        // date that never comes, both in view.
        built.arrange = [](QObject* view) {
            scrollToEnd(view->findChild<QObject*>(QStringLiteral("sections")));
        };
    }
    return built;
}

// ---- script editor ----

const char* const kScriptLabel = "com.example.nightly-backup";

// The script of the file scenes: a backup script in a git work tree, edited
// since its last commit; one line, pasted from a web page, ends in a
// zero-width space.
const char* const kBackupScript =
    "#!/bin/bash\n"
    "# Nightly backup of the documents folder to the external disk.\n"
    "set -euo pipefail\n"
    "\n"
    "SOURCE=\"$HOME/Documents\"\n"
    "TARGET=\"/Volumes/Backup/$(hostname -s)\"\n"
    "LOG=\"$HOME/Library/Logs/nightly-backup.log\"\n"
    "\n"
    "if [ ! -d /Volumes/Backup ]; then\n"
    "\techo \"the backup disk is not mounted\" >&2\n"
    "\texit 1\n"
    "fi\n"
    "\n"
    "mkdir -p \"$TARGET\"\n"
    "rsync -a --delete --exclude '.DS_Store' \\\n"
    "\t\"$SOURCE/\" \"$TARGET/Documents/\" >>\"$LOG\" 2>&1\n"
    "\n"
    "# Keep the last 14 snapshots.\n"
    "ls -1d \"$TARGET\"/snapshot-* 2>/dev/null | sort | head -n -14 | xargs -r rm -rf\n"
    "echo \"backup finished at $(date '+%Y-%m-%d %H:%M')\"\u200b\n";

std::string homeOf(const std::string& supportDir, bool live) {
    if (live) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') {
            throw std::runtime_error("HOME is not set");
        }
        return home;
    }
    // The fixtures' home lies beside their support folder.
    return supportDir.substr(0, supportDir.rfind('/')) + "/home";
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// scene: "file" (the job runs the script), "link" (it runs a symbolic link
// to it) or "inline" (bash code in argv[2]).
void scriptFixture(const test::SupportFixture& fixture, const std::string& root, const std::string& scene) {
    const std::string home = root + "/home";
    const std::string repo = home + "/Projects/backup-tools";
    for (const std::string& folder : {home, home + "/Projects", repo}) {
        ::mkdir(folder.c_str(), 0700);
    }
    const std::string script = repo + "/nightly-backup.sh";
    test::SupportFixture::writeFile(script, kBackupScript);
    ::chmod(script.c_str(), 0700);
    const std::string git = "git -C '" + repo + "' -c user.name=Owner -c user.email=owner@example.com ";
    run(git + "init -q -b main && " + git + "add nightly-backup.sh && " + git +
        "commit -q -m 'Nightly backup'");
    // An edit since the commit.
    test::SupportFixture::writeFile(script, std::string(kBackupScript) + "exit 0\n");

    std::string argv = R"("/bin/bash",")" + script + "\"";
    if (scene == "link") {
        const std::string link = home + "/Projects/nightly.sh";
        ::symlink(script.c_str(), link.c_str());
        argv = R"("/bin/bash",")" + link + "\"";
    } else if (scene == "inline") {
        argv = R"("/bin/bash","-c","rsync -a ~/Documents /Volumes/Backup/\necho done")";
    }
    fixture.writeJob(R"({"label":")" + std::string(kScriptLabel) + R"(","argv":[)" + argv +
                     R"(],"triggers":{"calendar":[{"hour":2,"minute":30}]}})");
    fixture.approve(kScriptLabel);
}

std::unique_ptr<ScriptEditorSession> openScriptSession(const std::string& supportDir,
                                                       const std::string& label, bool live) {
    const std::string home = homeOf(supportDir, live);
    auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock");
    try {
        if (live) {
            return ScriptEditorSession::open(label, supportDir, client, home,
                                             ScriptEditorSession::defaultSleep())
                .result()();
        }
        // The fixtures' ledger is signed with the fixture's own key.
        const test::SupportFixture fixture(supportDir.substr(0, supportDir.rfind('/')));
        ScriptPolicy policy(home, {supportDir});
        ScriptFile files(policy, ScriptEditorSession::checkTimeoutSeconds, ScriptFile::defaultGitCandidates(),
                         TrustedChecker::candidates(), [](ScriptKind kind, const std::string& real) {
                             return TrustedChecker::accepts(kind, real);
                         });
        ScriptResolver resolver(home, [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        });
        ScriptEditorParts parts{
            std::make_unique<JobEditor>(fixture.store(), client, ScriptEditorSession::defaultSleep()),
            std::move(files),
            std::move(resolver),
            std::move(policy),
            editorBundleIDFromSettings(supportDir),
            std::make_shared<WorkspaceEditorOpener>(),
            nullptr};
        const ScriptEditorSession::Read read = ScriptEditorSession::read(label, parts);
        return ScriptEditorSession::make(label, std::move(parts), read);
    } catch (const JobEditFailure& failure) {
        throw std::runtime_error(failure.message);
    }
}

// The sheet in `mode`; published once the repository line is in (the view
// asks for it when it appears) and, with `saveOnce`, after one edit was
// saved.
Built scriptEditor(QObject* owner, const std::string& supportDir, const std::string& label, bool live,
                   const QString& mode, bool saveOnce) {
    ScriptEditorSession* raw = openScriptSession(supportDir, label, live).release();
    raw->setParent(owner);
    auto repo = std::make_shared<bool>(false);
    auto saved = std::make_shared<bool>(!saveOnce);
    QObject::connect(raw, &ScriptEditorSession::repoInfoLoaded, owner, [repo] { *repo = true; });
    if (saveOnce) {
        raw->setTextValue(raw->textValue() + "\nlogger -t nightly-backup \"backup finished\"");
        QObject::connect(raw, &ScriptEditorSession::saveFinished, owner, [saved](bool) { *saved = true; });
        raw->save();
    }
    return Built{QStringLiteral("ScriptEditorView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(raw))},
                  {QStringLiteral("mode"), mode}},
                 [repo, saved] { return *repo && *saved; }};
}

// ---- job list ----

const char* const kCalendarLabel = "com.example.nightly-backup";

// The jobs of the job list's fixture scenes.
void jobListFixture(const test::SupportFixture& fixture) {
    const auto job = [&](const std::string& label, const std::string& triggers, bool enabled,
                         const std::string& notes) {
        fixture.writeJob(R"({"label":")" + label + R"(","argv":["/bin/sh","-c","exit 0"],"enabled":)" +
                         (enabled ? "true" : "false") + R"(,"notes":")" + notes + R"(","triggers":)" +
                         triggers + "}");
        fixture.approve(label);
    };
    job(kCalendarLabel, R"({"calendar":[{"hour":2,"minute":0}]})", true,
        "Copies the documents folder to the backup disk");
    job("com.example.sync-photos", R"({"interval":900})", true, "Uploads new photos");
    job("com.example.weekly-report", R"({"interval":604800})", false, "Mails the weekly report");
    job("com.example.queue-worker", R"({"keepAlive":{"mode":"always"}})", true,
        "Works through the print queue");
    job("com.example.cleanup", R"({"interval":90})", true, "Empties the downloads folder");
}

class FixedFullDiskAccess final : public FullDiskAccessSource {
  public:
    QFuture<FullDiskAccessStatus> currentStatus() const override {
        QPromise<FullDiskAccessStatus> promise;
        promise.start();
        promise.addResult(FullDiskAccessStatus::missing);
        promise.finish();
        return promise.future();
    }
};

// The banner scene's detected lists when it is drawn without a daemon; a live
// one shows the daemon's notices of the lists live_scenes.py drops in.
class FixedDetectedPlists final : public DetectedPlistNoticeSource {
  public:
    QFuture<std::vector<DetectedPlistItem>> activeDetectedPlists() override {
        std::vector<DetectedPlistItem> items;
        const char* names[] = {"com.vendor.updater", "org.example.sync", "com.vendor.helper",
                               "net.tool.agent", "org.other.daemon"};
        for (int i = 0; i < 5; ++i) {
            items.push_back({names[i], std::string("/Users/me/Library/LaunchAgents/") + names[i] + ".plist",
                             1'743'163'200 - i * 60, false});
        }
        QPromise<std::vector<DetectedPlistItem>> promise;
        promise.start();
        promise.addResult(items);
        promise.finish();
        return promise.future();
    }
    QFuture<void> dismissAll(std::vector<DetectedPlistItem>) override {
        QPromise<void> promise;
        promise.start();
        promise.finish();
        return promise.future();
    }
};

class WaitingRegistration final : public RegistrationStatusSource {
  public:
    RegistrationStatus currentStatus() const override { return RegistrationStatus::requiresApproval; }
};

// scene: "joblist-live", "joblist-down", "joblist-pending", "joblist-sheet"
// or "joblist-banners". Over a live folder the job list asks the daemon; a
// live "joblist-live" moves the slider of `label` one step first.
Built jobList(QObject* owner, const std::string& supportDir, const std::string& label, bool live,
              const std::string& scene) {
    auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock");
    JobListSeams seams;
    seams.client = client;
    if (live) {
        seams.fullDiskAccess = std::make_shared<HealthFullDiskAccessSource>(client);
        seams.detectedPlists = std::make_shared<AbsorbedDetectedPlistSource>(supportDir, client);
    } else {
        seams.now = [] { return Date(1'743'163'200); };
        // The fixtures' jobs are approved with the fixtures' ledger key.
        seams.store = JobStoreSeams{
            nullptr, test::SupportFixture(supportDir.substr(0, supportDir.rfind('/'))).signer()};
    }
    ApprovalState* approval = nullptr;
    if (scene == "joblist-banners") {
        seams.fullDiskAccess = std::make_shared<FixedFullDiskAccess>();
        if (!live) {
            seams.detectedPlists = std::make_shared<FixedDetectedPlists>();
        }
        approval = new ApprovalState(
            std::make_unique<WaitingRegistration>(), [] {}, owner);
    }
    auto* model = new JobListModel(supportDir, std::move(seams), owner);
    auto* sheets = new JobListSheets(model, owner);
    sheets->setFactory(JobListSheets::Sheet::schedule,
                       JobListSheets::scheduleEditor(supportDir, client, std::make_shared<SystemClock>()));
    sheets->setFactory(JobListSheets::Sheet::log, JobListSheets::logViewer(supportDir));

    // Each scene's step after the first refresh, then what it waits for.
    auto step = std::make_shared<int>(0);
    std::function<bool()> published = [model, sheets, step, scene, label, live] {
        if (model->rows().empty()) {
            return false;
        }
        if (*step == 0) {
            *step = 1;
            if (scene == "joblist-pending") {
                model->setStep(QString::fromStdString(label), 6);
            } else if (scene == "joblist-sheet") {
                sheets->openLog(QString::fromStdString(label));
            } else if (scene == "joblist-live" && live) {
                const std::optional<JobRow> row = model->row(label);
                model->setStep(QString::fromStdString(label), row ? (row->stepIndex + 1) % 14 : 6);
            }
            return false;
        }
        if (scene == "joblist-pending") {
            return model->hasPending();
        }
        if (scene == "joblist-sheet") {
            auto* log = qobject_cast<LogViewerSession*>(sheets->activeSession());
            return log != nullptr && !log->loading() && !log->logNote().isEmpty();
        }
        if (scene == "joblist-banners") {
            return model->hasDetectedPlists() && model->fullDiskAccessMissing();
        }
        if (scene == "joblist-live" && live) {
            const std::optional<JobRow> row = model->row(label);
            // The edit waits for approval: the row shows its own state.
            return model->busy().empty() && model->message() && row && (row->awaitsApproval || row->problem);
        }
        return true;
    };
    QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model))},
                           {QStringLiteral("sheets"), QVariant::fromValue(static_cast<QObject*>(sheets))}};
    if (approval != nullptr) {
        properties.insert(QStringLiteral("approval"), QVariant::fromValue(static_cast<QObject*>(approval)));
    }
    return Built{QStringLiteral("JobListView"), properties, published};
}

// ---- settings and root jobs ----

// Processes events until `done`; throws after 10 s.
void settle(const std::function<bool()>& done, const char* what) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) {
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The settings session of the support folder, parented to `owner`, once it
// has read settings.json. No daemon listens on the fixtures' socket.
SettingsSession* settingsSession(QObject* owner, const std::string& supportDir) {
    SettingsSession* session =
        SettingsSession::open(supportDir,
                              std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock"))
            .release();
    session->setParent(owner);
    settle([session] { return session->loaded(); }, "the settings");
    return session;
}

// The root helper session of the "approvals" scene over a scripted helper
// (an approved, a not-approved and an invalid root job), refreshed.
RootHelperSession* rootHelper(QObject* owner, const std::string& supportDir) {
    RootHelperSession* session = test::rootHelperScene(supportDir, "approvals").session.release();
    session->setParent(owner);
    QFuture<void> refreshed = session->refresh();
    settle([refreshed] { return refreshed.isFinished(); }, "the root jobs");
    return session;
}

// The settings window, scrolled to its end. With `problems`: settings.json
// does not read, and two values are invalid; otherwise the defaults with
// the root jobs section.
Built settings(QObject* owner, const std::string& supportDir, bool problems) {
    ::mkdir((supportDir + "/run").c_str(), 0700);
    if (problems) {
        test::SupportFixture::writeFile(supportDir + "/settings.json", "{\"maxConcurrentRuns\": \"four\"}");
    }
    // No daemon listens on the fixtures' socket.
    SettingsSession* session = settingsSession(owner, supportDir);
    Built built{QStringLiteral("SettingsView"),
                {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                [] { return true; }};
    built.arrange = scrollSettingsToEnd;
    if (problems) {
        RunnerSettings edited = session->settings();
        edited.maxLoadPerCpu = 0.05;
        edited.editorBundleID = "TextEdit";
        session->setSettings(edited);
    } else {
        built.properties.insert(QStringLiteral("rootHelper"),
                                QVariant::fromValue(static_cast<QObject*>(rootHelper(owner, supportDir))));
    }
    return built;
}

Built approvalSheet(QObject* owner, const std::string& supportDir) {
    RootHelperSession* session = rootHelper(owner, supportDir);
    session->beginApproval(std::string("com.example.rotate-logs"));
    if (!session->pending()) {
        throw std::runtime_error("the approval sheet has nothing to show");
    }
    return Built{QStringLiteral("ApprovalSheet"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))},
                  {QStringLiteral("review"), session->pendingReview()}},
                 [] { return true; }};
}

// Asks the prompt from a thread of its own; the prompt, destroyed first,
// answers it with nothing, and then the thread is joined.
class Asker : public QObject {
  public:
    Asker(SecurityAdminAuthorizationProvider::CredentialPrompt seam, std::string reason, QObject* parent)
        : QObject(parent),
          thread_([seam = std::move(seam), reason = std::move(reason)] { (void)seam(reason); }) {}
    ~Asker() override { thread_.join(); }

  private:
    std::thread thread_;
};

Built credentialsPrompt(QObject* owner) {
    auto* prompt = new CredentialsPrompt(QStringLiteral("owner"), owner);
    new Asker(prompt->seam(), "Marnow wants to allow com.example.rotate-logs to run as root.", owner);
    settle([prompt] { return prompt->active(); }, "the question");
    return Built{QStringLiteral("CredentialsPromptView"),
                 {{QStringLiteral("prompt"), QVariant::fromValue(static_cast<QObject*>(prompt))}},
                 [] { return true; }};
}

// The settings window read at its end when the owner revokes a root job:
// the outcome line grows the root jobs section, and the form follows its
// end (the section's last paragraph stays whole above the bar).
Built settingsRootOutcome(QObject* owner, const std::string& supportDir) {
    Built built = settings(owner, supportDir, false);
    built.arrange = [](QObject* view) {
        scrollSettingsToEnd(view);
        QObject* helper = view->property("rootHelper").value<QObject*>();
        QMetaObject::invokeMethod(helper, "requestRevoke",
                                  Q_ARG(QString, QStringLiteral("com.example.backup")));
        settle([helper] { return !helper->property("message").toString().isEmpty(); }, "the revocation");
    };
    built.settleMilliseconds = 300;
    return built;
}

// ---- onboarding, import wizard and software update ----

// These scenes write what their sessions do (a ledger, job files, a
// service registry) into their own fixture folder: never into a live one.
void fixturesOnly(bool live, const char* scene) {
    if (live) {
        throw std::runtime_error(std::string("the ") + scene + " scene draws its own fixtures only");
    }
}

// The folder beside the fixtures' support folder.
std::string fixtureRoot(const std::string& supportDir) {
    return supportDir.substr(0, supportDir.rfind('/'));
}

// Onboarding after the owner pressed steps 1 and 2: the ledger set up (signed
// with the fixtures' key), the agent registered through the service registry
// from the build tree's app bundle (its agent property list passes the bundle
// check), Full Disk Access as the probe finds it in the fixtures' home.
Built onboardingDone(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "onboarding-done");
    const std::string root = fixtureRoot(supportDir);
    const std::string registry = root + "/service-management";
    const std::string home = root + "/home";
    ::mkdir(registry.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
    const std::string bundle = MARNOW_BUILD_BUNDLE;
    AgentServiceSettings settings;
    settings.bundle = bundle;
    settings.registryDirectory = registry;
    settings.registryRequested = true;
    auto registration = std::make_shared<AgentRegistration>(
        std::make_shared<RegistryFileAgentService>(settings), [] {},
        [bundle] { return AgentRegistration::checkBundle(bundle); }, false);
    auto signer = test::SupportFixture(root).signer();

    OnboardingSession::Operations operations;
    operations.readAgentStatus = [registration] { return readyFuture(registration->status()); };
    operations.registerAgent = [registration] { return readyFuture(registration->registerAgent()); };
    operations.openLoginItems = [] {};
    operations.openFullDiskAccess = [] {};
    operations.fdaStatus = [home] { return readyFuture(FullDiskAccess::probe(home)); };
    operations.initializeLedger = [supportDir, signer] {
        ::mkdir(supportDir.c_str(), 0700);
        (void)LedgerFile(supportDir, signer).update([](HashLedger&) {});
    };
    operations.signer = signer;
    // The registry starts nothing: the owner starts marnowd.
    operations.serviceManagerStarts = registration->serviceManagerStarts();
    auto* session = new OnboardingSession(supportDir, std::move(operations), owner);
    QFuture<void> ledger = session->initializeLedgerStep();
    settle([ledger] { return ledger.isFinished(); }, "the ledger step");
    QFuture<void> agent = session->enableAgentStep();
    settle([agent] { return agent.isFinished(); }, "the scheduler step");
    if (!session->ledgerReady() || session->agentStatus() != AgentStatus::enabled) {
        throw std::runtime_error("onboarding is not done: " + session->message().toStdString());
    }
    return Built{QStringLiteral("OnboardingView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                 [session] { return !session->busy() && session->isSetupComplete(); }};
}

// Launchd property lists of other people (tests/fixtures/launchd-plists) as
// they would lie in the owner's LaunchAgents folder: the restic backup twice
// (loaded in launchd, and a copy in Downloads with the same label), two that
// stay native, two that are not the owner's and one without a label. The
// notes are the app bundle's (the build tree's Contents/Resources).
ImportWizardSession* importWizard(QObject* owner, const std::string& supportDir) {
    const std::string fixtures = MARNOW_SOURCE_DIR "/tests/fixtures/launchd-plists/";
    const std::string home = "/Users/owner";
    const std::pair<const char*, std::string> lists[] = {
        {"erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist",
         home + "/Library/LaunchAgents/com.github.erikw.restic-backup.plist"},
        {"erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist",
         home + "/Downloads/com.github.erikw.restic-backup.plist"},
        {"benpbolton__slack-autostatus__slack-autostatus.plist",
         home + "/Library/LaunchAgents/slack-autostatus.plist"},
        {"prometheus__node_exporter__io.prometheus.node_exporter.plist",
         home + "/Library/LaunchAgents/io.prometheus.node_exporter.plist"},
        {"gkze__config__com.openssh.ssh-add.plist", home + "/Library/LaunchAgents/com.openssh.ssh-add.plist"},
        {"tungd__dotfiles__com.github.yabai.plist", home + "/Library/LaunchAgents/com.github.yabai.plist"},
        {"Schoonology__on-air__launchd.plist", home + "/Library/LaunchAgents/on-air.plist"},
    };
    std::vector<ImportCandidate> candidates;
    for (const auto& [file, path] : lists) {
        candidates.push_back({path, test::SupportFixture::readFile(fixtures + file), PlistDomain::userAgent});
    }
    const JobNotes notes =
        JobNotesFile::merged(std::string(MARNOW_BUILD_BUNDLE "/Contents/Resources/job-notes.json"),
                             JobNotesFile::overridePath(supportDir));
    ImportWizardModel model(candidates, {"com.github.erikw.restic-backup"}, {}, notes, home,
                            [](const std::string&) { return true; });
    ::mkdir(supportDir.c_str(), 0700);
    return new ImportWizardSession(std::move(model), supportDir, ImportWizardSettings{}, owner);
}

// "import": the checklist with both restic lists ticked by the owner (their
// risks keep them from being ticked by default); "import-done": after
// "Import", one line imported and one skipped for the same label.
Built importScene(QObject* owner, const std::string& supportDir, bool live, bool commit) {
    fixturesOnly(live, commit ? "import-done" : "import");
    ImportWizardSession* session = importWizard(owner, supportDir);
    for (const char* folder : {"/Library/LaunchAgents/", "/Downloads/"}) {
        session->setSelected(std::string("/Users/owner") + folder + "com.github.erikw.restic-backup.plist",
                             true);
    }
    if (session->selectedCount() != 2) {
        throw std::runtime_error("the restic lists cannot be ticked");
    }
    if (commit) {
        session->commit();
    }
    return Built{QStringLiteral("ImportWizardView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                 [] { return true; }};
}

// "Check for Updates…" over a file:// feed offering the next version, signed
// with a key made for the scene; the check has run.
Built updateAvailable(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "update-available");
    AppUpdater* updater =
        test::makeUpdateScene("available", fixtureRoot(supportDir), MARNOW_PROJECT_VERSION).release();
    updater->setParent(owner);
    QFuture<std::optional<std::string>> check = updater->check();
    settle([check] { return check.isFinished(); }, "the update check");
    if (updater->outcome().isEmpty()) {
        throw std::runtime_error("the update check gave no line");
    }
    return Built{QStringLiteral("UpdateCheckView"),
                 {{QStringLiteral("updater"), QVariant::fromValue(static_cast<QObject*>(updater))}},
                 [] { return true; }};
}

// ---- settings edited by hand, root jobs the helper refuses ----

// The settings window after a Save that met a hand edit made while it was
// open: the reload prompt at the top of the form.
Built settingsConflict(QObject* owner, const std::string& supportDir) {
    ::mkdir((supportDir + "/run").c_str(), 0700);
    const std::string file = supportDir + "/settings.json";
    test::SupportFixture::writeFile(file, "{\"maxConcurrentRuns\": 3}\n");
    SettingsSession* session = settingsSession(owner, supportDir);
    session->setCap(5);
    test::SupportFixture::writeFile(file, "{\"maxConcurrentRuns\": 3, \"networkWaitEnabled\": false}\n");
    QFuture<bool> saved = session->save();
    settle([saved] { return saved.isFinished(); }, "the save");
    if (!session->conflictText()) {
        throw std::runtime_error("the save met no conflict");
    }
    return Built{QStringLiteral("SettingsView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                 [] { return true; }};
}

// The settings window's root jobs section, scrolled to its end: `refused`,
// a helper that turns this copy of the app away after an approval went
// through (as after a reinstall); otherwise an approval whose administrator
// password was not accepted.
Built rootJobsSection(QObject* owner, const std::string& supportDir, bool refused) {
    ::mkdir((supportDir + "/run").c_str(), 0700);
    test::RootHelperScene scene = test::rootHelperScene(supportDir, "approvals");
    if (!refused) {
        scene.authorization->setForm(std::nullopt);
        scene.authorization->setRefusal(AdminAuthorizationAnswer::Kind::denied);
    }
    RootHelperSession* root = scene.session.release();
    root->setParent(owner);
    QFuture<void> refreshed = root->refresh();
    settle([refreshed] { return refreshed.isFinished(); }, "the root jobs");
    root->beginApproval(std::string("com.example.rotate-logs"));
    QFuture<void> approved = root->confirmApproval();
    settle([approved] { return approved.isFinished(); }, "the approval");
    if (refused) {
        // Reinstalled: the helper no longer accepts this process.
        scene.helper->answer(HelperVerb::list, test::ScriptedHelper::turnedAway());
        QFuture<void> again = root->refresh();
        settle([again] { return again.isFinished(); }, "the root jobs again");
    }
    SettingsSession* session = settingsSession(owner, supportDir);
    Built built{QStringLiteral("SettingsView"),
                {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))},
                 {QStringLiteral("rootHelper"), QVariant::fromValue(static_cast<QObject*>(root))}},
                [] { return true; }};
    built.arrange = scrollSettingsToEnd;
    return built;
}

// The settings window over a settings.json with one value the scheduler
// cannot use (and the macOS editor default): the top of the form.
Built settingsBadValue(QObject* owner, const std::string& supportDir) {
    ::mkdir((supportDir + "/run").c_str(), 0700);
    test::SupportFixture::writeFile(
        supportDir + "/settings.json",
        "{\"maxConcurrentRuns\": 5000, \"niceFloor\": 10, \"editorBundleID\": \"com.apple.TextEdit\"}\n");
    SettingsSession* session = settingsSession(owner, supportDir);
    return Built{QStringLiteral("SettingsView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                 [] { return true; }};
}

// ---- the owner's approval sheet ----

const char* const kAgentLabel = "com.example.tidy-downloads";
const char* const kPhotosLabel = "com.example.sync-photos";

// The job list's jobs, and one an agent wrote: it waits for approval.
void approvalFixture(const test::SupportFixture& fixture) {
    jobListFixture(fixture);
    fixture.writeJob(
        std::string(R"({"label":")") + kAgentLabel +
        R"json(","argv":["/usr/bin/python3","-c",)json"
        R"json("import pathlib, time\nfor f in pathlib.Path.home().joinpath('Downloads').iterdir():\n)json"
        R"json(    if time.time() - f.stat().st_mtime > 30 * 86400: f.unlink()"],)json"
        R"json("env":{"PYTHONDONTWRITEBYTECODE":"1"},"notes":"Deletes downloads older than 30 days",)json"
        R"json("triggers":{"calendar":[{"hour":4,"minute":0}]}})json");
}

// scene: "approval-row" (the job list with the row that waits, before its
// "Review and Approve…"), "approval-schedule" (the schedule editor's Save of a new interval
// for com.example.sync-photos, its approval sheet in front), "approval-agent"
// ("Review and Approve…" of the job an agent wrote) or
// "approval-wrong-password" (the same after a wrong password). Fixtures only:
// nothing is approved.
Built approvalScene(QObject* owner, const std::string& supportDir, bool live, const std::string& scene) {
    fixturesOnly(live, scene.c_str());
    auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock");
    // The product's password check over a stand-in for PAM's modules.
    OwnerApprovals* approvals = test::standInApprovals(owner).release();
    JobListSeams seams;
    seams.client = client;
    seams.now = [] { return Date(1'743'163'200); };
    seams.store = JobStoreSeams{nullptr, test::SupportFixture(fixtureRoot(supportDir)).signer()};
    seams.approvals = approvals;
    auto* model = new JobListModel(supportDir, std::move(seams), owner);
    auto* sheets = new JobListSheets(model, owner);
    // The schedule editor's store signs with the fixtures' key, as the
    // list's does: an approval can be recorded, so the sheet is shown.
    sheets->setFactory(
        JobListSheets::Sheet::schedule,
        [supportDir, client, approvals](const std::string& label, std::optional<Date> anchor) {
            const JobStore store = test::SupportFixture(fixtureRoot(supportDir)).store();
            const JobStore::ReadResult read = store.readWithIdentity(label);
            return readyFuture(JobListSheets::Build([store, client, approvals, label, anchor, read] {
                auto editor = std::make_unique<JobEditor>(store, client, ScriptEditorSession::defaultSleep());
                editor->setApprovals(approvals);
                return std::unique_ptr<QObject>(ScheduleEditorSession::make(
                    label, std::move(editor), std::make_shared<FixedScheduleClock>(Date(1'743'163'200)),
                    anchor, read));
            }));
        });

    auto step = std::make_shared<int>(0);
    std::function<bool()> published = [model, sheets, approvals, step, scene] {
        if (model->rows().empty()) {
            return false;
        }
        if (scene == "approval-row") {
            const std::optional<JobRow> row = model->row(kAgentLabel);
            return row && row->awaitsApproval;
        }
        if (*step == 0) {
            *step = 1;
            if (scene == "approval-schedule") {
                sheets->openSchedule(QString::fromUtf8(kPhotosLabel));
            } else {
                model->reviewAndApprove(QString::fromUtf8(kAgentLabel));
            }
            return false;
        }
        if (scene == "approval-schedule" && *step == 1 && approvals->current() == nullptr) {
            // The sheet opens once its job file is read.
            auto* editor = qobject_cast<ScheduleEditorSession*>(sheets->activeSession());
            if (editor == nullptr || editor->saving()) {
                return false;
            }
            editor->setIntervalNumber(30);
            editor->requestSave();
            return false;
        }
        OwnerApprovalSession* sheet = approvals->current();
        if (sheet == nullptr) {
            return false;
        }
        if (scene == "approval-wrong-password") {
            if (*step == 1) {
                *step = 2;
                sheet->approve(QStringLiteral("not my password"));
                return false;
            }
            return !sheet->checking() && !sheet->message().isEmpty();
        }
        return true;
    };
    return Built{QStringLiteral("JobListView"),
                 {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model))},
                  {QStringLiteral("sheets"), QVariant::fromValue(static_cast<QObject*>(sheets))},
                  {QStringLiteral("approvals"), QVariant::fromValue(static_cast<QObject*>(approvals))}},
                 published};
}

// ---- outside text with markup, sheets in a small window, Linux words ----

// Text an agent may write into a job file that Qt would format as HTML: bold,
// white (hidden on the light tool tip) and an image fetched on hover.
const char* const kMarkupNotes =
    R"(<b>Bold</b><font color="#ffffff">hidden</font><img src="file:///nonexistent/marnow-markup.png"> notes)";
// The same without a slash, for file and folder names.
const char* const kMarkupName = "<b>bold<font color=#ffffff>hidden<img src=x.png>";
const char* const kMarkupLabel = "com.example.markup-notes";
const char* const kMarkupInvalidLabel = "com.example.markup-reason";

std::string jsonText(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

// A job whose notes and log path hold markup, and one whose validation
// reason quotes a markup path condition (written as an agent could: the
// store would refuse it).
void markupFixture(const test::SupportFixture& fixture, const std::string& logs) {
    const std::string log = logs + "/" + kMarkupName + ".log";
    fixture.writeJob(std::string(R"({"label":")") + kMarkupLabel +
                     R"(","argv":["/bin/sh","-c","date"],"notes":)" + jsonText(kMarkupNotes) +
                     R"(,"stdout":)" + jsonText(log) + R"(,"triggers":{"interval":3600}})");
    fixture.approve(kMarkupLabel);
    test::SupportFixture::writeFile(log, "started <b>run</b> 1\nfinished\n");
    fixture.appendRun(RunRecord(kMarkupLabel, "schedule", Date(1'743'160'000), 4101, 0, false,
                                RecordedExit(RecordedExit::Kind::status, 0, Date(1'743'160'004))));
    fixture.writeRawJob(kMarkupInvalidLabel,
                        std::string(R"({"label":")") + kMarkupInvalidLabel +
                            R"(","argv":["/bin/sh","-c","date"],"triggers":{"keepAlive":{"mode":"always",)"
                            R"("pathState":{"<b>x</b><img src=y.png>":true}}}})");
}

// Shows the plain tool tip `tip` of the job row `label` of a job list.
std::function<void(QObject*)> showRowTip(const std::string& label, const char* tip) {
    return [label, tip](QObject* view) {
        QVariant row;
        QMetaObject::invokeMethod(view, "rowView", Q_RETURN_ARG(QVariant, row),
                                  Q_ARG(QVariant, QString::fromStdString(label)));
        auto* rowView = row.value<QObject*>();
        QObject* found =
            rowView != nullptr ? rowView->findChild<QObject*>(QString::fromLatin1(tip)) : nullptr;
        if (found == nullptr) {
            throw std::runtime_error(std::string("no ") + tip + " in the row of " + label);
        }
        found->setProperty("visible", true);
    };
}

// "joblist-markup" (the notes' hover text shown), "joblist-markup-reason"
// (the status's hover text with the reason), "joblist-small-schedule" (the
// schedule editor in the main window at its smallest, 1100 by 480).
Built textJobList(QObject* owner, const std::string& supportDir, bool live, const std::string& scene) {
    fixturesOnly(live, scene.c_str());
    auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock");
    JobListSeams seams;
    seams.client = client;
    seams.now = [] { return Date(1'743'163'200); };
    seams.store = JobStoreSeams{nullptr, test::SupportFixture(fixtureRoot(supportDir)).signer()};
    auto* model = new JobListModel(supportDir, std::move(seams), owner);
    auto* sheets = new JobListSheets(model, owner);
    sheets->setFactory(JobListSheets::Sheet::schedule,
                       JobListSheets::scheduleEditor(
                           supportDir, client, std::make_shared<FixedScheduleClock>(Date(1'743'163'200))));
    sheets->setFactory(JobListSheets::Sheet::log, JobListSheets::logViewer(supportDir));
    auto opened = std::make_shared<bool>(false);
    Built built{QStringLiteral("JobListView"),
                {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model))},
                 {QStringLiteral("sheets"), QVariant::fromValue(static_cast<QObject*>(sheets))}},
                [model, sheets, scene, opened] {
                    if (model->rows().empty()) {
                        return false;
                    }
                    if (scene == "joblist-small-schedule") {
                        if (!*opened) {
                            *opened = true;
                            sheets->openSchedule(QString::fromLatin1(kCalendarLabel));
                        }
                        // The sheet opens once its job file is read.
                        return sheets->activeSession() != nullptr;
                    }
                    return true;
                }};
    if (scene == "joblist-markup") {
        built.arrange = showRowTip(kMarkupLabel, "noteTip");
    } else if (scene == "joblist-markup-reason") {
        built.arrange = showRowTip(kMarkupInvalidLabel, "statusTip");
    }
    return built;
}

// The log sheet of the markup job, its note's hover text shown.
Built markupLog(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "logviewer-markup");
    Built built = logViewer(owner, supportDir, kMarkupLabel, false);
    built.arrange = [](QObject* view) {
        QObject* tip = view->findChild<QObject*>(QStringLiteral("logNoteTip"));
        if (tip == nullptr) {
            throw std::runtime_error("the log sheet has no logNoteTip");
        }
        tip->setProperty("visible", true);
    };
    return built;
}

// The script sheet of a job that runs no script (a Python module).
void noScriptFixture(const test::SupportFixture& fixture) {
    fixture.writeJob(
        R"({"label":"com.example.web-preview","argv":["/usr/bin/python3","-m","http.server","8000"],)"
        R"("triggers":{"keepAlive":{"mode":"always"}}})");
    fixture.approve("com.example.web-preview");
}

// "Open in Editor" with the editor setting at its default: the desktop's
// default application for shell scripts is a stand-in desktop entry in the
// fixtures' data folder (an xmessage window showing the file, to the right
// of the sheet, gone after 8 s), named by a stand-in xdg-mime (the host may have no
// xdg-utils). The picture is the whole screen: the sheet and the editor.
Built openInEditor(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "script-open-in-editor");
    const std::string root = fixtureRoot(supportDir);
    const std::string data = root + "/data";
    ::mkdir(data.c_str(), 0700);
    ::mkdir((data + "/applications").c_str(), 0700);
    test::SupportFixture::writeFile(data + "/applications/org.example.StandInEditor.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Stand-in editor\n"
                                    "Exec=xmessage -geometry +800+60 -timeout 8 -title \"Stand-in editor\" "
                                    "-file %f\n");
    const std::string xdgMime = root + "/xdg-mime";
    test::SupportFixture::writeFile(xdgMime,
                                    "#!/bin/sh\n[ \"$1 $2\" = \"query default\" ] || exit 1\n"
                                    "case \"$3\" in application/x-shellscript|text/plain) "
                                    "echo org.example.StandInEditor.desktop;; esac\n");
    ::chmod(xdgMime.c_str(), 0755);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The system's folders stay: they hold the MIME database.
    ::setenv("XDG_DATA_DIRS", (data + ":/usr/local/share:/usr/share").c_str(), 1);

    const std::string home = homeOf(supportDir, false);
    const test::SupportFixture fixture(root);
    ScriptPolicy policy(home, {supportDir});
    ScriptFile files(policy, ScriptEditorSession::checkTimeoutSeconds, ScriptFile::defaultGitCandidates(),
                     TrustedChecker::candidates(), [](ScriptKind kind, const std::string& real) {
                         return TrustedChecker::accepts(kind, real);
                     });
    ScriptResolver resolver(home, [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    });
    auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock");
    ScriptEditorParts parts{
        std::make_unique<JobEditor>(fixture.store(), client, ScriptEditorSession::defaultSleep()),
        std::move(files),
        std::move(resolver),
        std::move(policy),
        editorBundleIDFromSettings(supportDir),
        std::make_shared<WorkspaceEditorOpener>(TaskRunner::pool(),
                                                WorkspaceEditorOpener::xdgMimeQuery(xdgMime)),
        nullptr};
    const ScriptEditorSession::Read read = ScriptEditorSession::read(kScriptLabel, parts);
    ScriptEditorSession* session = ScriptEditorSession::make(kScriptLabel, std::move(parts), read).release();
    session->setParent(owner);
    auto done = std::make_shared<bool>(false);
    QObject::connect(session, &ScriptEditorSession::openFinished, owner, [done] { *done = true; });
    session->requestOpenInExternalEditor();
    auto repo = std::make_shared<bool>(false);
    QObject::connect(session, &ScriptEditorSession::repoInfoLoaded, owner, [repo] { *repo = true; });
    Built built{QStringLiteral("ScriptEditorView"),
                {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                [done, repo] { return *done && *repo; }};
    built.wholeScreen = true;
    // The stand-in editor's window is up (xmessage maps it at once).
    built.settleMilliseconds = 1500;
    return built;
}

// The settings window at its narrowest (520 by 760) with the helper waiting
// for approval, whose long status wraps beside its button; scrolled to its
// end, where the root jobs section and its buttons are.
Built settingsFresh(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "settings-window");
    ::mkdir((supportDir + "/run").c_str(), 0700);
    SettingsSession* session = settingsSession(owner, supportDir);
    RootHelperSession* helper = test::rootHelperScene(supportDir, "requiresApproval").session.release();
    helper->setParent(owner);
    QFuture<void> refreshed = helper->refresh();
    settle([refreshed] { return refreshed.isFinished(); }, "the root jobs");
    Built built{QStringLiteral("SettingsView"),
                {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))},
                 {QStringLiteral("rootHelper"), QVariant::fromValue(static_cast<QObject*>(helper))},
                 {QStringLiteral("setupGuideAvailable"), true}},
                [] { return true; }};
    built.arrange = scrollSettingsToEnd;
    return built;
}

// ---- what a running daemon runs, and why ----

// The scene of the stand-in daemon (tests/ui/support/JobListScenes.hpp):
// "daemon", "proposal" or "environment".
std::string daemonSceneOf(const std::string& scene) {
    if (scene == "joblist-agent-sheet" || scene == "joblist-agent-approved") {
        return "proposal";
    }
    return scene == "joblist-approval-small" ? "environment" : "daemon";
}

// The job list over the stand-in daemon's answers, with the owner's
// approval sheet (the product's password check over a stand-in for PAM's
// modules):
//   joblist-waiting          the row whose change waits, its hover text shown
//   joblist-waiting-sheet    its "Review and Approve…" sheet
//   joblist-waiting-off      after its Off: the change set aside
//   joblist-deferred         the hover text of a start waiting for the network
//   joblist-root-refused     the hover text of a root job the helper refused
//   joblist-agent-sheet      the sheet of an agent's proposal that has the job
//                            off
//   joblist-agent-approved   that proposal after its approval
//   joblist-approval-small   the sheet of a file of 14 environment variables
//                            in the main window at its smallest
Built daemonJobList(QObject* owner, const std::string& supportDir, bool live, const std::string& scene) {
    fixturesOnly(live, scene.c_str());
    auto daemon = std::make_shared<test::StandInDaemon>(supportDir);
    OwnerApprovals* approvals = test::standInApprovals(owner).release();
    JobListSeams seams;
    seams.client = daemon;
    seams.now = [] { return Date(test::kSceneNow); };
    seams.store = JobStoreSeams{nullptr, test::SupportFixture(fixtureRoot(supportDir)).signer()};
    seams.approvals = approvals;
    auto* model = new JobListModel(supportDir, std::move(seams), owner);
    auto* sheets = new JobListSheets(model, owner);

    auto step = std::make_shared<int>(0);
    std::function<bool()> published = [model, approvals, step, scene] {
        if (model->rows().empty()) {
            return false;
        }
        if (*step == 0) {
            *step = 1;
            if (scene == "joblist-waiting-sheet") {
                model->reviewAndApprove(QString::fromUtf8(test::kChangedLabel));
            } else if (scene == "joblist-waiting-off") {
                model->setOff(QString::fromUtf8(test::kChangedLabel), true);
            } else if (scene == "joblist-agent-sheet" || scene == "joblist-agent-approved") {
                model->reviewAndApprove(QString::fromUtf8(test::kProposalLabel));
            } else if (scene == "joblist-approval-small") {
                model->reviewAndApprove(QString::fromUtf8(test::kEnvironmentLabel));
            }
            return false;
        }
        if (scene == "joblist-waiting-sheet" || scene == "joblist-approval-small" ||
            scene == "joblist-agent-sheet") {
            return approvals->current() != nullptr;
        }
        if (scene == "joblist-waiting-off") {
            return model->busy().empty() && model->message().has_value();
        }
        if (scene == "joblist-agent-approved") {
            if (*step == 1) {
                if (approvals->current() == nullptr || !approvals->current()->canApprove()) {
                    return false;
                }
                *step = 2;
                approvals->current()->approve(QString::fromUtf8(test::kOwnerPassword));
                return false;
            }
            return model->busy().empty() && !model->turnOnOffer().isEmpty();
        }
        return true;
    };
    Built built{QStringLiteral("JobListView"),
                {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model))},
                 {QStringLiteral("sheets"), QVariant::fromValue(static_cast<QObject*>(sheets))},
                 {QStringLiteral("approvals"), QVariant::fromValue(static_cast<QObject*>(approvals))}},
                published};
    if (scene == "joblist-waiting") {
        built.arrange = showRowTip(test::kChangedLabel, "statusTip");
    } else if (scene == "joblist-deferred") {
        built.arrange = showRowTip(test::kDeferredLabel, "statusTip");
    } else if (scene == "joblist-root-refused") {
        built.arrange = showRowTip(test::kRootLabel, "statusTip");
    }
    return built;
}

// The runs and log of the scene's root job, as its owner (not root) sees
// them: the tool runs as root, so a stand-in refuses the log's opening as
// the system refuses another user.
Built rootLog(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "logviewer-root");
    struct Refusing final : LogFileCalls {
        int open(const char*, int) override {
            errno = EACCES;
            return -1;
        }
    };
    static Refusing refusing;
    std::unique_ptr<LogViewerSession> session;
    try {
        session = LogViewerSession::open(test::kRootLabel, supportDir, TimeZone::utc(),
                                         LogViewerSession::maxTailLines, LogViewerSession::maxTailBytes,
                                         LogViewerSession::Seams{nullptr, &refusing})
                      .result()();
    } catch (const JobEditFailure& failure) {
        throw std::runtime_error(failure.message);
    }
    LogViewerSession* raw = session.release();
    raw->setParent(owner);
    auto published = std::make_shared<bool>(false);
    QObject::connect(raw, &LogViewerSession::published, owner, [published] { *published = true; });
    return Built{QStringLiteral("LogViewerView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(raw))}},
                 [published, raw] { return *published && !raw->loading(); }};
}

// Onboarding as a new owner finds it where systemd runs: nothing done yet.
Built onboardingFresh(QObject* owner, const std::string& supportDir, bool live) {
    fixturesOnly(live, "onboarding-fresh");
    OnboardingSession::Operations operations;
    operations.readAgentStatus = [] { return readyFuture(AgentStatus::notRegistered); };
    operations.registerAgent = [] { return readyFuture(RegistrationOutcome::registered()); };
    operations.openLoginItems = [] {};
    operations.openFullDiskAccess = [] {};
    operations.fdaStatus = [] { return readyFuture(FullDiskAccessStatus::unknown); };
    operations.initializeLedger = [] {};
    operations.signer = test::SupportFixture(fixtureRoot(supportDir)).signer();
    operations.serviceManagerStarts = true;
    auto* session = new OnboardingSession(supportDir, std::move(operations), owner);
    return Built{QStringLiteral("OnboardingView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(session))}},
                 [] { return true; }};
}

}  // namespace

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> all = {
        {"logviewer", QSize(760, 640), "com.example.nightly-backup",
         [](const test::SupportFixture& f, const std::string& logs) { logViewerFixture(f, logs, true); },
         logViewer},
        {"logviewer-nolog", QSize(760, 640), "com.example.nightly-backup",
         [](const test::SupportFixture& f, const std::string& logs) { logViewerFixture(f, logs, false); },
         logViewer},
        // The schedule editor.
        {"schedule-interval", QSize(700, 620), scheduleLabel,
         [](const test::SupportFixture& f, const std::string&) { scheduleFixture(f, "schedule-interval"); },
         [](QObject* owner, const std::string& dir, const std::string& label, bool live) {
             return scheduleEditor(owner, dir, label, live, "schedule-interval");
         }},
        {"schedule-calendar", QSize(700, 620), scheduleLabel,
         [](const test::SupportFixture& f, const std::string&) { scheduleFixture(f, "schedule-calendar"); },
         [](QObject* owner, const std::string& dir, const std::string& label, bool live) {
             return scheduleEditor(owner, dir, label, live, "schedule-calendar");
         }},
        {"schedule-custom", QSize(700, 620), scheduleLabel,
         [](const test::SupportFixture& f, const std::string&) { scheduleFixture(f, "schedule-custom"); },
         [](QObject* owner, const std::string& dir, const std::string& label, bool live) {
             return scheduleEditor(owner, dir, label, live, "schedule-custom");
         }},

        // The script editor.
        {"script-view", QSize(760, 620), kScriptLabel,
         [](const test::SupportFixture& f, const std::string& root) { scriptFixture(f, root, "file"); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return scriptEditor(o, d, l, live, QStringLiteral("read"), false);
         }},
        {"script-edit", QSize(760, 620), kScriptLabel,
         [](const test::SupportFixture& f, const std::string& root) { scriptFixture(f, root, "file"); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return scriptEditor(o, d, l, live, QStringLiteral("edit"), false);
         }},
        {"script-readonly", QSize(760, 620), kScriptLabel,
         [](const test::SupportFixture& f, const std::string& root) { scriptFixture(f, root, "link"); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return scriptEditor(o, d, l, live, QStringLiteral("read"), false);
         }},
        {"script-inline", QSize(760, 620), kScriptLabel,
         [](const test::SupportFixture& f, const std::string& root) { scriptFixture(f, root, "inline"); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return scriptEditor(o, d, l, live, QStringLiteral("read"), true);
         }},

        // The job list window.
        {"joblist-live", QSize(1100, 600), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return jobList(o, d, l, live, "joblist-live");
         }},
        {"joblist-down", QSize(1100, 600), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return jobList(o, d, l, live, "joblist-down");
         }},
        {"joblist-pending", QSize(1100, 600), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return jobList(o, d, l, live, "joblist-pending");
         }},
        {"joblist-sheet", QSize(1100, 600), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return jobList(o, d, l, live, "joblist-sheet");
         }},
        {"joblist-banners", QSize(1100, 600), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return jobList(o, d, l, live, "joblist-banners");
         }},
        // The owner's approval sheet over the job list.
        {"approval-row", QSize(1100, 400), kAgentLabel,
         [](const test::SupportFixture& f, const std::string&) { approvalFixture(f); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return approvalScene(o, d, live, "approval-row");
         }},
        {"approval-schedule", QSize(1100, 760), kPhotosLabel,
         [](const test::SupportFixture& f, const std::string&) { approvalFixture(f); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return approvalScene(o, d, live, "approval-schedule");
         }},
        {"approval-agent", QSize(1100, 760), kAgentLabel,
         [](const test::SupportFixture& f, const std::string&) { approvalFixture(f); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return approvalScene(o, d, live, "approval-agent");
         }},
        {"approval-wrong-password", QSize(1100, 760), kAgentLabel,
         [](const test::SupportFixture& f, const std::string&) { approvalFixture(f); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return approvalScene(o, d, live, "approval-wrong-password");
         }},
        // The settings window and the root jobs (a scripted helper).
        {"settings", QSize(520, 900), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool) { return settings(o, d, false); }},
        {"settings-problems", QSize(520, 900), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool) { return settings(o, d, true); }},
        {"settings-root-outcome", QSize(520, 760), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool) {
             return settingsRootOutcome(o, d);
         }},
        {"approval-sheet", QSize(520, 270), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool) { return approvalSheet(o, d); }},
        {"credentials-prompt", QSize(520, 215), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string&, const std::string&, bool) { return credentialsPrompt(o); }},
        // Onboarding, the import wizard and the software update.
        {"onboarding-done", QSize(560, 500), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return onboardingDone(o, d, live);
         }},
        {"import", QSize(720, 520), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return importScene(o, d, live, false);
         }},
        {"import-done", QSize(720, 520), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return importScene(o, d, live, true);
         }},
        {"update-available", QSize(460, 160), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return updateAvailable(o, d, live);
         }},
        // settings.json edited by hand while the window was open; root jobs
        // of a helper that refuses this copy, and a refused password.
        {"settings-conflict", QSize(520, 600), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             fixturesOnly(live, "settings-conflict");
             return settingsConflict(o, d);
         }},
        {"root-jobs-refused", QSize(520, 900), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             fixturesOnly(live, "root-jobs-refused");
             return rootJobsSection(o, d, true);
         }},
        {"root-jobs-password", QSize(520, 900), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             fixturesOnly(live, "root-jobs-password");
             return rootJobsSection(o, d, false);
         }},
        {"settings-bad-value", QSize(520, 760), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             fixturesOnly(live, "settings-bad-value");
             return settingsBadValue(o, d);
         }},
        // Outside text with markup shown as it stands; sheets in the smallest
        // main window; the Linux words of onboarding and the script sheet.
        {"joblist-markup", QSize(1100, 600), kMarkupLabel,
         [](const test::SupportFixture& f, const std::string& logs) {
             jobListFixture(f);
             markupFixture(f, logs);
         },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return textJobList(o, d, live, "joblist-markup");
         }},
        {"joblist-markup-reason", QSize(1100, 600), kMarkupLabel,
         [](const test::SupportFixture& f, const std::string& logs) {
             jobListFixture(f);
             markupFixture(f, logs);
         },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return textJobList(o, d, live, "joblist-markup-reason");
         }},
        {"logviewer-markup", QSize(760, 640), kMarkupLabel,
         [](const test::SupportFixture& f, const std::string& logs) { markupFixture(f, logs); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return markupLog(o, d, live);
         }},
        {"joblist-small-schedule", QSize(1100, 480), kCalendarLabel,
         [](const test::SupportFixture& f, const std::string&) { jobListFixture(f); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return textJobList(o, d, live, "joblist-small-schedule");
         }},
        {"script-none", QSize(760, 620), "com.example.web-preview",
         [](const test::SupportFixture& f, const std::string&) { noScriptFixture(f); },
         [](QObject* o, const std::string& d, const std::string& l, bool live) {
             return scriptEditor(o, d, l, live, QStringLiteral("read"), false);
         }},
        {"script-open-in-editor", QSize(760, 620), kScriptLabel,
         [](const test::SupportFixture& f, const std::string& root) { scriptFixture(f, root, "file"); },
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return openInEditor(o, d, live);
         }},
        {"settings-window", QSize(520, 760), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return settingsFresh(o, d, live);
         }},
        {"onboarding-fresh", QSize(560, 440), "", [](const test::SupportFixture&, const std::string&) {},
         [](QObject* o, const std::string& d, const std::string&, bool live) {
             return onboardingFresh(o, d, live);
         }},
    };
    // What a running daemon runs, and why (its answers from a stand-in).
    static const std::vector<Scene> daemonScenes = [] {
        std::vector<Scene> made;
        for (const char* name : {"joblist-waiting", "joblist-waiting-sheet", "joblist-waiting-off",
                                 "joblist-deferred", "joblist-root-refused", "joblist-agent-sheet",
                                 "joblist-agent-approved", "joblist-approval-small"}) {
            const std::string scene = name;
            made.push_back({scene, scene == "joblist-approval-small" ? QSize(1100, 452) : QSize(1100, 600),
                            "",
                            [scene](const test::SupportFixture& f, const std::string&) {
                                (void)test::daemonScene(fixtureRoot(f.supportDir()), daemonSceneOf(scene));
                            },
                            [scene](QObject* o, const std::string& d, const std::string&, bool live) {
                                return daemonJobList(o, d, live, scene);
                            }});
        }
        made.push_back({"logviewer-root", QSize(760, 640), "",
                        [](const test::SupportFixture& f, const std::string&) {
                            (void)test::daemonScene(fixtureRoot(f.supportDir()), "daemon");
                        },
                        [](QObject* o, const std::string& d, const std::string&, bool live) {
                            return rootLog(o, d, live);
                        }});
        return made;
    }();
    static const std::vector<Scene> every = [] {
        std::vector<Scene> joined = all;
        joined.insert(joined.end(), daemonScenes.begin(), daemonScenes.end());
        return joined;
    }();
    return every;
}

}  // namespace marnow::ui::shot
