#include "tests/ui/QuickFixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>
#include <set>

#include <QPromise>
#include <atomic>
#include <mutex>

#include "MarnowUI/qml/SymbolImageProvider.hpp"
#include "core/json/JSON.hpp"
#include "core/safety/TrustedChecker.hpp"
#include "tests/ui/support/CommaLocale.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui::test {
namespace {

// `text` as a JSON string literal.
std::string jsonQuoted(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

// A daemon whose answers wait until the test releases them; then each
// request finds no daemon.
class HeldControlClient final : public JobControlClient {
  public:
    QFuture<CtlSendResult> send(const IPCRequest&) const override {
        auto promise = std::make_shared<QPromise<CtlSendResult>>();
        promise->start();
        const std::lock_guard lock(state_->mutex);
        if (state_->released) {
            promise->addResult(CtlTransportError::unreachable("no daemon"));
            promise->finish();
            return promise->future();
        }
        state_->waiting.push_back(promise);
        return promise->future();
    }
    void release() const {
        std::vector<std::shared_ptr<QPromise<CtlSendResult>>> waiting;
        {
            const std::lock_guard lock(state_->mutex);
            state_->released = true;
            waiting.swap(state_->waiting);
        }
        for (const auto& promise : waiting) {
            promise->addResult(CtlTransportError::unreachable("no daemon"));
            promise->finish();
        }
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<QPromise<CtlSendResult>>> waiting;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// A daemon that is down for `list` and holds every other request until
// the test releases them; from then on it is down for every request.
class ListlessControlClient final : public JobControlClient {
  public:
    QFuture<CtlSendResult> send(const IPCRequest& request) const override {
        if (request.verb == IPCVerb::list || released_) {
            QPromise<CtlSendResult> down;
            down.start();
            down.addResult(CtlTransportError::unreachable("no daemon"));
            down.finish();
            return down.future();
        }
        return held.send(request);
    }
    void release() {
        released_ = true;
        held.release();
    }
    HeldControlClient held;

  private:
    std::atomic<bool> released_ = false;
};

namespace {

class FixedFullDiskAccess final : public FullDiskAccessSource {
  public:
    explicit FixedFullDiskAccess(FullDiskAccessStatus status) : status_(status) {}
    QFuture<FullDiskAccessStatus> currentStatus() const override {
        QPromise<FullDiskAccessStatus> promise;
        promise.start();
        promise.addResult(status_);
        promise.finish();
        return promise.future();
    }

  private:
    FullDiskAccessStatus status_;
};

class FixedDetectedPlists final : public DetectedPlistNoticeSource {
  public:
    explicit FixedDetectedPlists(std::vector<DetectedPlistItem> items) : items_(std::move(items)) {}
    QFuture<std::vector<DetectedPlistItem>> activeDetectedPlists() override {
        QPromise<std::vector<DetectedPlistItem>> promise;
        promise.start();
        promise.addResult(items_);
        promise.finish();
        return promise.future();
    }
    QFuture<void> dismissAll(std::vector<DetectedPlistItem>) override {
        items_.clear();
        QPromise<void> promise;
        promise.start();
        promise.finish();
        return promise.future();
    }

  private:
    std::vector<DetectedPlistItem> items_;
};

class FixedRegistration final : public RegistrationStatusSource {
  public:
    explicit FixedRegistration(RegistrationStatus status) : status_(status) {}
    RegistrationStatus currentStatus() const override { return status_; }

  private:
    RegistrationStatus status_;
};

}  // namespace

JobListModel* QuickFixtures::jobList(const QString& scene) {
    const std::string name = scene.toStdString();
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    if (name == "daemon" || name == "proposal" || name == "environment") {
        DaemonScene made = daemonScene(root, name);
        JobListSeams seams;
        seams.client = made.daemon;
        seams.sleep = std::make_shared<BoottimeSleep>();
        seams.now = [] { return Date(kSceneNow); };
        seams.store = JobStoreSeams{nullptr, made.fixture->signer()};
        ownerApprovals_ = standInApprovals(this).release();
        seams.approvals = ownerApprovals_;
        auto* model = new JobListModel(made.fixture->supportDir(), std::move(seams), this);
        daemonScenes_.push_back(std::move(made));
        return model;
    }
    const SupportFixture fixture(root);
    const auto job = [&](const std::string& label, const std::string& triggers, bool enabled, bool approved) {
        fixture.writeJob(R"({"label":")" + label + R"(","argv":["/bin/sh","-c","date"],"enabled":)" +
                         (enabled ? "true" : "false") + R"(,"notes":"The )" + label + R"( job","triggers":)" +
                         triggers + "}");
        if (approved) {
            fixture.approve(label);
        }
    };
    job("a.hourly", R"({"interval":3600})", true, true);
    job("b.disabled", R"({"interval":3600})", false, true);
    job("c.continuous", R"({"keepAlive":{"mode":"always"}})", true, true);
    job("d.calendar", R"({"calendar":[{"hour":2,"minute":0}]})", true, true);
    job("e.unapproved", R"({"interval":600})", true, false);
    job("f.odd", R"({"interval":90})", true, true);
    if (name == "markup") {
        fixture.writeJob(R"({"label":"m.notes","argv":["/bin/sh","-c","date"],"notes":)" +
                         jsonQuoted(kMarkupNotes) + R"(,"triggers":{"interval":3600}})");
        fixture.approve("m.notes");
        // As an agent could write it: the store would refuse it.
        fixture.writeRawJob("m.reason",
                            R"({"label":"m.reason","argv":["/bin/sh","-c","date"],)"
                            R"("triggers":{"keepAlive":{"mode":"always","pathState":{"<b>x</b>":true}}}})");
    }

    auto client = std::make_shared<ListlessControlClient>();
    listless_ = client;
    JobListSeams seams;
    seams.client = client;
    seams.sleep = std::make_shared<BoottimeSleep>();
    seams.now = [] { return Date(1'743'163'200); };
    seams.store = JobStoreSeams{nullptr, fixture.signer()};
    if (name == "banners") {
        seams.fullDiskAccess = std::make_shared<FixedFullDiskAccess>(FullDiskAccessStatus::missing);
        std::vector<DetectedPlistItem> items;
        for (int i = 0; i < 5; ++i) {
            items.push_back(
                {"com.vendor.agent" + std::to_string(5 - i),
                 "/Users/me/Library/LaunchAgents/com.vendor.agent" + std::to_string(5 - i) + ".plist",
                 1'743'000'000 - i, false});
        }
        seams.detectedPlists = std::make_shared<FixedDetectedPlists>(std::move(items));
    }
    if (name == "approvals") {
        ownerApprovals_ = standInApprovals(this).release();
        seams.approvals = ownerApprovals_;
    }
    return new JobListModel(fixture.supportDir(), std::move(seams), this);
}

QString QuickFixtures::ownerPassword() const {
    return QString::fromUtf8(kOwnerPassword);
}

JobListSheets* QuickFixtures::jobListSheets(JobListModel* model, const QString& factories) {
    auto* sheets = new JobListSheets(model, this);
    const std::string kind = factories.toStdString();
    if (kind == "all") {
        const std::string supportDir = model->editor().store().supportDir();
        sheets->setFactory(
            JobListSheets::Sheet::schedule,
            JobListSheets::scheduleEditor(supportDir, listless_,
                                          std::make_shared<FixedScheduleClock>(Date(1'743'163'200))));
        sheets->setFactory(JobListSheets::Sheet::script,
                           JobListSheets::scriptEditor(supportDir, listless_, dir_->path()));
        sheets->setFactory(JobListSheets::Sheet::log, JobListSheets::logViewer(supportDir));
    } else if (kind == "throwing") {
        const auto throwing = [](const std::string&, std::optional<Date>) -> QFuture<JobListSheets::Build> {
            throw JobEditFailure{std::string(400, 'm'), false};
        };
        sheets->setFactory(JobListSheets::Sheet::schedule, throwing);
        sheets->setFactory(JobListSheets::Sheet::script, throwing);
        sheets->setFactory(JobListSheets::Sheet::log, throwing);
    }
    return sheets;
}

ApprovalState* QuickFixtures::approval(bool waiting) {
    return new ApprovalState(
        std::make_unique<FixedRegistration>(waiting ? RegistrationStatus::requiresApproval
                                                    : RegistrationStatus::enabled),
        [] {}, this);
}

QuickFixtures::QuickFixtures(QObject* parent)
    : QObject(parent),
      dir_(std::make_unique<marnow::test::TempDir>("ui-quick")),
      held_(std::make_shared<HeldTasks>()) {}

struct QuickFixtures::Answer {
    mutable std::mutex mutex;
    bool done = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

QuickFixtures::~QuickFixtures() {
    // Questions still open are refused, so that their threads end.
    delete prompt_;
    for (auto& asker : askers_) {
        asker.join();
    }
}

RootHelperSession* QuickFixtures::rootHelper(const QString& scene, bool held) {
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    const SupportFixture fixture(root);
    rootScenes_.push_back(rootHelperScene(fixture.supportDir(), scene.toStdString(),
                                          held ? std::shared_ptr<TaskRunner>(held_) : nullptr));
    RootHelperSession* session = rootScenes_.back().session.get();
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    return session;
}

QStringList QuickFixtures::helperVerbs() const {
    QStringList verbs;
    if (!rootScenes_.empty()) {
        for (const HelperVerb verb : rootScenes_.back().helper->verbs()) {
            verbs.append(QString::fromUtf8(rawValue(verb)));
        }
    }
    return verbs;
}

QStringList QuickFixtures::authorizationReasons() const {
    QStringList reasons;
    if (!rootScenes_.empty()) {
        for (const auto& reason : rootScenes_.back().authorization->reasons()) {
            reasons.append(QString::fromStdString(reason));
        }
    }
    return reasons;
}

OnboardingSession* QuickFixtures::onboarding(const QString& scene) {
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    onboardingCalls_ = std::make_shared<OnboardingCalls>();
    auto session = makeOnboardingScene(scene.toStdString(), root, held_, onboardingCalls_);
    if (!session) {
        return nullptr;
    }
    session->setParent(this);
    return session.release();
}

ImportWizardSession* QuickFixtures::importWizard(const QString& scene) {
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    auto session = makeImportWizardScene(scene.toStdString(), root);
    if (!session) {
        return nullptr;
    }
    session->setParent(this);
    return session.release();
}

AppUpdater* QuickFixtures::updater(const QString& scene) {
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    auto updater = makeUpdateScene(scene.toStdString(), root, "1.2.0");
    if (!updater) {
        return nullptr;
    }
    updater->setParent(this);
    return updater.release();
}

int QuickFixtures::onboardingCalls(const QString& what) const {
    const auto found = onboardingCalls_->counts.find(what.toStdString());
    return found == onboardingCalls_->counts.end() ? 0 : found->second;
}

SettingsSession* QuickFixtures::settings(const QString& scene) {
    const std::string name = scene.toStdString();
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    const SupportFixture fixture(root);
    ::mkdir((fixture.supportDir() + "/run").c_str(), 0700);
    if (name == "unreadable") {
        SupportFixture::writeFile(fixture.supportDir() + "/settings.json", "{ not json");
    } else if (name == "capped") {
        SupportFixture::writeFile(fixture.supportDir() + "/settings.json",
                                  R"({"maxConcurrentRuns":3,"niceFloor":3})");
    }
    // No daemon listens there.
    auto session = SettingsSession::open(
        fixture.supportDir(),
        std::make_shared<LiveJobControlClient>(fixture.supportDir() + "/run/control.sock", 2.0),
        std::make_shared<ImmediateSleep>());
    session->setParent(this);
    settingsPath_ = fixture.supportDir() + "/settings.json";
    // The view shows the file as read.
    test::spinUntil([&] { return session->loaded(); });
    return session.release();
}

void QuickFixtures::writeSettings(const QString& bytes) {
    SupportFixture::writeFile(settingsPath_, bytes.toStdString());
}

bool QuickFixtures::useCommaNumbers(bool on) {
    return test::useCommaNumbers(on);
}

CredentialsPrompt* QuickFixtures::credentialsPrompt() {
    if (prompt_ == nullptr) {
        prompt_ = new CredentialsPrompt(QStringLiteral("owner"), nullptr);
        QQmlEngine::setObjectOwnership(prompt_, QQmlEngine::CppOwnership);
    }
    return prompt_;
}

void QuickFixtures::askCredentials(const QString& reason) {
    answer_ = std::make_shared<Answer>();
    askers_.emplace_back(
        [seam = credentialsPrompt()->seam(), reason = reason.toStdString(), answer = answer_] {
            std::optional<AdminCredentials> got = seam(reason);
            const std::lock_guard lock(answer->mutex);
            answer->done = true;
            if (got) {
                answer->user = got->user;
                answer->password = got->password;
            }
        });
}

QVariantMap QuickFixtures::credentialsAnswer() const {
    QVariantMap map;
    if (!answer_) {
        return map;
    }
    const std::lock_guard lock(answer_->mutex);
    map.insert(QStringLiteral("done"), answer_->done);
    if (answer_->user) {
        map.insert(QStringLiteral("user"), QString::fromStdString(*answer_->user));
        map.insert(QStringLiteral("password"), QString::fromStdString(*answer_->password));
    }
    return map;
}

LogViewerSession* QuickFixtures::logViewer(const QString& scene) {
    const std::string name = scene.toStdString();
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    const SupportFixture fixture(root);
    const std::string out = name == "markup" ? root + "/" + kMarkupName + ".log" : root + "/out.log";
    const std::string err = root + "/err.log";
    const std::string label = "com.example.shots";

    std::string outputs;
    if (name == "markup") {
        outputs = R"(,"stdout":)" + jsonQuoted(out);
    } else if (name == "noLog") {
        outputs = R"(,"stdout":"/dev/null","stderr":"/dev/null")";
    } else if (name == "oneStream" || name == "noRuns" || name == "long" || name == "empty") {
        outputs = R"(,"stdout":")" + out + "\"";
    } else {
        outputs = R"(,"stdout":")" + out + R"(","stderr":")" + err + "\"";
    }
    if (name == "root") {
        // A root job: the helper starts it, and the daemon records each
        // start the helper made (its end unknown).
        fixture.writeRawJob(label, R"({"label":")" + label +
                                       R"(","argv":["/usr/bin/id"],"triggers":{"interval":600},)"
                                       R"("policy":{"runAs":"root"})" +
                                       outputs + "}");
    } else {
        fixture.writeJob(R"({"label":")" + label +
                         R"(","argv":["/bin/sh","-c","date"],"triggers":{"interval":600})" + outputs + "}");
    }
    std::string lines;
    const int count = name == "long" ? 2100 : name == "empty" ? 0 : 300;
    for (int i = 1; i <= count; ++i) {
        lines += "line " + std::to_string(i) + (i % 50 == 0 ? " " + std::string(400, '=') : "") + "\n";
    }
    SupportFixture::writeFile(out, lines);
    SupportFixture::writeFile(err, "warning one\nwarning two\nwarning three\n");
    if (name == "root") {
        // A start the helper refused before the job was approved there.
        fixture.appendRunLine(R"({"exit":{"at":1740819307,"exitKind":"unknown"},"label":")" + label +
                              R"(","queuedMs":0,"skipReason":"not approved in the helper: approve it in )"
                              R"(Settings \u2192 Root jobs","skippedOverlap":false,"startedAt":1740819307,)"
                              R"("trigger":"schedule"})");
        for (int i = 0; i < 2; ++i) {
            const std::string start = std::to_string(1'740'819'907 + i * 600);
            fixture.appendRunLine(R"({"exit":{"at":)" + start + R"(,"exitKind":"unknown"},"label":")" +
                                  label +
                                  R"(","queuedMs":0,"runBy":"helper","skippedOverlap":false,"startedAt":)" +
                                  start + R"(,"trigger":"schedule"})");
        }
    } else if (name != "noRuns") {
        const int runs = name == "noLog" ? 2 : 3;
        for (int i = 0; i < runs; ++i) {
            const double start = 1'740'819'907 + i * 600;
            fixture.appendRun(
                RunRecord(label, "schedule", Date(start), 100 + i, 0, false,
                          RecordedExit(i == 2 ? RecordedExit::Kind::signal : RecordedExit::Kind::status,
                                       i == 2 ? 15 : i, Date(start + 2.5))));
        }
    }

    LogViewerSession::Seams seams;
    if (name == "held") {
        seams.tasks = held_;
    }
    QFuture<LogViewerSession::Made> made =
        LogViewerSession::open(label, fixture.supportDir(), TimeZone::utc(), LogViewerSession::maxTailLines,
                               LogViewerSession::maxTailBytes, seams);
    if (name == "held") {
        // The job file's read; the refreshes stay held.
        held_->run(held_->size() - 1);
    }
    auto session = made.result()();
    session->setParent(this);
    return session.release();
}

ScheduleEditorSession* QuickFixtures::scheduleEditor(const QString& scene) {
    const std::string name = scene.toStdString();
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    ::mkdir(root.c_str(), 0700);
    const SupportFixture fixture(root);
    const std::string label = "com.example.shots";
    std::string triggers = R"({"interval":5400,"manual":true})";
    if (name == "custom") {
        triggers = R"({"interval":600,"atStart":true,"calendar":[{"minute":0,"hour":9}],)"
                   R"("keepAlive":{"mode":"crashed"},"watchPaths":["/tmp/inbox"]})";
    } else if (name == "legacy") {
        triggers = R"({"manual":true,"keepAlive":{"mode":"onFailure"}})";
    } else if (name == "calendar") {
        triggers = R"({"calendar":[{"weekday":7,"hour":9,"minute":30},{"weekday":0,"minute":15},)"
                   R"({"weekday":-1,"hour":8,"minute":0}]})";
    }
    // As it stands: the calendar scene holds a weekday validation refuses.
    fixture.writeRawJob(
        label, JobDefinition::decode(R"({"label":")" + label +
                                     R"(","argv":["/bin/sh","-c","date"],"triggers":)" + triggers + "}")
                   .encoded());
    fixture.approve(label);

    std::shared_ptr<const JobControlClient> client;
    if (name == "held") {
        heldClient_ = std::make_shared<HeldControlClient>();
        client = heldClient_;
    } else {
        // No daemon listens there.
        client = std::make_shared<LiveJobControlClient>(fixture.supportDir() + "/run/control.sock", 2.0);
    }
    auto editor = std::make_unique<JobEditor>(fixture.store(), client, std::make_shared<ImmediateSleep>());
    auto clock = std::make_shared<FixedScheduleClock>(Date(1'743'163'200));
    JobStore::ReadResult read = editor->read(label);
    auto session =
        ScheduleEditorSession::make(label, std::move(editor), clock, std::nullopt, std::move(read));
    session->setParent(this);
    return session.release();
}

void QuickFixtures::releaseControl() {
    if (listless_) {
        listless_->release();
    }
    if (heldClient_) {
        static_cast<const HeldControlClient&>(*heldClient_).release();
    }
}

ScriptEditorSession* QuickFixtures::scriptEditor(const QString& scene) {
    const std::string name = scene.toStdString();
    const std::string root = dir_->path() + "/" + std::to_string(++scenes_);
    const std::string home = root + "/home";
    for (const std::string& folder : {root, home, home + "/scripts"}) {
        ::mkdir(folder.c_str(), 0700);
    }
    const SupportFixture fixture(root);
    const std::string label = "com.example.shots";
    const std::string script =
        home + "/scripts/" + (name == "markup" ? std::string(kMarkupName) + ".sh" : std::string("backup.sh"));
    SupportFixture::writeFile(script, "#!/bin/bash\necho backing up\nrsync -a ~/Documents /Volumes/Backup\n");
    std::string argv = R"("/bin/bash",)" + jsonQuoted(script);
    if (name == "markup") {
        // A work tree on a branch whose name is markup.
        const std::string git =
            "git -C '" + home + "/scripts' -c user.name=Owner -c user.email=o@example.com ";
        if (std::system((git + "init -q -b '<b>bold<i>italic' && " + git + "add -A && " + git +
                         "commit -q -m scripts")
                            .c_str()) != 0) {
            return nullptr;
        }
    } else if (name == "inline") {
        argv = R"("/bin/bash","-c","echo inline")";
    } else if (name == "none") {
        argv = R"("/usr/bin/python3","-m","http.server")";
    } else if (name == "readonly") {
        const std::string link = home + "/scripts/linked.sh";
        ::symlink(script.c_str(), link.c_str());
        argv = R"("/bin/bash",")" + link + "\"";
    }
    fixture.writeJob(R"({"label":")" + label + R"(","argv":[)" + argv + R"(],"triggers":{"interval":600}})");
    fixture.approve(label);
    if (name == "longEditor") {
        SupportFixture::writeFile(fixture.supportDir() + "/settings.json",
                                  R"({"editorBundleID":"org.example.)" + std::string(90, 'e') + R"("})");
    }
    if (name == "file" || name == "held") {
        scriptPath_ = script;
    }

    const std::string support = fixture.supportDir();
    ScriptPolicy policy(home, {support});
    auto editor = std::make_unique<JobEditor>(
        fixture.store(), std::make_shared<LiveJobControlClient>(support + "/run/control.sock", 2.0),
        std::make_shared<ImmediateSleep>());
    ScriptFile files(
        policy, 10.0, {"/usr/bin/git"}, TrustedChecker::candidates(),
        [](ScriptKind kind, const std::string& real) { return TrustedChecker::accepts(kind, real); });
    ScriptResolver resolver(home, [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    });
    ScriptEditorParts parts{
        std::move(editor), std::move(files), std::move(resolver), std::move(policy),
        editorBundleIDFromSettings(support),
        // A desktop that names no default application.
        std::make_shared<WorkspaceEditorOpener>(
            TaskRunner::pool(), [](const std::string&) { return DefaultApplicationAnswer{}; }),
        name == "held" ? std::shared_ptr<TaskRunner>(held_) : nullptr,
        // The held scene steps through what a save does: the watch's
        // wake-ups, which may come at any step, ask for nothing there.
        name != "held"};
    const ScriptEditorSession::Read read = ScriptEditorSession::read(label, parts);
    auto session = ScriptEditorSession::make(label, std::move(parts), read);
    session->setParent(this);
    return session.release();
}

void QuickFixtures::writeScript(const QString& text) {
    SupportFixture::writeFile(scriptPath_, text.toStdString());
}

void QuickFixtures::runHeldTasks() {
    held_->runAll();
}

int QuickFixtures::heldTaskCount() const {
    return static_cast<int>(held_->size());
}

QStringList QuickFixtures::symbolNames() const {
    return SymbolImageProvider::names();
}

QString QuickFixtures::markup() const {
    return QString::fromUtf8(kMarkupNotes);
}

QString QuickFixtures::markupName() const {
    return QString::fromUtf8(kMarkupName);
}

QVariantList QuickFixtures::shownTexts(QQuickItem* item) const {
    QVariantList shown;
    if (item == nullptr || item->window() == nullptr) {
        return shown;
    }
    const std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
        if (!at->isVisible()) {
            return;
        }
        if (at->inherits("QQuickText") || at->inherits("QQuickTextEdit")) {
            // Text.PlainText and TextEdit.PlainText are Qt::PlainText.
            shown.append(
                QVariantMap{{QStringLiteral("text"), at->property("text")},
                            {QStringLiteral("plain"), at->property("textFormat").toInt() == Qt::PlainText}});
        }
        for (QQuickItem* child : at->childItems()) {
            walk(child);
        }
    };
    walk(item->window()->contentItem());
    return shown;
}

QStringList QuickFixtures::symbolNamesUsed() const {
    // SymbolIcon { name: "…" } and Theme.symbol("…", …) with a literal name.
    static const QRegularExpression named(QStringLiteral(R"re(SymbolIcon\s*\{[^}]*?\bname:\s*"([^"]+)")re"));
    static const QRegularExpression called(QStringLiteral(R"re(Theme\.symbol\(\s*"([^"]+)")re"));
    std::set<QString> names;
    const QDir folder(QStringLiteral(MARNOW_SOURCE_DIR "/MarnowUI/qml"));
    for (const QString& file : folder.entryList({QStringLiteral("*.qml")}, QDir::Files)) {
        QFile source(folder.filePath(file));
        if (!source.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromUtf8(source.readAll());
        for (const QRegularExpression* pattern : {&named, &called}) {
            auto matches = pattern->globalMatch(text);
            while (matches.hasNext()) {
                names.insert(matches.next().captured(1));
            }
        }
    }
    return QStringList(names.begin(), names.end());
}

}  // namespace marnow::ui::test
