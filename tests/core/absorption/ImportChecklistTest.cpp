/*
 * Checks how launchd property lists become checklist rows, how ticks on those rows become an
 * import plan, and how the trash retention is bounded. The checklist and model tests build XML
 * text with plist(), wrap it with candidate() and hand it to ImportChecklist through build(), or
 * straight to ImportWizardModel. Loaded labels, imported labels, notes and the home directory go
 * in as plain arguments. Rows hold raw values and display() turns them into wording, so text is
 * asserted on display() and flags on the row. Assertions use fixed row indexes, so they also pin
 * the sort order.
 */
#include "core/absorption/ImportChecklist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/absorption/ImportWizardModel.hpp"
#include "core/absorption/ImportWizardSettings.hpp"

namespace marnow {
namespace {

// Home directory given to the code under test. The default program below sits in its bin
// directory, which makes a plain plist count as the owner's.
const std::string H = "/Users/o";

// Builds a minimal plist by joining strings, with nothing escaped. The program argument must be
// whole string elements and more must be key and value pairs, because both are pasted in as raw
// XML. That lets a test pass an entity such as &#10; through to the parser.
std::string plist(const std::string& label, const std::string& more = "",
                  const std::string& program = "<string>/Users/o/bin/tool</string>") {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
           "</string><key>ProgramArguments</key><array>" + program + "</array>" + more + "</dict></plist>";
}

ImportCandidate candidate(const std::string& path, const std::string& data,
                          PlistDomain domain = PlistDomain::userAgent) {
    return ImportCandidate{path, data, domain};
}

// The loaded and imported sets hold labels, not paths, and notes are keyed by label too. The
// predicate answers true for every string, so no row here results from a refusal by it.
std::vector<ImportChecklistRow> build(const std::vector<ImportCandidate>& candidates,
                                      const std::set<std::string>& loaded = {},
                                      const std::set<std::string>& imported = {},
                                      const JobNotes& notes = {}) {
    return ImportChecklist::build(candidates, loaded, imported, notes, H,
                                  [](const std::string&) { return true; });
}

TEST(ImportChecklist, RowsByOutcome) {
    EXPECT_TRUE(build({}).empty());
    // One candidate per outcome, listed out of label order so that the sort is tested as well.
    const std::vector<ImportChecklistRow> rows = build({
        candidate("/a/com.owner.clean.plist", plist("com.owner.clean")),
        candidate("/a/com.owner.secret.plist",
                  plist("com.owner.secret",
                        "<key>EnvironmentVariables</key><dict><key>B_TOKEN</key><string>x</string>"
                        "<key>A_TOKEN</key><string>y</string></dict>")),
        candidate("/a/com.example.job.plist", "not a plist"),
        candidate("/a/foo.plist", plist("foo", "", "<string>/usr/bin/true</string>")),
        candidate("/a/com.owner.sock.plist", plist("com.owner.sock", "<key>Sockets</key><dict/>")),
        candidate("/Library/LaunchDaemons/com.tandry.d.plist", plist("com.tandry.d"),
                  PlistDomain::systemDaemon),
    });
    ASSERT_EQ(rows.size(), 6u);
    // Sorted by label.
    EXPECT_EQ(rows[0].label, "com.example.job");
    // The text has no Label to read, so the row takes its label from the file name
    // com.example.job.plist and shows a dash for the program.
    EXPECT_EQ(rows[0].display().kind,
              "unreadable: not a property list: it is neither well-formed XML nor a binary property list");
    EXPECT_EQ(rows[0].program, "-");
    EXPECT_FALSE(rows[0].selectedByDefault);

    const ImportChecklistRow& clean = rows[1];
    EXPECT_EQ(clean.label, "com.owner.clean");
    EXPECT_TRUE(clean.kind.isImportable());
    EXPECT_TRUE(clean.risks.empty());
    EXPECT_TRUE(clean.selectedByDefault);
    EXPECT_TRUE(clean.owned);
    EXPECT_EQ(clean.schedule, "manual");

    const ImportChecklistRow& secret = rows[2];
    EXPECT_TRUE(secret.kind.isImportable());
    // Importable is not the same as ticked: moving secrets is a risk the user has to accept, so
    // the row starts unticked. The risk names the variables in sorted order, although the plist
    // lists B_TOKEN first.
    EXPECT_FALSE(secret.selectedByDefault);
    EXPECT_EQ(secret.display().risks,
              std::vector<std::string>{"secrets move to the keychain: A_TOKEN, B_TOKEN"});

    const ImportChecklistRow& sock = rows[3];
    EXPECT_EQ(sock.display().kind, "keep native: unsupported launchd key: Sockets");
    // One unsupported key yields two risks, the reason the job stays native and the list of keys,
    // in this order.
    EXPECT_EQ(sock.display().risks,
              (std::vector<std::string>{"stays under launchd: unsupported launchd key: Sockets",
                                        "unsupported launchd keys: Sockets"}));

    const ImportChecklistRow& daemon = rows[4];
    EXPECT_EQ(daemon.label, "com.tandry.d");
    // Only the first risk is pinned, so the root warning has to lead whatever else is listed.
    EXPECT_EQ(daemon.display().risks.front(), "runs as root");
    EXPECT_TRUE(daemon.owned);

    const ImportChecklistRow& foreign = rows[5];
    EXPECT_EQ(foreign.display().kind,
              "not ours: program is not an owner interpreter or tessel binary: /usr/bin/true");
    // A foreign job gets its explanation through the kind, and its risk list stays empty.
    EXPECT_TRUE(foreign.risks.empty());
    EXPECT_FALSE(foreign.owned);
}

TEST(ImportChecklist, SameLabelTwiceAlreadyImportedAndRisks) {
    const std::string inline_ = "<string>/bin/sh</string><string>-c</string><string>echo hi</string>";
    // The two org.other.x files are passed with /b before /a and must come back with /a first, so
    // the path breaks ties between equal labels. Neither row is dropped.
    const std::vector<ImportChecklistRow> rows =
        build({candidate("/b/x.plist", plist("org.other.x", "", inline_)),
               candidate("/a/x.plist", plist("org.other.x", "", inline_)),
               candidate("/c/done.plist", plist("com.owner.done", "<key>Sockets</key><dict/>")),
               candidate("/c/args.plist", plist("com.owner.args", "",
                                                "<string>/Users/o/bin/t</string><string>a</string>"
                                                "<string>b</string>"))},
              {"org.other.x"}, {"com.owner.done"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].label, "com.owner.args");
    // The count leaves out the program itself: three argv strings show as 2 args.
    EXPECT_EQ(rows[0].display().program, "/Users/o/bin/t (2 args)");
    // This plist also has a Sockets key, which alone would give keep native. Being imported
    // already takes precedence.
    EXPECT_EQ(rows[1].display().kind, "already imported");
    EXPECT_FALSE(rows[1].selectedByDefault);
    EXPECT_EQ(rows[2].path, "/a/x.plist");
    EXPECT_EQ(rows[3].path, "/b/x.plist");
    // Loaded state is looked up by label, so it applies to a row whatever its path.
    EXPECT_TRUE(rows[2].loadedNow);
    EXPECT_EQ(rows[2].display().risks, (std::vector<std::string>{"runs an inline shell command",
                                                                 "label is outside your own prefixes"}));
}

TEST(ImportChecklist, DisplayEscapesWhatComesFromOutside) {
    JobNotes notes;
    notes.entries["com.owner.n"] = JobNote{};
    notes.entries["com.owner.n"].summary = "line\none";
    // The character reference &#10; becomes a real newline when the XML is parsed, so the program
    // path holds a line break that the plist text shows only as an entity.
    const std::vector<ImportChecklistRow> rows =
        build({candidate("/a/n.plist", plist("com.owner.n", "", "<string>/Users/o/bin/a&#10;b</string>"))},
              {}, {}, notes);
    ASSERT_EQ(rows.size(), 1u);
    // The row keeps the newline as it came. Only display() replaces it with a backslash and an n,
    // which keeps outside text on one line.
    EXPECT_EQ(rows[0].note, "line\none");
    EXPECT_EQ(rows[0].display().note, "line\\none");
    EXPECT_EQ(rows[0].display().program, "/Users/o/bin/a\\nb");
    EXPECT_EQ(PlistImportError::tooLarge(2000000).text(), "the plist is 2000000 bytes, too large to import");
    EXPECT_EQ(PlistImportError::notADictionary().text(), "the property list is not a dictionary");
    EXPECT_EQ(PlistImportError::missingLabel().text(), "no Label key");
}

TEST(ImportWizardModel, SelectionAndPlan) {
    const std::vector<ImportCandidate> candidates{
        candidate("/a/one.plist", plist("com.owner.one")),
        candidate("/b/one.plist", plist("com.owner.one")),
        candidate("/a/two.plist",
                  plist("com.owner.two",
                        "<key>EnvironmentVariables</key><dict><key>B_SECRET</key><string>x</string>"
                        "<key>A_SECRET</key><string>y</string></dict>")),
        candidate("/a/done.plist", plist("com.owner.done")),
        candidate("/a/native.plist", plist("com.owner.native", "<key>Sockets</key><dict/>")),
    };
    // Two files share a label, one job carries secrets, one is already imported and one must stay
    // native, so each rule for ticking and planning meets at least one candidate.
    ImportWizardModel model(candidates, {"com.owner.one"}, {"com.owner.done"}, {}, H,
                            [](const std::string&) { return true; });
    // The selection holds paths, because a label can belong to two files. The job with secrets is
    // missing from it until it is ticked by hand.
    EXPECT_EQ(model.selected(), (std::set<std::string>{"/a/one.plist", "/b/one.plist"}));
    EXPECT_FALSE(model.setSelected("/nowhere.plist", true));
    EXPECT_FALSE(model.setSelected("/a/done.plist", true));
    EXPECT_FALSE(model.setSelected("/a/native.plist", true));
    // The result tells whether the path may be ticked, not whether anything changed: repeating the
    // call gives true again, and the count stays at three.
    EXPECT_TRUE(model.setSelected("/a/two.plist", true));
    EXPECT_TRUE(model.setSelected("/a/two.plist", true));
    EXPECT_EQ(model.selectedCount(), 3u);

    // Three ticked paths give two items and one skip, since a label can be planned only once. The
    // second file for com.owner.one is reported in skipped, not silently lost.
    const ImportPlan plan = model.plan();
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].job.label, "com.owner.one");
    EXPECT_TRUE(plan.items[0].nativeLoaded);
    // Loaded and not disabled would import enabled; the plan writes it disabled.
    EXPECT_FALSE(plan.items[0].job.enabled);
    EXPECT_TRUE(plan.items[0].notes.empty());
    EXPECT_EQ(plan.items[1].job.label, "com.owner.two");
    EXPECT_EQ(plan.items[1].notes,
              std::vector<std::string>{"secrets move to the keychain: A_SECRET, B_SECRET"});
    const std::vector<ImportPlanSkip> skipped{{"com.owner.one", "another ticked plist has the same label"}};
    EXPECT_EQ(plan.skipped, skipped);

    EXPECT_TRUE(model.setSelected("/a/one.plist", false));
    EXPECT_TRUE(model.setSelected("/a/one.plist", false));
    EXPECT_TRUE(model.setSelected("/b/one.plist", false));
    EXPECT_TRUE(model.setSelected("/a/two.plist", false));
    // With nothing ticked the plan equals a default one, so the earlier skip entry is gone too:
    // each plan reflects only the current ticks.
    EXPECT_EQ(model.plan(), ImportPlan{});
}

TEST(ImportWizardSettings, RetentionIsAtLeastOneDay) {
    // Retention is in seconds. Zero and negative day counts are raised to one day, 86400, and the
    // default of 2592000 is 30 days.
    EXPECT_EQ(ImportWizardSettings{0}.trashRetention(), 86400.0);
    EXPECT_EQ(ImportWizardSettings{-3}.trashRetention(), 86400.0);
    EXPECT_EQ(ImportWizardSettings{}.trashRetention(), 2592000.0);
}

}  // namespace
}  // namespace marnow
