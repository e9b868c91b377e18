#include "MarnowUI/sessions/SettingsSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <functional>
#include <future>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/SettingsTexts.hpp"
#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;

class SettingsSessionTest : public ::testing::Test {
  protected:
    SettingsSessionTest() {
        ::mkdir(support.c_str(), 0700);
        ::mkdir((support + "/run").c_str(), 0700);
    }

    // A session whose read of the file has been published.
    std::unique_ptr<SettingsSession> open() {
        auto session =
            SettingsSession::open(support, std::make_shared<LiveJobControlClient>(socket, 2.0), sleep);
        test::awaitFuture(session->whenLoaded());
        return session;
    }
    void writeSettings(const std::string& bytes) const { marnow::test::writeFile(path, bytes, 0600); }
    std::string settingsFile() const { return marnow::test::readFile(path); }

    marnow::test::TempDir dir{"ui-settings"};
    std::string support = dir.file("support");
    std::string path = support + "/settings.json";
    std::string socket = support + "/run/control.sock";
    std::shared_ptr<ImmediateSleep> sleep = std::make_shared<ImmediateSleep>();
};

// The app keeps the session when the window closes: shown again, the window
// shows what the file holds now (a hand edit meanwhile), and with edits kept
// from before, a file changed on disk is the conflict, so Save cannot write
// over the hand edit.
TEST_F(SettingsSessionTest, AWindowShownAgainReadsTheFileAgain) {
    writeSettings(R"({"trashRetentionDays": 30})");
    const auto session = open();
    EXPECT_EQ(session->trashRetentionDays(), 30);

    writeSettings(R"({"trashRetentionDays": 7})");
    test::awaitFuture(session->windowShown());
    EXPECT_EQ(session->trashRetentionDays(), 7);
    EXPECT_FALSE(session->isModified());

    // Edits kept from before, and a hand edit since.
    session->setTrashRetentionDays(12);
    writeSettings(R"({"trashRetentionDays": 9})");
    test::awaitFuture(session->windowShown());
    EXPECT_EQ(session->trashRetentionDays(), 12) << "the edits stay";
    ASSERT_TRUE(session->conflictText());
    EXPECT_EQ(
        *session->conflictText(),
        "settings.json changed on disk since this window read it; nothing was saved. Reload to see what it "
        "holds now (the changes made here are discarded).");
    EXPECT_FALSE(session->canSave());
    EXPECT_FALSE(test::awaitFuture(session->save()));
    EXPECT_EQ(settingsFile(), R"({"trashRetentionDays": 9})");

    // Without a change on disk, kept edits stay and nothing is marked.
    test::awaitFuture(session->reload());
    EXPECT_EQ(session->trashRetentionDays(), 9);
    session->setTrashRetentionDays(11);
    test::awaitFuture(session->windowShown());
    EXPECT_FALSE(session->conflictText());
    EXPECT_EQ(session->trashRetentionDays(), 11);
}

TEST_F(SettingsSessionTest, WithoutAFileTheDefaultsAreShownAndNothingIsToSave) {
    for (const char* bytes : {static_cast<const char*>(nullptr), "", " \n\t\r\n"}) {
        if (bytes != nullptr) {
            writeSettings(bytes);
        }
        const auto session = open();
        EXPECT_EQ(session->settings(), RunnerSettings::defaults());
        EXPECT_EQ(session->original(), RunnerSettings::defaults());
        EXPECT_EQ(session->loadProblemText(), std::nullopt);
        EXPECT_FALSE(session->isModified());
        EXPECT_FALSE(session->canSave());
        EXPECT_TRUE(session->noLimit());
        EXPECT_EQ(session->cap(), 2);
        EXPECT_EQ(session->lastCap(), 2);
        EXPECT_TRUE(session->problems().isEmpty());
        EXPECT_EQ(session->ownedPrefixesText().toStdString(),
                  SettingsTexts::joinedPrefixes(RunnerSettings::builtInOwnedPrefixes()));
        // A save that is not allowed changes nothing.
        EXPECT_FALSE(test::awaitFuture(session->save()));
        EXPECT_EQ(session->messageText(), std::nullopt);
        EXPECT_EQ(marnow::test::exists(path), bytes != nullptr) << "nothing written";
    }
}

TEST_F(SettingsSessionTest, AnUnreadableFileShowsTheDefaultsWithItsProblemAndSaveReplacesIt) {
    struct Case {
        const char* bytes;
        std::string problem;
    };
    const std::vector<Case> cases{
        {"[1,2]", "settings are not a JSON object (the top level is not an object)"},
        {"{not json", "settings are not a JSON object (not valid JSON)"},
    };
    for (const Case& c : cases) {
        writeSettings(c.bytes);
        auto session = open();
        EXPECT_EQ(session->settings(), RunnerSettings::defaults()) << c.bytes;
        EXPECT_EQ(session->loadProblemText(), c.problem);
        EXPECT_EQ(
            session->loadProblemLine().toStdString(),
            "settings.json cannot be used, so the scheduler keeps the settings it had (the defaults "
            "when it started without any); the defaults are shown here, and Save replaces the file with "
            "what is shown: " +
                c.problem);
        EXPECT_FALSE(session->isModified());
        EXPECT_TRUE(session->canSave()) << "the defaults may replace the file without an edit";

        // Revert keeps the problem from creation.
        session->setLoadGateEnabled(true);
        session->revert();
        EXPECT_EQ(session->loadProblemText(), c.problem);

        EXPECT_TRUE(test::awaitFuture(session->save()));
        EXPECT_EQ(session->loadProblemText(), std::nullopt);
        EXPECT_EQ(session->loadProblemLine(), QString());
        EXPECT_EQ(settingsFile(), RunnerSettings::defaults().encoded()) << "replaced whole";
        EXPECT_EQ(session->messageText(),
                  "saved; the daemon is not running and applies the settings when it starts");
        EXPECT_FALSE(session->needsApply());
        EXPECT_FALSE(session->canSave());
    }
}

TEST_F(SettingsSessionTest, TheCapAndNoLimitRememberTheLastCap) {
    writeSettings("{\"maxConcurrentRuns\":4}");
    auto session = open();
    EXPECT_FALSE(session->noLimit());
    EXPECT_EQ(session->cap(), 4);
    session->setNoLimit(true);
    EXPECT_EQ(session->settings().maxConcurrentRuns, std::nullopt);
    EXPECT_EQ(session->cap(), 4);
    session->setNoLimit(false);
    EXPECT_EQ(session->settings().maxConcurrentRuns, 4);

    writeSettings("{}");
    session = open();
    EXPECT_TRUE(session->noLimit());
    EXPECT_EQ(session->cap(), 2);
    session->setCap(6);
    EXPECT_EQ(session->settings().maxConcurrentRuns, std::nullopt) << "only remembered while unlimited";
    EXPECT_EQ(session->cap(), 6);
    EXPECT_FALSE(session->isModified());
    session->setNoLimit(false);
    EXPECT_EQ(session->settings().maxConcurrentRuns, 6);
    session->setCap(9);
    EXPECT_EQ(session->settings().maxConcurrentRuns, 9);

    // Revert brings back the original's cap as the one remembered.
    writeSettings("{\"maxConcurrentRuns\":3}");
    session = open();
    session->setCap(8);
    session->setNoLimit(true);
    session->revert();
    EXPECT_EQ(session->cap(), 3);
    session->setNoLimit(true);
    session->setNoLimit(false);
    EXPECT_EQ(session->settings().maxConcurrentRuns, 3);
}

TEST_F(SettingsSessionTest, NiceFloorsPrefixesAndTheExternalPlistSwitch) {
    using Choices = std::vector<std::optional<std::int64_t>>;
    writeSettings("{\"niceFloor\":3}");
    auto session = open();
    EXPECT_EQ(session->niceFloorChoices(), (Choices{std::nullopt, 3, 5, 10, 15, 19}));
    EXPECT_EQ(session->niceFloorIndex(), 1);
    EXPECT_EQ(session->niceFloorChoiceTitles().first().toStdString(), "None (jobs keep their own priority)");
    session->chooseNiceFloor(0);
    EXPECT_EQ(session->settings().niceFloor, std::nullopt);
    EXPECT_EQ(session->niceFloorChoices(), (Choices{std::nullopt, 5, 10, 15, 19})) << "3 is gone once left";
    session->chooseNiceFloor(2);
    EXPECT_EQ(session->settings().niceFloor, 10);
    session->chooseNiceFloor(7);
    EXPECT_EQ(session->settings().niceFloor, 10) << "an index outside the choices changes nothing";

    QSignalSpy prefixes(session.get(), &SettingsSession::ownedPrefixesChanged);
    session->setOwnedPrefixesText(QStringLiteral("  com.me. ,\n\n org.me.  "));
    EXPECT_EQ(session->settings().ownedPrefixes, (std::vector<std::string>{"com.me.", "org.me."}));
    EXPECT_EQ(session->ownedPrefixesText().toStdString(), "com.me., org.me.");
    EXPECT_EQ(prefixes.count(), 1);
    EXPECT_EQ(session->syncedPrefixesText(QStringLiteral("com.me.,, org.me.")).toStdString(),
              "com.me.,, org.me.")
        << "a text that reads as the list stays as typed";
    session->setOwnedPrefixesText(QString());
    EXPECT_TRUE(session->settings().ownedPrefixes.empty());
    session->revert();
    EXPECT_EQ(prefixes.count(), 3);
    EXPECT_EQ(session->syncedPrefixesText(QStringLiteral("com.me.")).toStdString(),
              SettingsTexts::joinedPrefixes(RunnerSettings::builtInOwnedPrefixes()));

    EXPECT_EQ(session->settings().detectExternalPlists, std::nullopt);
    EXPECT_TRUE(session->detectExternalPlists());
    session->setDetectExternalPlists(false);
    session->setDetectExternalPlists(true);
    EXPECT_EQ(session->settings().detectExternalPlists, true);
    EXPECT_TRUE(session->isModified()) << "the field is present from then on";
}

TEST_F(SettingsSessionTest, ProblemsBlockSavingAndTheThresholdIsStoredRounded) {
    auto session = open();
    EXPECT_TRUE(session->enterThreshold(QStringLiteral("0.125")));
    EXPECT_DOUBLE_EQ(session->settings().maxLoadPerCpu, 0.13);
    EXPECT_TRUE(session->canSave());
    EXPECT_FALSE(session->enterThreshold(QStringLiteral("2,5")));
    EXPECT_DOUBLE_EQ(session->settings().maxLoadPerCpu, 0.13) << "the last number stays";
    EXPECT_TRUE(session->enterThreshold(QStringLiteral("0.05")));
    session->setTrashRetentionDays(0);
    EXPECT_EQ(session->problemTexts(),
              (std::vector<std::string>{"maxLoadPerCpu: must be 0.1 to 100.0 (got 0.05)",
                                        "trashRetentionDays: must be 1 to 3650 days (got 0)"}));
    EXPECT_FALSE(session->canSave());
    EXPECT_FALSE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->messageText(), std::nullopt) << "no message for a save that was not allowed";
    EXPECT_TRUE(session->enterThreshold(QStringLiteral("inf")));
    EXPECT_EQ(session->problemTexts().size(), 2U) << "inf reaches the settings' own check";
    session->revert();
    EXPECT_TRUE(session->problemTexts().empty());
    EXPECT_FALSE(session->canSave());
    EXPECT_EQ(session->thresholdText().toStdString(), "2.5");
}

TEST_F(SettingsSessionTest, AReloadAnsweredAtOnceStillEndsTheSaveAfterSaveReturns) {
    auto session = SettingsSession::open(support, std::make_shared<test::AnsweredAtOnce>(), sleep);
    test::awaitFuture(session->whenLoaded());
    session->setLoadGateEnabled(true);
    QSignalSpy finished(session.get(), &SettingsSession::saveFinished);
    QFuture<bool> saved = session->save();
    EXPECT_TRUE(session->saving());
    EXPECT_FALSE(saved.isFinished());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(test::awaitFuture(saved));
    EXPECT_FALSE(session->saving());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(session->messageText(), "saved, the daemon applied the settings");
}

TEST_F(SettingsSessionTest, TheFiveReloadOutcomesSetTheMessageAndNeedsApply) {
    using Step = ScriptedControlServer::Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool serve;
        bool needsApply;
        std::string message;
    };
    const auto limited = [] {
        return ScriptedControlServer::error(IPCErrorCode::rateLimited, "at most 1/s");
    };
    const std::vector<Case> cases{
        {"reloaded",
         {ScriptedControlServer::success()},
         true,
         false,
         "saved, the daemon applied the settings"},
        {"no daemon",
         {},
         false,
         false,
         "saved; the daemon is not running and applies the settings when it starts"},
        {"rate limited twice",
         {limited(), limited()},
         true,
         true,
         "saved; the daemon reloads at most once a second, press Save again to apply now"},
        {"failed",
         {ScriptedControlServer::error(IPCErrorCode::internal, "boom")},
         true,
         true,
         "saved; the daemon could not reload and applies the settings the next time it reloads"},
        {"settings kept",
         {ScriptedControlServer::success(JSONValue::object({{"settings", JSONValue("kept")}}))},
         true,
         true,
         "saved, but the daemon refused the file and kept its old settings; see its log"},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        std::optional<ScriptedControlServer> server;
        // The daemon's first answer waits until the test has looked at the
        // session while the reload is out.
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        if (c.serve) {
            server.emplace(socket);
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                Step step = c.steps[i];
                if (i == 0) {
                    step =
                        ScriptedControlServer::reply([respond = step.respond, opened](const IPCRequest& r) {
                            opened.wait();
                            return respond(r);
                        });
                }
                server->then(step);
            }
        }
        auto session = open();
        session->setLoadGateEnabled(true);
        QSignalSpy saving(session.get(), &SettingsSession::savingChanged);
        QFuture<bool> saved = session->save();
        // Without a daemon too, however quick its answer.
        EXPECT_TRUE(session->saving()) << c.name;
        EXPECT_FALSE(session->canSave()) << c.name << ": a second save waits";
        EXPECT_FALSE(test::awaitFuture(session->save())) << c.name;
        test::awaitCondition(
            [&] {
                return marnow::test::exists(path) && RunnerSettings::decode(settingsFile()).loadGateEnabled;
            },
            "written before the daemon answers");
        // An edit made while the reload is out stays a modification.
        session->setInjectDefaultPath(true);
        gate->set_value();
        EXPECT_TRUE(test::awaitFuture(saved)) << c.name;
        EXPECT_FALSE(session->saving());
        EXPECT_EQ(saving.count(), 2);
        EXPECT_EQ(session->needsApply(), c.needsApply) << c.name;
        EXPECT_EQ(session->messageText(), c.message) << c.name;
        EXPECT_TRUE(session->original().loadGateEnabled);
        EXPECT_FALSE(session->original().injectDefaultPath);
        EXPECT_TRUE(session->isModified());

        // Undoing the edit: nothing modified, yet a pending apply still
        // allows the same settings to be saved again.
        session->setInjectDefaultPath(false);
        EXPECT_FALSE(session->isModified());
        EXPECT_EQ(session->canSave(), c.needsApply) << c.name;
        if (server) {
            std::size_t reloads = 0;
            for (const IPCRequest& request : server->requests()) {
                reloads += request.verb == IPCVerb::reload ? 1 : 0;
            }
            EXPECT_EQ(reloads, c.steps.size()) << c.name;
        }
    }
}

TEST_F(SettingsSessionTest, AFailedWriteSaysWhyAndChangesNothingElse) {
    // A folder where the file should be: unreadable at creation, and the
    // rename over it fails.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    marnow::test::writeFile(path + "/keep", "x");
    auto session = open();
    ASSERT_TRUE(session->loadProblemText());
    EXPECT_EQ(session->loadProblemText()->rfind("cannot read " + path + ": ", 0), 0U)
        << *session->loadProblemText();
    session->setLoadGateEnabled(true);
    EXPECT_FALSE(test::awaitFuture(session->save()));
    ASSERT_TRUE(session->messageText());
    EXPECT_EQ(session->messageText()->rfind("not saved: cannot write " + path + ": ", 0), 0U)
        << *session->messageText();
    EXPECT_TRUE(session->loadProblemText());
    EXPECT_FALSE(session->original().loadGateEnabled);
    EXPECT_FALSE(session->needsApply());
    EXPECT_TRUE(session->canSave()) << "the owner may try again";
    session->revert();
    EXPECT_EQ(session->messageText(), std::nullopt);
    EXPECT_TRUE(session->loadProblemText()) << "revert keeps the load problem";

    // A failure text longer than 300 characters is cut to 299 and "…".
    std::string deep = dir.file("d");
    while (deep.size() < 400) {
        deep += "/" + std::string(60, 'x');
    }
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "/settings.json/x'").c_str()), 0);
    auto far = SettingsSession::open(deep, std::make_shared<LiveJobControlClient>(socket, 2.0), sleep);
    test::awaitFuture(far->whenLoaded());
    ASSERT_TRUE(far->loadProblemText());
    EXPECT_EQ(far->loadProblemText()->size(), 299U + 3U);
    EXPECT_EQ(far->loadProblemText()->substr(299), "\u2026");
}

// ---- the owner's own edits of settings.json ----

JSONValue::Object fileObject(const std::string& bytes) {
    auto parsed = json::parse(bytes);
    EXPECT_TRUE(parsed.ok() && parsed.value().ifObject() != nullptr) << bytes;
    return parsed.ok() && parsed.value().ifObject() != nullptr ? *parsed.value().ifObject()
                                                               : JSONValue::Object{};
}

TEST_F(SettingsSessionTest, SaveWritesOnlyWhatTheWindowChangedAndKeepsEveryOtherKey) {
    // A hand-written file: a key this window does not show, a key of a later
    // version, and keys left at values the window would write differently.
    writeSettings(R"({"networkWaitEnabled": false, "networkWaitExempt": ["com.me.vpn"],
                      "futureSetting": {"kept": [1, "two"]}, "maxConcurrentRuns": 4,
                      "ownedPrefixes": ["com.me."]})");
    auto session = open();
    EXPECT_EQ(session->loadProblemText(), std::nullopt);
    EXPECT_FALSE(session->settings().networkWaitEnabled);
    session->setCap(6);
    session->setTrashRetentionDays(9);
    // The threshold typed while the gate stays off: the daemon reads a
    // threshold that is there as a gate that is on, so the gate is written
    // too.
    ASSERT_TRUE(session->enterThreshold(QStringLiteral("3.5")));
    ASSERT_FALSE(session->settings().loadGateEnabled);
    EXPECT_TRUE(test::awaitFuture(session->save()));

    const JSONValue::Object written = fileObject(settingsFile());
    const JSONValue::Object expected{
        {"networkWaitEnabled", JSONValue(false)},
        {"networkWaitExempt", JSONValue(JSONValue::Array{JSONValue("com.me.vpn")})},
        {"futureSetting",
         JSONValue::object({{"kept", JSONValue(JSONValue::Array{JSONValue(1), JSONValue("two")})}})},
        {"maxConcurrentRuns", JSONValue(std::int64_t{6})},
        {"ownedPrefixes", JSONValue(JSONValue::Array{JSONValue("com.me.")})},
        {"trashRetentionDays", JSONValue(std::int64_t{9})},
        {"maxLoadPerCpu", JSONValue(3.5)},
        {"loadGateEnabled", JSONValue(false)},
    };
    EXPECT_EQ(JSONValue(written), JSONValue(expected)) << settingsFile();
    const RunnerSettings read = RunnerSettings::decode(settingsFile());
    EXPECT_EQ(read, session->settings()) << "the daemon reads what the window shows";

    // Values that become absent take their key out; the rest stays.
    session->setNoLimit(true);
    session->setOwnedPrefixesText(
        QString::fromStdString(SettingsTexts::joinedPrefixes(RunnerSettings::builtInOwnedPrefixes())));
    EXPECT_TRUE(test::awaitFuture(session->save())) << "the file written is the new baseline";
    const JSONValue::Object again = fileObject(settingsFile());
    EXPECT_EQ(again.count("maxConcurrentRuns"), 0U);
    EXPECT_EQ(again.count("ownedPrefixes"), 0U);
    EXPECT_EQ(again.count("futureSetting"), 1U);
    EXPECT_EQ(RunnerSettings::decode(settingsFile()), session->settings());
}

TEST_F(SettingsSessionTest, AFileChangedOnDiskIsNotOverwrittenAndReloadShowsIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases{
        {"edited by hand",
         [](const std::string& file) {
             marnow::test::writeFile(file, R"({"maxConcurrentRuns": 3, "networkWaitEnabled": false})", 0600);
         }},
        // Written in place at once: the size may be the same and the
        // modification time too; the bytes tell.
        {"same size, same file",
         [](const std::string& file) {
             marnow::test::writeFile(file, R"({"maxConcurrentRuns": 7, "networkWaitEnabled": true })", 0600);
         }},
        {"removed", [](const std::string& file) { ::unlink(file.c_str()); }},
    };
    for (const Case& c : cases) {
        writeSettings(R"({"maxConcurrentRuns": 3, "networkWaitEnabled": true })");
        auto session = open();
        session->setCap(5);
        c.change(path);
        const bool existed = marnow::test::exists(path);
        const std::string onDisk = existed ? settingsFile() : std::string();

        QSignalSpy finished(session.get(), &SettingsSession::saveFinished);
        EXPECT_FALSE(test::awaitFuture(session->save())) << c.name;
        EXPECT_EQ(finished.count(), 1) << c.name;
        EXPECT_EQ(marnow::test::exists(path), existed) << c.name;
        if (existed) {
            EXPECT_EQ(settingsFile(), onDisk) << c.name << ": nothing written";
        }
        ASSERT_TRUE(session->conflictText()) << c.name;
        EXPECT_EQ(*session->conflictText(),
                  "settings.json changed on disk since this window read it; nothing was saved. Reload to see "
                  "what it holds now (the changes made here are discarded).");
        // The bar says so too, in place of an earlier save's outcome.
        EXPECT_EQ(session->messageText(),
                  "not saved: settings.json changed on disk since this window read it (see the notice at the "
                  "top)")
            << c.name;
        EXPECT_FALSE(session->saving());
        EXPECT_TRUE(session->isModified());
        EXPECT_FALSE(session->canSave()) << c.name << ": blocked until a reload";
        session->revert();
        EXPECT_TRUE(session->conflictText()) << c.name << ": revert does not read the file";

        QSignalSpy reloaded(session.get(), &SettingsSession::reloaded);
        test::awaitFuture(session->reload());
        EXPECT_EQ(reloaded.count(), 1);
        EXPECT_EQ(session->messageText(), std::nullopt) << c.name;
        EXPECT_EQ(session->conflictText(), std::nullopt) << c.name;
        const RunnerSettings now = existed ? RunnerSettings::decode(onDisk) : RunnerSettings::defaults();
        EXPECT_EQ(session->settings(), now) << c.name;
        EXPECT_EQ(session->original(), now) << c.name;
        session->setInjectDefaultPath(true);
        EXPECT_TRUE(test::awaitFuture(session->save())) << c.name;
        RunnerSettings expected = now;
        expected.injectDefaultPath = true;
        EXPECT_EQ(RunnerSettings::decode(settingsFile()), expected) << c.name;
    }
}

// The window reads the file as the daemon does (a refused value is left
// out and has its default), says so, and its Save writes that default.
TEST_F(SettingsSessionTest, AValueTheDaemonRefusesIsShownAsItsDefaultAndSaveWritesIt) {
    struct Case {
        const char* name;
        std::string bad;  // one member, with a leading comma
        std::string problem;
    };
    RunnerSettings kept;
    kept.niceFloor = 5;
    kept.networkWaitEnabled = false;
    const std::vector<Case> cases{
        {"out of range", R"(, "maxConcurrentRuns": 5000)",
         "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 5000)"},
        {"wrong kind", R"(, "trashRetentionDays": "four")", "trashRetentionDays: must be a whole number"},
        {"a threshold without the gate's key", R"(, "maxLoadPerCpu": 500)",
         "maxLoadPerCpu: must be 0.1 to 100.0 (got 500.0)"},
    };
    for (const bool edited : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (edited ? ", with an edit" : ""));
            const std::string bytes = R"({"niceFloor": 5, "networkWaitEnabled": false)" + c.bad + "}";
            writeSettings(bytes);
            auto session = open();
            EXPECT_EQ(session->settings(), kept) << "the other values are the file's";
            EXPECT_EQ(RunnerSettings::read(bytes).settings, session->settings()) << "as the daemon reads it";
            EXPECT_EQ(session->loadProblemText(), c.problem);
            EXPECT_EQ(session->loadProblemLine().toStdString(),
                      "settings.json holds a value that cannot be used, so the scheduler uses its default, "
                      "shown here; Save writes that default into the file: " +
                          c.problem);
            EXPECT_FALSE(session->isModified());
            EXPECT_TRUE(session->canSave()) << "the default shown may be written without an edit";

            RunnerSettings expected = kept;
            if (edited) {
                session->setInjectDefaultPath(true);
                expected.injectDefaultPath = true;
            }
            EXPECT_TRUE(test::awaitFuture(session->save()));
            EXPECT_EQ(RunnerSettings::decode(settingsFile()), expected) << settingsFile();
            EXPECT_EQ(session->loadProblemText(), std::nullopt);
            EXPECT_FALSE(session->canSave());
        }
    }

    // Two bad values are both listed, and both written as shown.
    writeSettings(R"({"maxConcurrentRuns": 0, "niceFloor": 40, "networkWaitEnabled": false, "x": 1})");
    auto session = open();
    EXPECT_EQ(session->loadProblemText(),
              "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 0); niceFloor: must be 0 to "
              "19, or absent for no floor (got 40)");
    EXPECT_EQ(session->loadProblemLine().toStdString().rfind(
                  "settings.json holds values that cannot be used, so the "
                  "scheduler uses their defaults, shown here",
                  0),
              0U);
    session->setNoLimit(false);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    const JSONValue::Object written = fileObject(settingsFile());
    EXPECT_EQ(written.at("maxConcurrentRuns"), JSONValue(std::int64_t{2}));
    EXPECT_EQ(written.count("niceFloor"), 0U) << "no floor, as shown";
    EXPECT_EQ(written.at("x"), JSONValue(std::int64_t{1}));
    EXPECT_EQ(session->loadProblemText(), std::nullopt);
}

// Reading and writing the file wait on the work pool, never on the GUI
// thread: while they are parked, the window's events go on.
TEST_F(SettingsSessionTest, TheFileIsReadAndWrittenOffTheGuiThread) {
    writeSettings(R"({"niceFloor": 5})");
    auto held = std::make_shared<test::HeldTasks>();
    auto editor = std::make_unique<JobEditor>(JobStore::configured(support),
                                              std::make_shared<test::AnsweredAtOnce>(), sleep);
    SettingsSession session(SettingsFile(support), std::move(editor), nullptr, held);
    EXPECT_TRUE(test::postedEventRuns()) << "the read is parked";
    EXPECT_FALSE(session.loaded());
    EXPECT_EQ(session.settings(), RunnerSettings::defaults()) << "nothing read yet";
    EXPECT_FALSE(session.canSave());
    session.setInjectDefaultPath(true);
    EXPECT_FALSE(test::awaitFuture(session.save())) << "nothing is saved before the file is read";
    EXPECT_EQ(held->size(), 1U);

    held->runAll();
    test::awaitFuture(session.whenLoaded());
    EXPECT_TRUE(session.loaded());
    EXPECT_EQ(session.settings().niceFloor, 5);

    session.setInjectDefaultPath(true);
    QFuture<bool> saved = session.save();
    EXPECT_TRUE(test::postedEventRuns()) << "the write is parked";
    EXPECT_EQ(marnow::test::readFile(path), R"({"niceFloor": 5})");
    EXPECT_TRUE(session.saving());
    held->runAll();
    EXPECT_TRUE(test::awaitFuture(saved));
    EXPECT_TRUE(RunnerSettings::decode(settingsFile()).injectDefaultPath);

    // One read out at a time: a second reload waits for the one out (a
    // file on a mount that does not answer holds one thread, not one per
    // click).
    writeSettings(R"({"niceFloor": 10})");
    QFuture<void> first = session.reload();
    QFuture<void> second = session.reload();
    ASSERT_EQ(held->size(), 1U);
    held->run(0);
    test::awaitFuture(second);
    test::awaitFuture(first);
    EXPECT_EQ(session.settings().niceFloor, 10);
}

}  // namespace
}  // namespace marnow::ui
