#include "MarnowUI/sessions/ImportWizardSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/BinaryPlist.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::ui {
namespace {

const std::string H = "/Users/o";

std::string plist(const std::string& label, const std::string& more = "") {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
           "</string><key>ProgramArguments</key><array><string>/Users/o/bin/tool</string></array>" + more +
           "</dict></plist>";
}

const std::string kSecrets =
    "<key>EnvironmentVariables</key><dict><key>B_SECRET</key><string>x</string>"
    "<key>A_SECRET</key><string>y</string></dict>";

class ImportWizardSessionTest : public ::testing::Test {
  protected:
    ImportWizardSessionTest() { ::mkdir(support().c_str(), 0700); }
    std::string support() const { return dir_.file("support"); }

    // Two lists with one label (/a and /b, both loaded in launchd), one with
    // secrets, one that stays native (sockets), one already imported.
    std::unique_ptr<ImportWizardSession> make(ImportWizardSettings settings = {}) {
        const std::vector<ImportCandidate> candidates{
            {"/a/one.plist", plist("com.owner.one"), PlistDomain::userAgent},
            {"/b/one.plist", plist("com.owner.one"), PlistDomain::userAgent},
            {"/a/two.plist", plist("com.owner.two", kSecrets), PlistDomain::userAgent},
            {"/a/native.plist", plist("com.owner.native", "<key>Sockets</key><dict/>"),
             PlistDomain::userAgent},
            {"/a/done.plist", plist("com.owner.done"), PlistDomain::userAgent},
        };
        ImportWizardModel model(candidates, {"com.owner.one", "com.owner.two"}, {"com.owner.done"}, {}, H,
                                [](const std::string&) { return true; });
        return std::make_unique<ImportWizardSession>(std::move(model), support(), settings);
    }
    std::string jobPath(const std::string& label) const { return support() + "/jobs/" + label + ".json"; }
    static bool exists(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    }

    marnow::test::TempDir dir_;
};

TEST_F(ImportWizardSessionTest, CommitWritesDisabledJobsAndReportsEveryPickedListSkipsFirst) {
    auto session = make();
    EXPECT_EQ(session->rowsModel()->count(), 5);
    session->setSelected(std::string("/a/two.plist"), true);
    session->setSelected(std::string("/nowhere.plist"), true);
    session->setSelected(std::string("/a/native.plist"), true);
    EXPECT_EQ(session->model().selectedCount(), 3u)
        << "the two lists of one label, ticked by default, and two";

    session->commit();
    ASSERT_TRUE(session->committed());
    const std::vector<ImportOutcome> expected{
        {"com.owner.one", false, "skipped: another ticked plist has the same label"},
        {"com.owner.one", true,
         "imported, disabled; the native copy is still loaded and keeps running until it is removed"},
        {"com.owner.two", true,
         "imported, disabled; the native copy is still loaded and keeps running until it is removed; secrets "
         "move to the keychain: A_SECRET, B_SECRET"},
    };
    EXPECT_EQ(session->outcomeLines(), expected);
    EXPECT_EQ(session->outcomesModel()->count(), 3);
    EXPECT_EQ(session->outcomesModel()->get(0).value("label").toString(), "com.owner.one");
    EXPECT_EQ(session->outcomesModel()->get(1).value("label").toString(), "com.owner.one");
    const std::string written = marnow::test::readFile(jobPath("com.owner.one"));
    EXPECT_NE(written.find("\"enabled\": false"), std::string::npos) << written;
    EXPECT_TRUE(exists(jobPath("com.owner.two")));
    EXPECT_FALSE(exists(jobPath("com.owner.native")));

    // Frozen: no second write, no change of the selection.
    const std::string before = marnow::test::readFile(jobPath("com.owner.one"));
    ::unlink(jobPath("com.owner.two").c_str());
    session->commit();
    EXPECT_EQ(session->outcomeLines(), expected);
    EXPECT_FALSE(exists(jobPath("com.owner.two"))) << "a second commit wrote again";
    session->setSelected(std::string("/a/two.plist"), false);
    EXPECT_TRUE(session->model().isSelected("/a/two.plist"));
    EXPECT_EQ(marnow::test::readFile(jobPath("com.owner.one")), before);
}

TEST_F(ImportWizardSessionTest, AnExistingJobFileIsNeverReplaced) {
    ::mkdir((support() + "/jobs").c_str(), 0700);
    marnow::test::writeFile(jobPath("com.owner.one"), "mine");
    auto session = make();
    session->setSelected(std::string("/b/one.plist"), false);
    session->commit();
    ASSERT_EQ(session->outcomeLines().size(), 1u);
    const ImportOutcome& line = session->outcomeLines()[0];
    EXPECT_FALSE(line.imported);
    EXPECT_EQ(line.text.rfind("not imported: ", 0), 0u) << line.text;
    EXPECT_EQ(marnow::test::readFile(jobPath("com.owner.one")), "mine");
}

TEST_F(ImportWizardSessionTest, NothingSelectedCommitsToAnEmptyResult) {
    auto session = make();
    session->setSelected(std::string("/a/one.plist"), false);
    session->setSelected(std::string("/b/one.plist"), false);
    EXPECT_EQ(session->selectedCount(), 0);
    session->commit();
    EXPECT_TRUE(session->committed());
    EXPECT_TRUE(session->outcomeLines().empty());
    EXPECT_FALSE(exists(support() + "/jobs/com.owner.one.json"));
}

TEST_F(ImportWizardSessionTest, AListThatWouldExpandWithoutBoundIsAnUnreadableRow) {
    // 1 KB that would expand to 64 MB, and about 1 MB that would expand to
    // half a terabyte: nested arrays, each holding its child twice, over a
    // string; about 200 bytes that hold 823,543 values (7 arrays, each
    // holding the one below 7 times, over one true).
    const std::vector<ImportCandidate> candidates{
        {"/a/small-bomb.plist", marnow::test::plistBomb(16, 1000, "com.owner.small"), PlistDomain::userAgent},
        {"/a/bomb.plist", marnow::test::plistBomb(19, 1'000'000, "com.owner.bomb"), PlistDomain::userAgent},
        {"/a/values.plist", marnow::test::plistValueBomb(7, 7, "com.owner.values"), PlistDomain::userAgent},
        {"/a/one.plist", plist("com.owner.one"), PlistDomain::userAgent},
    };
    ImportWizardSession session(
        ImportWizardModel(candidates, {}, {}, {}, H, [](const std::string&) { return true; }), support(), {});
    ASSERT_EQ(session.rowsModel()->count(), 4);
    std::map<QString, QVariantMap> rows;
    for (int row = 0; row < 4; ++row) {
        rows[session.rowsModel()->get(row).value("rowId").toString()] = session.rowsModel()->get(row);
    }
    for (const ImportCandidate& candidate : candidates) {
        if (candidate.path == "/a/one.plist") {
            continue;
        }
        const std::string limit = candidate.path == "/a/bomb.plist" ? "67108864" : "1048576";
        const QVariantMap& bomb = rows[QString::fromStdString(candidate.path)];
        EXPECT_EQ(bomb.value("kind").toString().toStdString(),
                  "unreadable: not a property list: decoded, it would take more than " + limit +
                      " bytes of memory, the most a list of " + std::to_string(candidate.data.size()) +
                      " bytes may take")
            << candidate.path;
        EXPECT_FALSE(bomb.value("selectable").toBool()) << candidate.path;
        session.setSelected(candidate.path, true);
        EXPECT_FALSE(session.model().isSelected(candidate.path)) << candidate.path;
    }
    EXPECT_EQ(rows["/a/small-bomb.plist"].value("label").toString(), "small-bomb");
    EXPECT_EQ(rows["/a/bomb.plist"].value("label").toString(), "bomb");

    session.commit();
    const std::vector<ImportOutcome> expected{{"com.owner.one", true, "imported, disabled"}};
    EXPECT_EQ(session.outcomeLines(), expected);
    EXPECT_FALSE(exists(jobPath("com.owner.bomb")));
    EXPECT_FALSE(exists(jobPath("com.owner.small")));
    EXPECT_FALSE(exists(jobPath("com.owner.values")));
}

TEST_F(ImportWizardSessionTest, TextsOfWrittenItemsAndTheStoresRetention) {
    EXPECT_EQ(ImportWizardSession::importedText(false, {}), "imported, disabled");
    EXPECT_EQ(ImportWizardSession::importedText(true, {"first", "second"}),
              "imported, disabled; the native copy is still loaded and keeps running until it is removed; "
              "first; second");
    EXPECT_EQ(make(ImportWizardSettings{0})->store().trashRetention(), 86400.0);
    EXPECT_EQ(make(ImportWizardSettings{-2})->store().trashRetention(), 86400.0);
    EXPECT_EQ(make(ImportWizardSettings{30})->store().trashRetention(), 2592000.0);
}

}  // namespace
}  // namespace marnow::ui
