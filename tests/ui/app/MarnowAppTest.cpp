// MarnowApp over a temporary home and a small app bundle of the test's own,
// with its real windows (offscreen): the production factories (wrapped to
// count their calls) and sessions, a fake service manager behind the agent
// registration.
#include "programs/Marnow/MarnowApp.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "MarnowUI/qml/QmlSupport.hpp"
#include "core/crypto/Base64.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

namespace fs = std::filesystem;
using ui::test::awaitCondition;
using ui::test::awaitFuture;

class FakeAgentService final : public AgentService {
  public:
    std::int64_t status() const override { return value.load(); }
    void registerService() override { value = 1; }
    void unregisterService() override { value = 0; }

    std::atomic<std::int64_t> value{0};
};

const char* const kBundledNotes = R"({
  "com.example.backup": {"displayName": "Backup", "summary": "bundled", "recommendedMode": "calendar",
                         "calendar": "02:00", "reason": "quiet hours"}
})";
const char* const kUserNotes = R"({
  "com.example.backup": {"summary": "mine", "recommendedMode": "manual", "reason": "I run it myself"}
})";

std::vector<std::string> entriesUnder(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry.path().string());
    }
    return entries;
}

class MarnowAppTest : public ::testing::Test {
  protected:
    MarnowAppTest() {
        ::mkdir(dir_.file("home").c_str(), 0700);
        installMarnowUi(engine_);
    }

    // A bundle with job notes and an Info.plist, which names an update feed
    // when `feed` is given.
    std::string bundle(const std::string& feed = {}) const {
        const std::string path = dir_.file("Marnow.app");
        fs::create_directories(path + "/Contents/Resources");
        marnow::test::writeFile(path + "/Contents/Resources/job-notes.json", kBundledNotes, 0644);
        std::string entries;
        if (!feed.empty()) {
            entries = "<key>MRNUpdateFeed</key><string>" + feed +
                      "</string><key>MRNUpdatePublicKey</key><string>" +
                      base64::encode(std::string(32, 'k')) + "</string>";
        }
        marnow::test::writeFile(path + "/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleShortVersionString</key><string>0.1.0</string>" +
                                    entries + "</dict></plist>\n",
                                0644);
        return path;
    }

    MarnowAppEnvironment environment(std::optional<std::string> bundlePath) {
        MarnowAppEnvironment environment;
        environment.home = dir_.file("home");
        environment.bundle = std::move(bundlePath);
        environment.registration = std::make_shared<AgentRegistration>(
            service_, [this] { ++loginItems_; }, [] { return std::nullopt; });
        environment.systemdRuns = false;
        return environment;
    }

    // The root helper's session of every app made here looks in the test's
    // own places: never the machine's helper socket, systemd units or
    // /Applications.
    void sandbox(MarnowApp& app) const {
        app.factories().makeRootHelper = [this, &app] {
            return RootHelperSession::open(
                app.supportDir(), app.credentials()->seam(), [] {}, sandboxedHelperPlaces());
        };
    }

    // Wraps each factory so that its calls are counted in made_.
    void countFactories(MarnowApp& app) {
        auto& f = app.factories();
        f.makeModel = counted("model", f.makeModel);
        f.makeApproval = counted("approval", f.makeApproval);
        f.makeSettings = counted("settings", f.makeSettings);
        f.makeRootHelper = counted("rootHelper", f.makeRootHelper);
        f.makeOnboarding = counted("onboarding", f.makeOnboarding);
        f.makeUpdater = counted("updater", f.makeUpdater);
    }

    template <typename Make>
    Make counted(const std::string& name, Make make) {
        return [this, name, make] {
            ++made_[name];
            return make();
        };
    }

    RootHelperPlaces sandboxedHelperPlaces() const {
        const std::string root = dir_.file("helper");
        ::mkdir(root.c_str(), 0700);
        RootHelperPlaces places;
        places.bundle = [] { return std::optional<std::string>(); };
        places.helper = RootHelperPaths{root + "/data", root + "/helper.sock"};
        places.registrar = [root](std::optional<std::string> bundle) {
            HelperRegistrarSettings settings;
            settings.bundle = std::move(bundle);
            settings.systemctlPath = root + "/no-systemctl";
            settings.unitDirectory = root + "/units";
            settings.registryDirectory = root + "/registry";
            settings.systemdRuntimeDirectory = root + "/no-systemd";
            return settings;
        };
        places.applications = AdminParentDirectory(root + "/Applications", ::getgid());
        places.provisioner.rootPrefix = root + "/root";
        return places;
    }

    static QObject* child(QObject* window, const char* name) {
        if (window == nullptr) {
            return nullptr;
        }
        if (QObject* found = window->findChild<QObject*>(QString::fromLatin1(name))) {
            return found;
        }
        auto* quick = qobject_cast<QQuickWindow*>(window);
        return quick != nullptr ? quick->contentItem()->findChild<QObject*>(QString::fromLatin1(name))
                                : nullptr;
    }

    marnow::test::TempDir dir_{"marnow-app"};
    std::shared_ptr<FakeAgentService> service_ = std::make_shared<FakeAgentService>();
    int loginItems_ = 0;
    std::map<std::string, int> made_;
    QQmlEngine engine_;
};

TEST_F(MarnowAppTest, EachSessionIsMadeOnceAndTheSettingsWindowReopensOnTheSameSessions) {
    MarnowApp app(environment(bundle()));
    sandbox(app);
    countFactories(app);
    EXPECT_TRUE(made_.empty()) << "making the app makes no session";

    ASSERT_TRUE(app.start(engine_));
    awaitCondition([&] { return app.onboarding()->isPresented(); }, "the onboarding sheet");
    EXPECT_EQ(made_,
              (std::map<std::string, int>{{"model", 1}, {"approval", 1}, {"onboarding", 1}, {"updater", 1}}));

    app.showSettings();
    QPointer<QQuickWindow> first = app.settingsWindow();
    ASSERT_TRUE(first);
    QObject* view = child(first, "settingsView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->property("session").value<QObject*>(), app.settings());
    EXPECT_EQ(view->property("rootHelper").value<QObject*>(), app.rootHelper());

    first->close();
    awaitCondition([&] { return first.isNull(); }, "the closed settings window to go");
    EXPECT_EQ(app.settingsWindow(), nullptr);
    QObject* settingsAction = child(app.mainWindow(), "settingsAction");
    ASSERT_NE(settingsAction, nullptr);
    QMetaObject::invokeMethod(settingsAction, "trigger");
    QQuickWindow* second = app.settingsWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    view = child(second, "settingsView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->property("session").value<QObject*>(), app.settings());
    EXPECT_EQ(view->property("rootHelper").value<QObject*>(), app.rootHelper());

    app.becameActive();
    app.becameActive();
    ui::test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(made_, (std::map<std::string, int>{{"model", 1},
                                                 {"approval", 1},
                                                 {"onboarding", 1},
                                                 {"updater", 1},
                                                 {"settings", 1},
                                                 {"rootHelper", 1}}));
}

// The settings session outlives its window: opened again, the window shows
// what settings.json holds now (a hand edit while it was closed).
TEST_F(MarnowAppTest, TheSettingsWindowOpenedAgainShowsAHandEdit) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    const std::string file = app.supportDir() + "/settings.json";
    std::filesystem::create_directories(app.supportDir());
    marnow::test::writeFile(file, R"({"trashRetentionDays": 30})");
    app.showSettings();
    QPointer<QQuickWindow> first = app.settingsWindow();
    ASSERT_TRUE(first);
    QObject* stepper = child(first, "retentionStepper");
    ASSERT_NE(stepper, nullptr);
    awaitCondition([&] { return stepper->property("value").toInt() == 30; }, "the file's 30 days");
    first->close();
    awaitCondition([&] { return first.isNull(); }, "the closed settings window to go");

    marnow::test::writeFile(file, R"({"trashRetentionDays": 7})");
    app.showSettings();
    QPointer<QQuickWindow> second = app.settingsWindow();
    ASSERT_TRUE(second);
    stepper = child(second, "retentionStepper");
    ASSERT_NE(stepper, nullptr);
    awaitCondition([&] { return stepper->property("value").toInt() == 7; }, "the hand edit's 7 days");
    EXPECT_FALSE(app.settings()->property("canSave").toBool()) << "nothing to write over the hand edit";
    second->close();
    awaitCondition([&] { return second.isNull(); }, "the closed settings window to go");

    // A value it cannot use: the window says so.
    marnow::test::writeFile(file, R"({"trashRetentionDays": 0})");
    app.showSettings();
    QObject* problem = child(app.settingsWindow(), "loadProblemSection");
    ASSERT_NE(problem, nullptr);
    awaitCondition([&] { return problem->property("visible").toBool(); },
                   "the notice of the value it cannot use");
}

TEST_F(MarnowAppTest, LaunchingAndShowingTheWindowsWritesNothing) {
    const std::string bundlePath = bundle();
    const std::vector<std::string> bundleBefore = entriesUnder(bundlePath);
    MarnowApp app(environment(bundlePath));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    awaitCondition([&] { return app.onboarding()->isPresented(); }, "the onboarding sheet");
    // The first refresh of the job list has read the (missing) jobs folder.
    awaitCondition([&] { return app.model()->busy().empty() && app.model()->counter() >= 1; },
                   "the first refresh");
    app.showSettings();
    ui::test::processEventsFor(std::chrono::milliseconds(300));

    EXPECT_EQ(entriesUnder(dir_.file("home")), std::vector<std::string>{});
    EXPECT_EQ(entriesUnder(bundlePath), bundleBefore);
}

// The view tests lay the job list and its sheets out at 1100 by 452, what
// the main window at its least size leaves them below its menu bar: no
// more than the real window gives.
TEST_F(MarnowAppTest, TheSmallestMainWindowGivesTheJobListWhatItsViewTestsUse) {
    MarnowApp app(environment(bundle()));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    auto* window = qobject_cast<QQuickWindow*>(app.mainWindow());
    ASSERT_NE(window, nullptr);
    window->resize(window->minimumSize());
    auto* list = qobject_cast<QQuickItem*>(child(window, "jobList"));
    ASSERT_NE(list, nullptr);
    awaitCondition([&] { return window->height() == window->minimumHeight(); }, "the least size");
    ui::test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(window->minimumWidth(), 1100);
    EXPECT_GE(list->width(), 1100);
    EXPECT_GE(list->height(), 452);
}

TEST_F(MarnowAppTest, BecomingActiveRefreshesApprovalAndThenOnboarding) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    ApprovalState* approval = app.approval();
    OnboardingSession* onboarding = app.onboarding();
    awaitFuture(onboarding->refresh());
    awaitCondition([&] { return approval->status() == RegistrationStatus::notRegistered; }, "the first read");

    service_->value = 2;  // the owner switched the agent off in Login Items
    app.becameActive();
    EXPECT_EQ(onboarding->agentStatus(), AgentStatus::notRegistered)
        << "onboarding refreshes in a later task";
    awaitCondition([&] { return approval->status() == RegistrationStatus::requiresApproval; },
                   "the approval state's read");
    awaitCondition([&] { return onboarding->agentStatus() == AgentStatus::requiresApproval; },
                   "onboarding's refresh");
    EXPECT_TRUE(approval->needsApproval());
}

// A service manager that answers only when the test lets it (or after 5 s,
// so that a read on the GUI thread ends the test instead of hanging it).
class GatedAgentService final : public AgentService {
  public:
    std::int64_t status() const override {
        std::unique_lock lock(mutex_);
        ++reads_;
        opened_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
        return 2;
    }
    void registerService() override {}
    void unregisterService() override {}

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    mutable int reads_ = 0;
    bool open_ = false;
};

TEST_F(MarnowAppTest, AServiceManagerThatDoesNotAnswerNeverHoldsTheWindow) {
    auto gated = std::make_shared<GatedAgentService>();
    MarnowAppEnvironment env = environment(std::nullopt);
    env.registration = std::make_shared<AgentRegistration>(
        gated, [] {}, [] { return std::nullopt; });
    MarnowApp app(std::move(env));
    sandbox(app);

    // Making the sessions and becoming active return while the service
    // manager has not answered: the reads wait on the work pool.
    ApprovalState* approval = app.approval();
    OnboardingSession* onboarding = app.onboarding();
    app.becameActive();
    ui::test::processEventsFor(std::chrono::milliseconds(50));
    awaitCondition([&] { return gated->reads() >= 2; }, "the reads started");
    EXPECT_EQ(approval->status(), RegistrationStatus::unknown) << "no answer yet, no banner";
    EXPECT_FALSE(approval->needsApproval());

    // Becoming active again and again while the service manager has not
    // answered asks it no more: one read of each kind is out, and the rest
    // of the work pool stays free.
    for (int i = 0; i < 20; ++i) {
        app.becameActive();
    }
    ui::test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(gated->reads(), 2) << "the banner's read and onboarding's read";
    EXPECT_TRUE(ui::test::postedEventRuns());

    gated->open();
    awaitCondition([&] { return approval->needsApproval(); }, "the approval state's answer");
    awaitCondition([&] { return onboarding->agentStatus() == AgentStatus::requiresApproval; },
                   "onboarding's answer");
}

TEST_F(MarnowAppTest, JobNotesAreTheBundlesOverriddenByTheUsersReadable) {
    const std::string supportDir = MarnowApp::supportDirFor(dir_.file("home"));
    fs::create_directories(supportDir);
    const std::string bundlePath = bundle();
    const JobNotes bundled = JobNotes::decode(kBundledNotes);
    const JobNotes mine = JobNotes::decode(kUserNotes);

    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> bundle;
        JobNotes expected;
    };
    const Case cases[] = {
        {"no user file", std::nullopt, bundlePath, bundled},
        {"user file not JSON", "{\"com.example.backup\": ", bundlePath, bundled},
        {"user file not notes", "[1, 2]", bundlePath, bundled},
        {"user file good", kUserNotes, bundlePath, bundled.overriddenBy(mine)},
        {"outside a bundle", kUserNotes, std::nullopt, mine},
    };
    for (const Case& c : cases) {
        ::unlink((supportDir + "/job-notes.json").c_str());
        if (c.user) {
            marnow::test::writeFile(supportDir + "/job-notes.json", *c.user);
        }
        EXPECT_EQ(MarnowApp::loadJobNotes(c.bundle, supportDir), c.expected) << c.name;
    }
    EXPECT_EQ(bundled.find("com.example.backup")->summary, "bundled");
}

TEST_F(MarnowAppTest, PaneRequestsShowThisSystemsNotice) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    EXPECT_EQ(app.notice(), QString());
    app.model()->openFullDiskAccessSettings();
    EXPECT_EQ(app.notice().toStdString(),
              SettingsPaneOpener::noticeText(SettingsPaneOpener::Pane::fullDiskAccess, false));
    app.dismissNotice();
    EXPECT_EQ(app.notice(), QString());
    app.onboarding()->openFullDiskAccessSettings();
    EXPECT_EQ(app.notice().toStdString(),
              SettingsPaneOpener::noticeText(SettingsPaneOpener::Pane::fullDiskAccess, false));

    // The production registration sends Login Items to the same notice.
    MarnowAppEnvironment production = environment(std::nullopt);
    production.registration = nullptr;
    production.systemdRuns = true;
    MarnowApp real(production);
    real.approval()->openSettings();
    EXPECT_EQ(real.notice().toStdString(),
              SettingsPaneOpener::noticeText(SettingsPaneOpener::Pane::loginItems, true));
}

TEST_F(MarnowAppTest, CheckForUpdatesIsEnabledOnlyWithABackendAndNoCheckRunning) {
    {
        MarnowApp app(environment(std::nullopt));
        sandbox(app);
        ASSERT_TRUE(app.start(engine_));
        QObject* action = child(app.mainWindow(), "checkForUpdatesAction");
        ASSERT_NE(action, nullptr);
        EXPECT_FALSE(action->property("enabled").toBool()) << "outside a bundle there is no updater";
    }
    {
        MarnowApp app(environment(bundle()));
        sandbox(app);
        ASSERT_TRUE(app.start(engine_));
        QObject* action = child(app.mainWindow(), "checkForUpdatesAction");
        ASSERT_NE(action, nullptr);
        EXPECT_FALSE(action->property("enabled").toBool()) << "a bundle without a feed";
    }
    // The feed is a named pipe: the check waits on it until the test writes.
    const std::string feed = dir_.file("feed.json");
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    MarnowApp app(environment(bundle("file://" + feed)));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    QObject* action = child(app.mainWindow(), "checkForUpdatesAction");
    QObject* dialog = child(app.mainWindow(), "updateDialog");
    ASSERT_NE(action, nullptr);
    ASSERT_NE(dialog, nullptr);
    // The bundle is read off the GUI thread.
    ui::test::awaitCondition([&] { return action->property("enabled").toBool(); }, "the bundle read");
    QMetaObject::invokeMethod(action, "trigger");
    EXPECT_FALSE(action->property("enabled").toBool()) << "disabled while the check runs";
    ui::test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(action->property("enabled").toBool()) << "disabled while the check runs";
    marnow::test::writeFile(feed, "not a feed");
    awaitCondition([&] { return dialog->property("visible").toBool(); }, "the check's outcome");
    EXPECT_TRUE(
        dialog->property("text").toString().startsWith(QStringLiteral("Could not check for updates: ")))
        << dialog->property("text").toString().toStdString();
    EXPECT_TRUE(action->property("enabled").toBool());
}

TEST_F(MarnowAppTest, SetupGuidePresentsOnboardingAgainAfterItWasDismissed) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    awaitCondition([&] { return app.onboarding()->isPresented(); }, "the onboarding sheet");
    app.onboarding()->dismiss();
    ASSERT_FALSE(app.onboarding()->isPresented());
    awaitFuture(app.onboarding()->presentIfNeeded());
    ASSERT_FALSE(app.onboarding()->isPresented()) << "dismissed: not presented by itself";

    app.showSettings();
    QObject* view = child(app.settingsWindow(), "settingsView");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->property("setupGuideAvailable").toBool());
    QMetaObject::invokeMethod(view, "showOnboarding");
    awaitCondition([&] { return app.onboarding()->isPresented(); }, "onboarding presented again");
    QObject* sheet = child(app.mainWindow(), "onboardingSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->property("visible").toBool());
}

// Escape and Ctrl+W close the settings window; with a dialog in front,
// Escape closes the dialog first.
TEST_F(MarnowAppTest, EscapeAndControlWCloseTheSettingsWindow) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    ASSERT_TRUE(app.start(engine_));
    const auto shown = [&] {
        app.showSettings();
        QPointer<QQuickWindow> window = app.settingsWindow();
        awaitCondition(
            [&] { return window && window->isExposed() && QGuiApplication::focusWindow() == window; },
            "the settings window in front");
        return window;
    };
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_W, Qt::ControlModifier}}) {
        QPointer<QQuickWindow> window = shown();
        QTest::keyClick(window.data(), key, modifiers);
        awaitCondition([&] { return window.isNull(); }, "the settings window closed");
    }

    QPointer<QQuickWindow> window = shown();
    app.model()->openFullDiskAccessSettings();
    ASSERT_TRUE(app.noticeInSettings());
    QObject* notice = child(window, "noticeDialog");
    ASSERT_NE(notice, nullptr);
    awaitCondition([&] { return notice->property("opened").toBool(); }, "the notice in front");
    QTest::keyClick(window.data(), Qt::Key_Escape);
    awaitCondition([&] { return !notice->property("visible").toBool(); }, "the notice closed");
    ui::test::processEventsFor(std::chrono::milliseconds(50));
    ASSERT_FALSE(window.isNull()) << "Escape closed the window behind the notice";
    EXPECT_TRUE(window->isVisible());
    QTest::keyClick(window.data(), Qt::Key_Escape);
    awaitCondition([&] { return window.isNull(); }, "the settings window closed");
}

// Ctrl+Q quits the app from the main window (under the onboarding sheet of a
// first start) and from the settings window. It also quits when the key
// reaches a window of the app that does not have the keyboard focus: an X
// server without a window manager activates no window and hands the keys
// to the window under the pointer. Launching activates the main window, and
// closing the settings window gives the keyboard back to it.
TEST_F(MarnowAppTest, ControlQQuitsFromEitherWindow) {
    MarnowApp app(environment(std::nullopt));
    sandbox(app);
    QSignalSpy quits(&engine_, &QQmlEngine::quit);
    const auto controlQ = [&](QQuickWindow* window, const char* where) {
        SCOPED_TRACE(where);
        const qsizetype before = quits.count();
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        ui::test::processEventsFor(std::chrono::milliseconds(50));
        EXPECT_EQ(quits.count(), before + 1) << "Ctrl+Q quits once";
    };
    const auto inFront = [](QQuickWindow* window, const char* what) {
        awaitCondition(
            [&] {
                return window != nullptr && window->isExposed() && QGuiApplication::focusWindow() == window;
            },
            what);
    };

    // A window that has the focus before the app starts.
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    awaitCondition([&] { return QGuiApplication::focusWindow() == &other; }, "the other window in front");

    ASSERT_TRUE(app.start(engine_));
    QQuickWindow* main = app.mainWindow();
    ASSERT_NE(main, nullptr);
    awaitCondition([&] { return app.onboarding()->isPresented(); }, "the onboarding sheet");
    inFront(main, "the launched main window in front");
    controlQ(main, "main window under the onboarding sheet");

    app.showSettings();
    QPointer<QQuickWindow> settings = app.settingsWindow();
    inFront(settings, "the settings window in front");
    controlQ(settings, "settings window");

    settings->close();
    awaitCondition([&] { return settings.isNull(); }, "the settings window closed");
    inFront(main, "the main window in front again");

    other.requestActivate();
    awaitCondition([&] { return QGuiApplication::focusWindow() == &other; }, "the other window in front");
    controlQ(main, "main window without the keyboard focus");
}

}  // namespace
}  // namespace marnow::ui
