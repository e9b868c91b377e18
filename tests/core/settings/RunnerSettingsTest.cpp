#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/json/JSON.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow {
namespace {

using Change = std::function<void(RunnerSettings&)>;

RunnerSettings changed(const Change& change) {
    RunnerSettings s = RunnerSettings::defaults();
    change(s);
    return s;
}

std::vector<std::string> messages(const std::vector<RunnerSettingsError>& errors) {
    std::vector<std::string> texts;
    for (const auto& e : errors) {
        texts.push_back(e.message());
    }
    return texts;
}

// The error decode() throws for `text`, or an empty message when it succeeds.
std::string decodeFailure(std::string_view text) {
    try {
        (void)RunnerSettings::decode(text);
    } catch (const RunnerSettingsError& e) {
        return e.message();
    }
    return "";
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RunnerSettings, DefaultsAndTheirViews) {
    const RunnerSettings& d = RunnerSettings::defaults();
    EXPECT_EQ(d, RunnerSettings{});
    EXPECT_FALSE(d.maxConcurrentRuns);
    EXPECT_FALSE(d.loadGateEnabled);
    EXPECT_EQ(d.maxLoadPerCpu, RunnerSettings::defaultLoadThreshold);
    EXPECT_FALSE(d.niceFloor);
    EXPECT_EQ(d.maxPriorityWait, 900.0);
    EXPECT_EQ(d.maxLoadDeferral, 3600.0);
    EXPECT_EQ(d.editorBundleID, RunnerSettings::defaultEditorBundleID);
    EXPECT_FALSE(d.injectDefaultPath);
    EXPECT_EQ(d.trashRetentionDays, 30);
    EXPECT_TRUE(d.networkWaitEnabled);
    EXPECT_EQ(d.networkWaitTimeout, RunnerSettings::defaultNetworkWaitTimeout);
    EXPECT_TRUE(d.networkWaitExempt.empty());
    EXPECT_EQ(d.cutoverVerifyUptime, RunnerSettings::defaultCutoverVerifyUptime);
    EXPECT_EQ(d.healthFailureThreshold, RunnerSettings::defaultHealthFailureThreshold);
    EXPECT_EQ(d.ownedPrefixes, RunnerSettings::builtInOwnedPrefixes());
    EXPECT_EQ(d.ownedPrefixes.size(), AbsorptionPolicy::ownedPrefixes.size());
    EXPECT_FALSE(d.detectExternalPlists);
    EXPECT_TRUE(d.problems().empty());

    EXPECT_EQ(d.governorSettings(), (GovernorSettings{.maxConcurrentRuns = std::nullopt,
                                                      .maxLoadPerCpu = std::nullopt,
                                                      .niceFloor = std::nullopt,
                                                      .maxPriorityWait = 900,
                                                      .maxLoadDeferral = 3600,
                                                      .networkWaitExempt = {}}));
    EXPECT_EQ(d.importWizardSettings(), ImportWizardSettings{30});

    const RunnerSettings designated{.maxConcurrentRuns = 2, .trashRetentionDays = 7};
    EXPECT_EQ(designated, changed([](RunnerSettings& s) {
                  s.maxConcurrentRuns = 2;
                  s.trashRetentionDays = 7;
              }));
}

TEST(RunnerSettings, GovernorViewCarriesTheThresholdOnlyWhileTheGateIsOn) {
    RunnerSettings s;
    s.maxConcurrentRuns = 4;
    s.maxLoadPerCpu = 3.5;
    s.niceFloor = 5;
    s.maxPriorityWait = 60;
    s.maxLoadDeferral.reset();
    s.networkWaitExempt = {"b.job", "a.job", "b.job"};
    s.trashRetentionDays = 7;

    GovernorSettings off = s.governorSettings();
    EXPECT_EQ(off.maxConcurrentRuns, 4);
    EXPECT_FALSE(off.maxLoadPerCpu);
    EXPECT_EQ(off.niceFloor, 5);
    EXPECT_EQ(off.maxPriorityWait, 60);
    EXPECT_FALSE(off.maxLoadDeferral);
    EXPECT_EQ(off.networkWaitExempt, (std::set<std::string>{"a.job", "b.job"}));

    s.loadGateEnabled = true;
    EXPECT_EQ(s.governorSettings().maxLoadPerCpu, 3.5);
    EXPECT_EQ(s.importWizardSettings().trashRetentionDays, 7);
}

TEST(GovernorSettings, EffectiveCapIsAtLeastOne) {
    const struct {
        std::optional<std::int64_t> cap;
        std::optional<std::int64_t> effective;
    } cases[] = {{std::nullopt, std::nullopt}, {-5, 1}, {0, 1}, {1, 1}, {7, 7}};
    for (const auto& c : cases) {
        const GovernorSettings settings{.maxConcurrentRuns = c.cap, .maxPriorityWait = 900};
        EXPECT_EQ(settings.effectiveCap(), c.effective);
    }
}

TEST(RunnerSettingsDecode, ReadsKeysWithTheirSpecialRules) {
    const struct {
        const char* text;
        Change expected;
    } cases[] = {
        {"", [](RunnerSettings&) {}},
        {" \t\r\n \n", [](RunnerSettings&) {}},
        {"{}", [](RunnerSettings&) {}},
        // A threshold turns the gate on unless loadGateEnabled says otherwise,
        // wherever that key stands in the file.
        {R"({"maxLoadPerCpu": 3})",
         [](RunnerSettings& s) {
             s.loadGateEnabled = true;
             s.maxLoadPerCpu = 3.0;
         }},
        {R"({"loadGateEnabled": false, "maxLoadPerCpu": 3})",
         [](RunnerSettings& s) { s.maxLoadPerCpu = 3.0; }},
        {R"({"maxLoadPerCpu": null})", [](RunnerSettings&) {}},
        {R"({"loadGateEnabled": true})", [](RunnerSettings& s) { s.loadGateEnabled = true; }},
        // null means "never give up" for the deferral and "default" elsewhere.
        {R"({"maxLoadDeferral": null})", [](RunnerSettings& s) { s.maxLoadDeferral.reset(); }},
        {R"({"maxLoadDeferral": 5})", [](RunnerSettings& s) { s.maxLoadDeferral = 5.0; }},
        {R"({"maxConcurrentRuns": null, "niceFloor": null, "detectExternalPlists": null})",
         [](RunnerSettings&) {}},
        {R"({"editorBundleID": null, "trashRetentionDays": null, "ownedPrefixes": null})",
         [](RunnerSettings&) {}},
        // Whole numbers may be written as integral doubles.
        {R"({"trashRetentionDays": 30.0, "healthFailureThreshold": 1e2, "niceFloor": -0.0})",
         [](RunnerSettings& s) {
             s.healthFailureThreshold = 100;
             s.niceFloor = 0;
         }},
        {R"({"maxPriorityWait": 2, "networkWaitTimeout": 86400, "cutoverVerifyUptime": 1.5})",
         [](RunnerSettings& s) {
             s.maxPriorityWait = 2;
             s.networkWaitTimeout = 86400;
             s.cutoverVerifyUptime = 1.5;
         }},
        {R"({"unknown": {"nested": [1, 2]}, "detectExternalPlists": false, "ownedPrefixes": []})",
         [](RunnerSettings& s) {
             s.detectExternalPlists = false;
             s.ownedPrefixes.clear();
         }},
        {R"({"networkWaitExempt": ["b", "a", "b"], "ownedPrefixes": ["com.x."], "maxConcurrentRuns": 1024})",
         [](RunnerSettings& s) {
             s.networkWaitExempt = {"b", "a", "b"};
             s.ownedPrefixes = {"com.x."};
             s.maxConcurrentRuns = 1024;
         }},
        {R"({"editorBundleID": "com.microsoft.VSCode", "injectDefaultPath": true, "networkWaitEnabled": false})",
         [](RunnerSettings& s) {
             s.editorBundleID = "com.microsoft.VSCode";
             s.injectDefaultPath = true;
             s.networkWaitEnabled = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(RunnerSettings::decode(c.text), changed(c.expected));
        } catch (const RunnerSettingsError& e) {
            ADD_FAILURE() << e.message();
        }
    }
}

TEST(RunnerSettingsDecode, RefusesWithTheExactReason) {
    const std::string deep =
        "{\"networkWaitExempt\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"settings", "settings are not a JSON object (not valid JSON)"},
        {"{\"trashRetentionDays\": ", "settings are not a JSON object (not valid JSON)"},
        {"{\"editorBundleID\": \"com.\xff\"}", "settings are not a JSON object (not valid JSON)"},
        {"\f{}", "settings are not a JSON object (not valid JSON)"},
        {deep, "settings are not a JSON object (not valid JSON)"},
        // Top-level fragments are not JSON here; an array is JSON but no object.
        {"3", "settings are not a JSON object (not valid JSON)"},
        {"null", "settings are not a JSON object (not valid JSON)"},
        {"[{}]", "settings are not a JSON object (the top level is not an object)"},

        {R"({"trashRetentionDays": 30.5})", "trashRetentionDays: must be a whole number"},
        {R"({"trashRetentionDays": true})", "trashRetentionDays: must be a whole number"},
        {R"({"trashRetentionDays": "30"})", "trashRetentionDays: must be a whole number"},
        {R"({"maxConcurrentRuns": 9223372036854775808})", "maxConcurrentRuns: must be a whole number"},
        {R"({"niceFloor": -1e19})", "niceFloor: must be a whole number"},
        {R"({"healthFailureThreshold": [3]})", "healthFailureThreshold: must be a whole number"},
        {R"({"maxLoadPerCpu": "2.5"})", "maxLoadPerCpu: must be a number"},
        {R"({"maxLoadDeferral": false})", "maxLoadDeferral: must be a number"},
        {R"({"loadGateEnabled": 1})", "loadGateEnabled: must be true or false"},
        {R"({"detectExternalPlists": "yes"})", "detectExternalPlists: must be true or false"},
        {R"({"editorBundleID": 5})", "editorBundleID: must be text"},
        {R"({"networkWaitExempt": "a.job"})", "networkWaitExempt: must be a list of text"},
        {R"({"networkWaitExempt": ["a.job", 1]})", "networkWaitExempt: must be a list of text"},
        {R"({"ownedPrefixes": [null]})", "ownedPrefixes: must be a list of text"},

        // Kinds are checked in the record's order, not the file's, and all of
        // them before any range.
        {R"({"detectExternalPlists": 1, "maxConcurrentRuns": "x"})",
         "maxConcurrentRuns: must be a whole number"},
        {R"({"maxConcurrentRuns": 0, "ownedPrefixes": "com."})", "ownedPrefixes: must be a list of text"},
        {R"({"healthFailureThreshold": 0, "maxConcurrentRuns": 0})",
         "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 0)"},
        {R"({"trashRetentionDays": -9223372036854775808})",
         "trashRetentionDays: must be 1 to 3650 days (got -9223372036854775808)"},
        {R"({"maxLoadDeferral": 0.5})",
         "maxLoadDeferral: must be at least 1 second, or absent for never (got 0.5)"},
        // The threshold is range-checked even with the gate off.
        {R"({"maxLoadPerCpu": 0, "loadGateEnabled": false})",
         "maxLoadPerCpu: must be 0.1 to 100.0 (got 0.0)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeFailure(c.text), c.message) << c.text.substr(0, 80);
    }
}

TEST(RunnerSettingsDecode, ErrorsKeepTheirCaseKeyAndReason) {
    try {
        (void)RunnerSettings::decode(R"({"loadGateEnabled": 1})");
        FAIL() << "decoded";
    } catch (const RunnerSettingsError& e) {
        EXPECT_EQ(e.kind(), RunnerSettingsError::Kind::invalid);
        EXPECT_EQ(e.key(), "loadGateEnabled");
        EXPECT_EQ(e.reason(), "must be true or false");
        EXPECT_STREQ(e.what(), "loadGateEnabled: must be true or false");
        EXPECT_EQ(e, RunnerSettingsError::invalid("loadGateEnabled", "must be true or false"));
    }
    const auto notObject = RunnerSettingsError::notAnObject("x");
    EXPECT_EQ(notObject.kind(), RunnerSettingsError::Kind::notAnObject);
    EXPECT_EQ(notObject.message(), "settings are not a JSON object (x)");
    EXPECT_FALSE(notObject == RunnerSettingsError::invalid("", "x"));
    EXPECT_FALSE(RunnerSettingsError::invalid("a", "x") == RunnerSettingsError::invalid("b", "x"));
}

// Every reader takes the file this way: a refused value counts as absent,
// and every other value is the file's.
TEST(RunnerSettingsRead, LeavesOutOnlyTheRefusedValues) {
    const struct {
        const char* name;
        std::string text;
        RunnerSettings settings;
        std::vector<std::string> leftOut;
    } cases[] = {
        {"nothing refused",
         R"({"niceFloor": 5, "trashRetentionDays": 7})",
         changed([](RunnerSettings& s) {
             s.niceFloor = 5;
             s.trashRetentionDays = 7;
         }),
         {}},
        {"blank", " \n", RunnerSettings::defaults(), {}},
        {"out of range",
         R"({"maxConcurrentRuns": 5000, "trashRetentionDays": 7})",
         changed([](RunnerSettings& s) { s.trashRetentionDays = 7; }),
         {"maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 5000)"}},
        {"wrong kind",
         R"({"trashRetentionDays": "four", "networkWaitEnabled": false})",
         changed([](RunnerSettings& s) { s.networkWaitEnabled = false; }),
         {"trashRetentionDays: must be a whole number"}},
        // A wrong kind is met before a range problem, whatever the order.
        {"two refused",
         R"({"healthFailureThreshold": 0, "niceFloor": "x", "injectDefaultPath": true})",
         changed([](RunnerSettings& s) { s.injectDefaultPath = true; }),
         {"niceFloor: must be a whole number", "healthFailureThreshold: must be 1 to 100 (got 0)"}},
        // The threshold left out does not switch the gate on, as a file
        // without it does not.
        {"a threshold out of range",
         R"({"maxLoadPerCpu": 500, "niceFloor": 3})",
         changed([](RunnerSettings& s) { s.niceFloor = 3; }),
         {"maxLoadPerCpu: must be 0.1 to 100.0 (got 500.0)"}},
        {"an optional left out keeps its default",
         R"({"maxLoadDeferral": 0, "maxPriorityWait": 60})",
         changed([](RunnerSettings& s) { s.maxPriorityWait = 60; }),
         {"maxLoadDeferral: must be at least 1 second, or absent for never (got 0.0)"}},
        {"a list",
         R"({"ownedPrefixes": ["com.example"], "editorBundleID": "code"})",
         changed([](RunnerSettings& s) { s.editorBundleID = "code"; }),
         {"ownedPrefixes: every entry must be an ASCII reverse-DNS prefix ending with '.', such as "
          "com.example. (got 'com.example')"}},
    };
    for (const auto& c : cases) {
        const RunnerSettingsReading reading = RunnerSettings::read(c.text);
        EXPECT_EQ(reading.settings, c.settings) << c.name;
        EXPECT_EQ(messages(reading.leftOut), c.leftOut) << c.name;
        for (const auto& error : reading.leftOut) {
            EXPECT_EQ(error.kind(), RunnerSettingsError::Kind::invalid) << c.name;
        }
    }
    EXPECT_EQ(RunnerSettings::read(R"({"niceFloor": "x", "trashRetentionDays": 0})").leftOutKeys(),
              (std::vector<std::string>{"niceFloor", "trashRetentionDays"}));

    // What is not an object is refused whole, as decode() refuses it.
    for (const char* text : {"{ not json", "[1]"}) {
        try {
            (void)RunnerSettings::read(text);
            ADD_FAILURE() << text << " was read";
        } catch (const RunnerSettingsError& e) {
            EXPECT_EQ(e.kind(), RunnerSettingsError::Kind::notAnObject) << text;
            EXPECT_EQ(e.message(), decodeFailure(text)) << text;
        }
    }
}

TEST(RunnerSettingsProblems, EveryFieldWrongGivesTwelveProblemsInOrder) {
    RunnerSettings s;
    s.maxConcurrentRuns = 0;
    s.loadGateEnabled = true;
    s.maxLoadPerCpu = 100.5;
    s.niceFloor = 20;
    s.maxPriorityWait = 0.5;
    s.maxLoadDeferral = 0;
    s.editorBundleID = "Text Edit";
    s.trashRetentionDays = 0;
    s.networkWaitTimeout = 0.5;
    s.networkWaitExempt = {"", std::string(256, 'x')};
    s.cutoverVerifyUptime = kNaN;
    s.healthFailureThreshold = 101;
    s.ownedPrefixes = {"com.ok.", "com.example", "."};

    EXPECT_EQ(messages(s.problems()),
              (std::vector<std::string>{
                  "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 0)",
                  "maxLoadPerCpu: must be 0.1 to 100.0 (got 100.5)",
                  "niceFloor: must be 0 to 19, or absent for no floor (got 20)",
                  "maxPriorityWait: must be at least 1 second (got 0.5)",
                  "maxLoadDeferral: must be at least 1 second, or absent for never (got 0.0)",
                  "editorBundleID: must be a desktop entry id such as org.gnome.TextEditor, or empty for the "
                  "desktop's default editor",
                  "trashRetentionDays: must be 1 to 3650 days (got 0)",
                  "networkWaitTimeout: must be 1 to 86400 seconds (got 0.5)",
                  "networkWaitExempt: every entry must be a job label of 1 to 255 bytes",
                  "cutoverVerifyUptime: must be 1 to 3600 seconds (got nan)",
                  "healthFailureThreshold: must be 1 to 100 (got 101)",
                  "ownedPrefixes: every entry must be an ASCII reverse-DNS prefix ending with '.', such as "
                  "com.example. (got 'com.example')",
              }));
    for (const auto& problem : s.problems()) {
        EXPECT_EQ(problem.kind(), RunnerSettingsError::Kind::invalid);
    }
    try {
        (void)s.validated();
        FAIL() << "validated";
    } catch (const RunnerSettingsError& e) {
        EXPECT_EQ(e, s.problems().front());
    }
}

TEST(RunnerSettingsProblems, RangesIncludeTheirBoundsAndNothingElse) {
    const struct {
        const char* name;
        Change change;
        const char* problem;  // nullptr: valid
    } cases[] = {
        {"cap 1", [](RunnerSettings& s) { s.maxConcurrentRuns = 1; }, nullptr},
        {"cap 1024", [](RunnerSettings& s) { s.maxConcurrentRuns = 1024; }, nullptr},
        {"cap 1025", [](RunnerSettings& s) { s.maxConcurrentRuns = 1025; },
         "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got 1025)"},
        {"cap -1", [](RunnerSettings& s) { s.maxConcurrentRuns = -1; },
         "maxConcurrentRuns: must be 1 to 1024, or absent for no limit (got -1)"},
        {"load 0.1", [](RunnerSettings& s) { s.maxLoadPerCpu = 0.1; }, nullptr},
        {"load 100", [](RunnerSettings& s) { s.maxLoadPerCpu = 100; }, nullptr},
        {"load 0.09", [](RunnerSettings& s) { s.maxLoadPerCpu = 0.09; },
         "maxLoadPerCpu: must be 0.1 to 100.0 (got 0.09)"},
        {"load inf", [](RunnerSettings& s) { s.maxLoadPerCpu = kInf; },
         "maxLoadPerCpu: must be 0.1 to 100.0 (got inf)"},
        {"load -inf", [](RunnerSettings& s) { s.maxLoadPerCpu = -kInf; },
         "maxLoadPerCpu: must be 0.1 to 100.0 (got -inf)"},
        {"load nan", [](RunnerSettings& s) { s.maxLoadPerCpu = kNaN; },
         "maxLoadPerCpu: must be 0.1 to 100.0 (got nan)"},
        {"nice 0", [](RunnerSettings& s) { s.niceFloor = 0; }, nullptr},
        {"nice 19", [](RunnerSettings& s) { s.niceFloor = 19; }, nullptr},
        {"nice -1", [](RunnerSettings& s) { s.niceFloor = -1; },
         "niceFloor: must be 0 to 19, or absent for no floor (got -1)"},
        {"wait 1", [](RunnerSettings& s) { s.maxPriorityWait = 1; }, nullptr},
        {"wait 1e300", [](RunnerSettings& s) { s.maxPriorityWait = 1e300; }, nullptr},
        {"wait inf", [](RunnerSettings& s) { s.maxPriorityWait = kInf; },
         "maxPriorityWait: must be at least 1 second (got inf)"},
        {"wait nan", [](RunnerSettings& s) { s.maxPriorityWait = kNaN; },
         "maxPriorityWait: must be at least 1 second (got nan)"},
        {"deferral absent", [](RunnerSettings& s) { s.maxLoadDeferral.reset(); }, nullptr},
        {"deferral 1", [](RunnerSettings& s) { s.maxLoadDeferral = 1; }, nullptr},
        {"deferral nan", [](RunnerSettings& s) { s.maxLoadDeferral = kNaN; },
         "maxLoadDeferral: must be at least 1 second, or absent for never (got nan)"},
        {"deferral inf", [](RunnerSettings& s) { s.maxLoadDeferral = kInf; },
         "maxLoadDeferral: must be at least 1 second, or absent for never (got inf)"},
        {"trash 1", [](RunnerSettings& s) { s.trashRetentionDays = 1; }, nullptr},
        {"trash 3650", [](RunnerSettings& s) { s.trashRetentionDays = 3650; }, nullptr},
        {"trash 3651", [](RunnerSettings& s) { s.trashRetentionDays = 3651; },
         "trashRetentionDays: must be 1 to 3650 days (got 3651)"},
        {"timeout 1", [](RunnerSettings& s) { s.networkWaitTimeout = 1; }, nullptr},
        {"timeout 86400", [](RunnerSettings& s) { s.networkWaitTimeout = 86400; }, nullptr},
        {"timeout 86400.5", [](RunnerSettings& s) { s.networkWaitTimeout = 86400.5; },
         "networkWaitTimeout: must be 1 to 86400 seconds (got 86400.5)"},
        {"timeout nan", [](RunnerSettings& s) { s.networkWaitTimeout = kNaN; },
         "networkWaitTimeout: must be 1 to 86400 seconds (got nan)"},
        {"uptime 1", [](RunnerSettings& s) { s.cutoverVerifyUptime = 1; }, nullptr},
        {"uptime 3600", [](RunnerSettings& s) { s.cutoverVerifyUptime = 3600; }, nullptr},
        {"uptime 0.99", [](RunnerSettings& s) { s.cutoverVerifyUptime = 0.99; },
         "cutoverVerifyUptime: must be 1 to 3600 seconds (got 0.99)"},
        {"uptime inf", [](RunnerSettings& s) { s.cutoverVerifyUptime = kInf; },
         "cutoverVerifyUptime: must be 1 to 3600 seconds (got inf)"},
        {"health 1", [](RunnerSettings& s) { s.healthFailureThreshold = 1; }, nullptr},
        {"health 100", [](RunnerSettings& s) { s.healthFailureThreshold = 100; }, nullptr},
        {"health 0", [](RunnerSettings& s) { s.healthFailureThreshold = 0; },
         "healthFailureThreshold: must be 1 to 100 (got 0)"},
        {"exempt 255 bytes", [](RunnerSettings& s) { s.networkWaitExempt = {std::string(255, 'a')}; },
         nullptr},
        {"exempt 254 bytes of two-byte characters",
         [](RunnerSettings& s) {
             std::string label;
             for (int i = 0; i < 127; ++i) {
                 label += "\xC3\xA9";
             }
             s.networkWaitExempt = {label};
         },
         nullptr},
        {"exempt 256 bytes",
         [](RunnerSettings& s) {
             s.networkWaitExempt = {"ok", std::string(256, 'a')};
         },
         "networkWaitExempt: every entry must be a job label of 1 to 255 bytes"},
        {"exempt empty", [](RunnerSettings& s) { s.networkWaitExempt = {""}; },
         "networkWaitExempt: every entry must be a job label of 1 to 255 bytes"},
        // Such a label could not be written to the file unchanged.
        {"exempt not UTF-8", [](RunnerSettings& s) { s.networkWaitExempt = {"job\xC3"}; },
         "networkWaitExempt: every entry must be a job label of 1 to 255 bytes"},
        {"no owned prefixes", [](RunnerSettings& s) { s.ownedPrefixes.clear(); }, nullptr},
    };
    for (const auto& c : cases) {
        const auto found = messages(changed(c.change).problems());
        if (c.problem == nullptr) {
            EXPECT_TRUE(found.empty()) << c.name << ": " << (found.empty() ? "" : found.front());
        } else {
            EXPECT_EQ(found, std::vector<std::string>{c.problem}) << c.name;
        }
    }
}

TEST(RunnerSettingsProblems, BundleIdentifierRule) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"com.apple.TextEdit", true},
        {"a-b.c", true},
        {"com.9x.Y-2", true},
        {std::string(127, 'a') + "." + std::string(127, 'b'), true},  // 255 bytes
        {"TextEdit", false},
        {"", false},
        {"com..TextEdit", false},
        {".com.apple", false},
        {"com.apple.", false},
        {"-com.apple.x", false},
        {"com.apple-.x", false},
        {"com.apple.text_edit", false},
        {"com.apple.Text Edit", false},
        {"com.\xC3\xA4pple.x", false},
        {std::string(127, 'a') + "." + std::string(128, 'b'), false},  // 256 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunnerSettings::isBundleIdentifier(c.text), c.valid) << c.text;
        // Every bundle identifier is also a desktop entry id.
        if (c.valid) {
            EXPECT_TRUE(RunnerSettings::isEditorIdentifier(c.text)) << c.text;
        }
    }
}

TEST(RunnerSettingsProblems, TheEditorIsADesktopEntryIdOrEmpty) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},  // the desktop's default application
        {"com.apple.TextEdit", true},
        {"org.gnome.TextEditor", true},
        {"code", true},
        {"TextEdit", true},
        {"org.kde.kate", true},
        {"com.apple.text_edit", true},
        {"emacs-gtk", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {".hidden", false},
        {"-x", false},
        {"org.gnome.", false},
        {"com..TextEdit", false},
        {"../editor", false},
        {"apps/editor", false},
        {"Text Edit", false},
        {"com.\xC3\xA4pple.x", false},
        {"code.desktop%f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunnerSettings::isEditorIdentifier(c.text), c.valid) << c.text;
        const auto found = changed([&](RunnerSettings& s) { s.editorBundleID = c.text; }).problems();
        EXPECT_EQ(found.empty(), c.valid) << c.text;
    }
}

TEST(RunnerSettingsProblems, OwnerPrefixRuleNamesTheFirstBadEntry) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"com.example.", true},
        {"com.my_tool.", true},
        {"com.", true},
        {"a.", true},
        {"com.x-y.Z9.", true},
        {std::string(254, 'a') + ".", true},
        {"com.example", false},
        {".", false},
        {"..", false},
        {"com..example.", false},
        {".com.", false},
        {"com.-x.", false},
        {"com.x-.", false},
        {"com.ex ample.", false},
        {"com.ex\xC3\xA4mple.", false},
        {"com/x.", false},
        {std::string(255, 'a') + ".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunnerSettings::isOwnerPrefix(c.text), c.valid) << c.text;
    }

    const RunnerSettings s = changed([](RunnerSettings& r) {
        r.ownedPrefixes = {"com.ok.", "com..x.", "bad"};
    });
    EXPECT_EQ(
        messages(s.problems()),
        std::vector<std::string>{"ownedPrefixes: every entry must be an ASCII reverse-DNS prefix ending with "
                                 "'.', such as com.example. (got 'com..x.')"});
}

TEST(RunnerSettingsEncode, DefaultsWriteTwelveKeysAndAFinalLineFeed) {
    EXPECT_EQ(RunnerSettings::defaults().encoded(),
              "{\n"
              "  \"cutoverVerifyUptime\": 10.0,\n"
              "  \"editorBundleID\": \"com.apple.TextEdit\",\n"
              "  \"healthFailureThreshold\": 3,\n"
              "  \"injectDefaultPath\": false,\n"
              "  \"loadGateEnabled\": false,\n"
              "  \"maxLoadDeferral\": 3600.0,\n"
              "  \"maxLoadPerCpu\": 2.5,\n"
              "  \"maxPriorityWait\": 900.0,\n"
              "  \"networkWaitEnabled\": true,\n"
              "  \"networkWaitExempt\": [],\n"
              "  \"networkWaitTimeout\": 300.0,\n"
              "  \"trashRetentionDays\": 30\n"
              "}\n");
}

TEST(RunnerSettingsEncode, OptionalKeysAppearOnlyWhenSet) {
    const auto keysOf = [](const RunnerSettings& s) {
        const auto parsed = json::parse(s.encoded(), json::ParseOptions{.allowFragments = false});
        std::vector<std::string> keys;
        for (const auto& [key, value] : parsed.value().asObject()) {
            keys.push_back(key);
        }
        return keys;
    };
    const std::vector<std::string> always = {
        "cutoverVerifyUptime", "editorBundleID",    "healthFailureThreshold", "injectDefaultPath",
        "loadGateEnabled",     "maxLoadDeferral",   "maxLoadPerCpu",          "maxPriorityWait",
        "networkWaitEnabled",  "networkWaitExempt", "networkWaitTimeout",     "trashRetentionDays",
    };
    EXPECT_EQ(keysOf(RunnerSettings::defaults()), always);

    RunnerSettings all;
    all.maxConcurrentRuns = 2;
    all.niceFloor = 0;
    all.detectExternalPlists = false;
    all.ownedPrefixes = {"com.mine."};
    EXPECT_EQ(keysOf(all).size(), 16u);

    // The built-in list in another order is a different list and is written.
    RunnerSettings reordered;
    std::swap(reordered.ownedPrefixes[0], reordered.ownedPrefixes[1]);
    const auto keys = keysOf(reordered);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "ownedPrefixes"), keys.end());

    RunnerSettings never;
    never.maxLoadDeferral.reset();
    EXPECT_NE(never.encoded().find("\"maxLoadDeferral\": null"), std::string::npos);
}

TEST(RunnerSettingsEncode, RefusesAnInvalidRecordWithItsFirstProblem) {
    RunnerSettings s;
    s.healthFailureThreshold = 0;
    s.trashRetentionDays = 0;
    try {
        (void)s.encoded();
        FAIL() << "encoded";
    } catch (const RunnerSettingsError& e) {
        EXPECT_EQ(e.message(), "trashRetentionDays: must be 1 to 3650 days (got 0)");
    }
}

TEST(RunnerSettingsEncode, DecodingTheEncodedFormGivesAnEqualRecord) {
    const Change cases[] = {
        [](RunnerSettings&) {},
        [](RunnerSettings& s) {
            s.loadGateEnabled = true;
            s.maxLoadPerCpu = 0.1;
            s.maxLoadDeferral.reset();
        },
        // The threshold is written with the gate off and must not turn it on.
        [](RunnerSettings& s) { s.maxLoadPerCpu = 7.25; },
        [](RunnerSettings& s) {
            s.maxConcurrentRuns = 1;
            s.niceFloor = 19;
            s.maxPriorityWait = 1e300;
            s.editorBundleID = "a-b.c";
            s.injectDefaultPath = true;
            s.trashRetentionDays = 3650;
            s.networkWaitEnabled = false;
            s.networkWaitTimeout = 123.456;
            s.networkWaitExempt = {"b/x", "\xC3\xA9t\xC3\xA9", "a\"q\\"};
            s.cutoverVerifyUptime = 3600;
            s.healthFailureThreshold = 100;
            s.ownedPrefixes = {};
            s.detectExternalPlists = true;
        },
        [](RunnerSettings& s) {
            s.ownedPrefixes = {"com.a.", "com.a."};
        },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const RunnerSettings s = changed(cases[i]);
        const std::string bytes = s.encoded();
        EXPECT_EQ(RunnerSettings::decode(bytes), s) << i << "\n" << bytes;
    }
}

}  // namespace
}  // namespace marnow
