#include "core/notes/JobNotes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marnow {
namespace {

JobNote note(std::optional<std::string> displayName = std::nullopt) {
    return JobNote{std::move(displayName), "Backs up the home folder",      "calendar", std::nullopt,
                   "02:00 daily",          "Runs while the machine is idle"};
}

TEST(JobNotes, DecodesNotesWithAndWithoutOptionalFields) {
    const auto notes = JobNotes::decode(R"({
        "com.example.full": {
            "displayName": "Full", "summary": "s", "recommendedMode": "interval",
            "recommendedInterval": 3600, "calendar": "hourly", "reason": "r",
            "futureKey": {"ignored": true}
        },
        "com.example.minimal": {"summary": "s2", "recommendedMode": "manual", "reason": "r2"},
        "com.example.nulls": {"displayName": null, "summary": "s3", "recommendedMode": "sometimes",
                              "recommendedInterval": null, "calendar": null, "reason": "r3"},
        "com.example.exponent": {"summary": "s4", "recommendedMode": "interval", "recommendedInterval": 9e2,
                                 "reason": "r4"}
    })");
    ASSERT_EQ(notes.entries.size(), 4u);
    EXPECT_EQ(notes.entries.at("com.example.full"), (JobNote{"Full", "s", "interval", 3600, "hourly", "r"}));
    EXPECT_EQ(notes.entries.at("com.example.minimal"),
              (JobNote{std::nullopt, "s2", "manual", std::nullopt, std::nullopt, "r2"}));
    // An unknown mode is kept as written; only the app decides what it shows.
    EXPECT_EQ(notes.entries.at("com.example.nulls"),
              (JobNote{std::nullopt, "s3", "sometimes", std::nullopt, std::nullopt, "r3"}));
    EXPECT_EQ(notes.entries.at("com.example.exponent").recommendedInterval, 900);

    EXPECT_EQ(JobNotes::decode("{}"), JobNotes{});
}

TEST(JobNotes, EncodesTheFileFormAndReadsItBack) {
    JobNotes notes;
    notes.entries["com.example.a"] = JobNote{"A", "s", "interval", 60, std::nullopt, "r"};
    notes.entries["com.example.b"] = note();
    const std::string text = notes.encode();
    EXPECT_EQ(text,
              "{\n"
              "  \"com.example.a\": {\n"
              "    \"displayName\": \"A\",\n"
              "    \"reason\": \"r\",\n"
              "    \"recommendedInterval\": 60,\n"
              "    \"recommendedMode\": \"interval\",\n"
              "    \"summary\": \"s\"\n"
              "  },\n"
              "  \"com.example.b\": {\n"
              "    \"calendar\": \"02:00 daily\",\n"
              "    \"reason\": \"Runs while the machine is idle\",\n"
              "    \"recommendedMode\": \"calendar\",\n"
              "    \"summary\": \"Backs up the home folder\"\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(JobNotes::decode(text), notes);
}

TEST(JobNotes, AnyBadNoteMakesTheWholeTextUndecodable) {
    using Kind = JobNotesError::Kind;
    const std::string good =
        R"("com.example.good": {"summary": "s", "recommendedMode": "manual", "reason": "r"})";
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", Kind::notJSON, "job notes are not JSON ("},
        {"{\"a\": ", Kind::notJSON, "job notes are not JSON ("},
        {"{\"a\xff\": {}}", Kind::notJSON, "job notes are not JSON ("},
        {"[]", Kind::notAnObject, "job notes must be one JSON object of notes by job label, not an array"},
        {"\"notes\"", Kind::notAnObject,
         "job notes must be one JSON object of notes by job label, not a string"},
        {"{" + good + R"(, "com.example.x": "nightly"})", Kind::invalidNote,
         "job note \"com.example.x\" is a string, not an object"},
        {"{" + good + R"(, "com.example.x": null})", Kind::invalidNote,
         "job note \"com.example.x\" is null, not an object"},
        {R"({"x": {"recommendedMode": "manual", "reason": "r"}})", Kind::invalidNote,
         "job note \"x\" has no \"summary\""},
        {R"({"x": {"summary": "s", "reason": "r"}})", Kind::invalidNote,
         "job note \"x\" has no \"recommendedMode\""},
        {R"({"x": {"summary": "s", "recommendedMode": "manual"}})", Kind::invalidNote,
         "job note \"x\" has no \"reason\""},
        {R"({"x": {"summary": null, "recommendedMode": "manual", "reason": "r"}})", Kind::invalidNote,
         "job note \"x\" has no \"summary\""},
        {R"({"x": {"summary": 1, "recommendedMode": "manual", "reason": "r"}})", Kind::invalidNote,
         "job note \"x\" has \"summary\" a number, not a string"},
        {R"({"x": {"displayName": ["A"], "summary": "s", "recommendedMode": "manual", "reason": "r"}})",
         Kind::invalidNote, "job note \"x\" has \"displayName\" an array, not a string"},
        {R"({"x": {"calendar": true, "summary": "s", "recommendedMode": "manual", "reason": "r"}})",
         Kind::invalidNote, "job note \"x\" has \"calendar\" a boolean, not a string"},
        {R"({"x": {"recommendedInterval": "60", "summary": "s", "recommendedMode": "interval", "reason": "r"}})",
         Kind::invalidNote, "job note \"x\" has \"recommendedInterval\" a string, not an integer"},
        {R"({"x": {"recommendedInterval": 1.5, "summary": "s", "recommendedMode": "interval", "reason": "r"}})",
         Kind::invalidNote,
         "job note \"x\" has \"recommendedInterval\" that is not a whole number of seconds"},
        {R"({"x": {"recommendedInterval": 9223372036854775808, "summary": "s", "recommendedMode": "interval",
                   "reason": "r"}})",
         Kind::invalidNote,
         "job note \"x\" has \"recommendedInterval\" that is not a whole number of seconds"},
        // A hostile label is shown escaped in the message.
        {"{\"evil\\u001b[2J\\u202e\": 7}", Kind::invalidNote,
         "job note \"evil\\x1b[2J\\u{202e}\" is a number, not an object"},
    };
    for (const auto& c : cases) {
        try {
            (void)JobNotes::decode(c.text);
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const JobNotesError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
            EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.message();
            EXPECT_NE(error.message().find("; no notes were read"), std::string::npos) << error.message();
            EXPECT_STREQ(error.what(), error.message().c_str());
        }
    }
    // The largest and smallest intervals still fit.
    const auto edges = JobNotes::decode(
        R"({"max": {"recommendedInterval": 9223372036854775807, "summary": "s", "recommendedMode": "interval",
                    "reason": "r"},
            "min": {"recommendedInterval": -9223372036854775808, "summary": "s", "recommendedMode": "interval",
                    "reason": "r"}})");
    EXPECT_EQ(edges.entries.at("max").recommendedInterval, INT64_MAX);
    EXPECT_EQ(edges.entries.at("min").recommendedInterval, INT64_MIN);
}

TEST(JobNotes, FallbackNameIsMadeFromTheLabel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.example.nightly-backup", "Nightly Backup"},
        {"com.example.mail.fetch", "Mail Fetch"},
        {"backup_job", "Backup Job"},
        {"org.acme", "Org Acme"},
        {"x", "X"},
        {"daily-reportMaker", "Daily ReportMaker"},
        {"com..example...sync--now__please", "Sync Now Please"},
        {".com.example.", "Com Example"},
        {"com.example.a b", "A B"},
        {"com.example.123-go", "123 Go"},
        // Only separators: the label itself.
        {"...", "..."},
        {"-_-", "-_-"},
        {"com.example.--", "com.example.--"},
        {"", ""},
        // Unicode case mapping of the first character, which may grow.
        {"com.example.straße", "Straße"},
        {"com.example.ßig", "SSig"},
        {"com.example.ǆungla", "Ǆungla"},
        {"com.example.ﬁle", "FIle"},
        {"com.example.émile", "Émile"},
        {"com.example.e\u0301mile", "E\u0301mile"},
        {"com.example.\u03B1\u0345\u03C1\u03B1", "\u0391\u0399\u03C1\u03B1"},  // the whole first grapheme
        {"com.example.istanbul", "Istanbul"},                                  // no locale rules
        {"com.example.ωμέγα-日本", "Ωμέγα 日本"},
        // A first byte that is not UTF-8 is left alone, the rest kept as is.
        {"com.example.\xff"
         "abc-def",
         "\xff"
         "abc Def"},
    };
    for (const auto& [label, name] : cases) {
        EXPECT_EQ(JobNotes::fallbackName(label), name) << label;
    }
}

TEST(JobNotes, DisplayNameTrimsTheNoteOrFallsBackToTheLabel) {
    const std::string label = "com.example.nightly-backup";
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"Nightly backup", "Nightly backup"},
        {"  Nightly backup \n", "Nightly backup"},
        {"\t\u00A0\u3000Wide\u2028\u0085", "Wide"},
        {"Inner  spaces  stay", "Inner  spaces  stay"},
        {"", "Nightly Backup"},
        {"   ", "Nightly Backup"},
        {"\n\r\t\u2029\u00A0", "Nightly Backup"},
        {"\u200B", "\u200B"},  // a format character is no white space (it is escaped where shown)
        {std::nullopt, "Nightly Backup"},
    };
    for (const auto& [displayName, shown] : cases) {
        const JobNote withName = note(displayName);
        EXPECT_EQ(JobNotes::displayName(label, &withName), shown) << displayName.value_or("(none)");
    }
    EXPECT_EQ(JobNotes::displayName(label, nullptr), "Nightly Backup");

    JobNotes notes;
    notes.entries[label] = note("Backup");
    EXPECT_EQ(notes.displayName(label), "Backup");
    EXPECT_EQ(notes.displayName("com.example.other-job"), "Other Job");
}

TEST(JobNotes, AnOverrideReplacesWholeNotes) {
    JobNotes shipped;
    shipped.entries["com.example.a"] = note("Shipped A");
    shipped.entries["com.example.b"] = note("Shipped B");
    JobNotes override;
    override.entries["com.example.a"] =
        JobNote{std::nullopt, "mine", "manual", std::nullopt, std::nullopt, "mine"};
    override.entries["com.example.c"] = note("Mine C");

    const JobNotes merged = shipped.overriddenBy(override);
    ASSERT_EQ(merged.entries.size(), 3u);
    EXPECT_EQ(merged.entries.at("com.example.a"), override.entries.at("com.example.a"));
    EXPECT_EQ(merged.entries.at("com.example.b"), shipped.entries.at("com.example.b"));
    EXPECT_EQ(merged.entries.at("com.example.c"), override.entries.at("com.example.c"));
    // The override had no display name, so the shipped one is gone too.
    EXPECT_EQ(merged.displayName("com.example.a"), "A");
}

}  // namespace
}  // namespace marnow
