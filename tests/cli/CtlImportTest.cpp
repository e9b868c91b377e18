// marnowctl import in process: the report, the refusals of what cannot be
// read or is not the runner's, dry runs, and what is never written.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/CtlExit.hpp"
#include "core/absorption/PlistImporter.hpp"
#include "tests/cli/CtlVerbFixture.hpp"
#include "tests/support/BinaryPlist.hpp"

namespace marnow {
namespace {

const std::string kFixtures = MARNOW_SOURCE_DIR "/tests/fixtures/launchd-plists/";
const std::string kRestic = "erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist";

class ImportTest : public test::CtlVerbTest {
  protected:
    // A plist of the owner's in the test home, program <home>/bin/tool.
    std::string ownPlist(const std::string& label, const std::string& keys = "") {
        const std::string path = dir.file(label + ".plist");
        test::writeFile(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" +
                                  label + "</string><key>ProgramArguments</key><array><string>" + dir.path() +
                                  "/bin/tool</string></array>" + keys + "</dict></plist>\n");
        return path;
    }
    bool jobsFolderExists() const {
        struct stat info {};
        return ::stat((support + "/jobs").c_str(), &info) == 0;
    }
};

TEST_F(ImportTest, WritesTheJobDisabledAndUnapproved) {
    const std::string plist = ownPlist("com.owner.job", "<key>RunAtLoad</key><true/>");
    ASSERT_EQ(run({"import", plist}), 0) << captured->err;
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("com.owner.job")));
    EXPECT_FALSE(job.enabled);
    EXPECT_TRUE(job.triggers.atStart);
    EXPECT_EQ(job.origin->importedFrom, plist);
    EXPECT_FALSE(approved("com.owner.job"));
    EXPECT_EQ(captured->out,
              "imported com.owner.job\n"
              "  kind      job (disabled; enable it when the native copy is gone)\n"
              "  program   " +
                  dir.path() +
                  "/bin/tool\n"
                  "  file      " +
                  jobPath("com.owner.job") +
                  "\n"
                  "  approval  waiting for your approval (marnowctl approve com.owner.job); it is off, and "
                  "stays off after approval until it is turned on (marnowctl enable com.owner.job)\n"
                  "  daemon    the daemon is not running; the change is saved and applies when it starts\n"
                  "  warning   scriptMissing: " +
                  dir.path() + "/bin/tool\n");

    // Again: the existing file is never replaced, in a dry run or not.
    const std::string before = test::readFile(jobPath("com.owner.job"));
    EXPECT_EQ(run({"import", plist}), CtlExit::exists);
    EXPECT_EQ(run({"import", "--dry-run", plist}), CtlExit::exists);
    EXPECT_NE(captured->err.find("a job named 'com.owner.job' already exists"), std::string::npos);
    EXPECT_EQ(test::readFile(jobPath("com.owner.job")), before);
}

TEST_F(ImportTest, DryRunWritesNothingAndReportsInJSON) {
    const std::string plist = ownPlist("com.owner.sync",
                                       "<key>EnvironmentVariables</key><dict><key>API_TOKEN</key>"
                                       "<string>s3cr3t-value</string></dict><key>Sockets</key><dict/>");
    ASSERT_EQ(run({"import", "--dry-run", plist}, true), 0) << captured->out;
    EXPECT_FALSE(jobsFolderExists());
    const std::string line =
        "API_TOKEN -> keychain account 'com.owner.sync/API_TOKEN' (secret-named variable); store the value "
        "there";
    EXPECT_EQ(outJSON(),
              JSONValue::object(
                  {{"ok", true},
                   {"action", "dryRun"},
                   {"label", "com.owner.sync"},
                   {"file", jobPath("com.owner.sync")},
                   {"reloaded", false},
                   {"daemon", "notContacted"},
                   {"warnings", JSONValue::array({JSONValue("scriptMissing: " + dir.path() + "/bin/tool")})},
                   {"kind", "keepNative"},
                   {"enabled", false},
                   {"redactedSecrets", JSONValue::array({JSONValue(line)})}}));
    EXPECT_EQ(captured->out.find("s3cr3t-value"), std::string::npos);

    ASSERT_EQ(run({"import", "--dry-run", plist}), 0);
    EXPECT_NE(captured->out.find("would import com.owner.sync\n"
                                 "  kind     stays under launchd: unsupported launchd key: Sockets\n"),
              std::string::npos)
        << captured->out;
    EXPECT_NE(captured->out.find("  file     (dry run: nothing written)\n  secret   " + line + "\n"),
              std::string::npos)
        << captured->out;
    EXPECT_FALSE(jobsFolderExists());

    // The real import writes the keep-native job, disabled, with the reference.
    ASSERT_EQ(run({"import", plist}), 0);
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("com.owner.sync")));
    EXPECT_EQ(job.policy.keepNative, "unsupported launchd key: Sockets");
    EXPECT_EQ(job.env.values.at("API_TOKEN").ifKeychain()->account, "com.owner.sync/API_TOKEN");
    EXPECT_EQ(test::readFile(jobPath("com.owner.sync")).find("s3cr3t-value"), std::string::npos);
}

TEST_F(ImportTest, RefusalsWriteNothing) {
    const std::string big = dir.file("big.plist");
    {
        std::string bytes = test::readFile(ownPlist("com.owner.big"));
        bytes.insert(bytes.find("<plist"), std::string(PlistImporter::maxPlistBytes - bytes.size(), '\n'));
        test::writeFile(big, bytes);
    }
    const std::string huge = dir.file("huge.plist");
    test::writeFile(huge, test::readFile(big) + "\n");
    const std::string folder = dir.file("folder.plist");
    ::mkdir(folder.c_str(), 0700);
    const std::string fifo = dir.file("fifo.plist");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // About 1 MB that would expand to half a terabyte: 19 nested arrays, each
    // holding its child twice, over a 1 MB string; and 1 KB that would expand
    // to 64 MB.
    const std::string bomb = dir.file("bomb.plist");
    test::writeFile(bomb, test::plistBomb(19, 1'000'000, "com.owner.bomb"));
    const std::string smallBomb = dir.file("small-bomb.plist");
    test::writeFile(smallBomb, test::plistBomb(16, 1000, "com.owner.small"));
    // About 200 bytes that hold 823,543 values, and 7 KB that hold a million.
    const std::string values = dir.file("values.plist");
    test::writeFile(values, test::plistValueBomb(7, 7, "com.owner.values"));
    const std::string wide = dir.file("wide.plist");
    test::writeFile(wide, test::plistWideBomb(1000, 1000, "com.owner.wide"));
    const auto overBudget = [](const std::string& path, std::size_t limit) {
        return "cannot import " + path + ": notAPropertyList (decoded, it would take more than " +
               std::to_string(limit) + " bytes of memory, the most a list of " +
               std::to_string(test::readFile(path).size()) + " bytes may take)";
    };
    const std::string badLabel = dir.file("bad.plist");
    test::writeFile(badLabel,
                    "<plist version=\"1.0\"><dict><key>Label</key><string>../../x</string>"
                    "<key>Program</key><string>/bin/sh</string></dict></plist>");

    const struct {
        std::string path;
        std::int32_t exit;
        std::string message;
    } cases[] = {
        {dir.file("missing.plist"), CtlExit::noInput, "no such plist: " + dir.file("missing.plist")},
        {huge, CtlExit::invalidDefinition, huge + " is larger than 1048576 bytes"},
        {folder, CtlExit::invalidDefinition, folder + " is not a regular file"},
        {fifo, CtlExit::invalidDefinition, fifo + " is not a regular file"},
        {kFixtures + "malformed/log2timeline__plaso__truncated.plist", CtlExit::invalidDefinition,
         "cannot import " + kFixtures +
             "malformed/log2timeline__plaso__truncated.plist: notAPropertyList (its binary form is damaged)"},
        {smallBomb, CtlExit::invalidDefinition, overBudget(smallBomb, 1048576)},
        {bomb, CtlExit::invalidDefinition, overBudget(bomb, 67108864)},
        {values, CtlExit::invalidDefinition, overBudget(values, 1048576)},
        {wide, CtlExit::invalidDefinition, overBudget(wide, 1048576)},
        {kFixtures + "Schoonology__on-air__launchd.plist", CtlExit::invalidDefinition,
         "cannot import " + kFixtures + "Schoonology__on-air__launchd.plist: missingLabel"},
        {kFixtures + "log2timeline__plaso__launchd.minimal.plist", CtlExit::invalidDefinition,
         "foo is not the runner's to import: program is not an owner interpreter or tessel binary: "
         "/usr/bin/true"},
        {badLabel, CtlExit::invalidDefinition,
         "cannot import " + badLabel +
             ": its Label '../../x' is not a valid job label (1-200 chars of letters, digits, '.', '_' or "
             "'-', not "
             "starting with '.' or '-'); nothing was written"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({"import", c.path}, true), c.exit) << c.path;
        EXPECT_EQ(outJSON().find("error")->find("message")->asString(), c.message) << c.path;
        EXPECT_EQ(run({"import", "--dry-run", c.path}), c.exit) << c.path;
    }
    EXPECT_FALSE(jobsFolderExists());

    // Exactly 1 MiB is read and imported.
    ASSERT_EQ(run({"import", big}), 0) << captured->err;
    EXPECT_TRUE(store().exists("com.owner.big"));
}

TEST_F(ImportTest, ThroughASymbolicLinkAndInBinaryForm) {
    const std::string link = dir.file("link.plist");
    ASSERT_EQ(::symlink((kFixtures + kRestic).c_str(), link.c_str()), 0);
    ASSERT_EQ(run({"import", link}), 0) << captured->err;
    EXPECT_NE(captured->out.find("  plist     " + link + " -> " + kFixtures + kRestic + "\n"),
              std::string::npos)
        << captured->out;
    const JobDefinition fromXML =
        JobDefinition::decode(test::readFile(jobPath("com.github.erikw.restic-backup")));
    EXPECT_EQ(fromXML.origin->importedFrom, link);

    // The binary form, at the same path, gives the same job but for the hash
    // of the bytes read.
    ASSERT_EQ(::unlink(jobPath("com.github.erikw.restic-backup").c_str()), 0);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink((kFixtures + "binary/" + kRestic).c_str(), link.c_str()), 0);
    ASSERT_EQ(run({"import", link}), 0) << captured->err;
    JobDefinition fromBinary =
        JobDefinition::decode(test::readFile(jobPath("com.github.erikw.restic-backup")));
    EXPECT_EQ(fromBinary.origin->plistSha256,
              LedgerHash::sha256Hex(test::readFile(kFixtures + "binary/" + kRestic)));
    fromBinary.origin->plistSha256 = fromXML.origin->plistSha256;
    EXPECT_EQ(fromBinary.encoded(), fromXML.encoded());
}

}  // namespace
}  // namespace marnow
