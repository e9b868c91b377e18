#include "MarnowPlatform/migration/OwnerBackupEvidence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/crypto/SHA256.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

// 2026-01-01T00:00:00Z
constexpr double kNow = 1767225600;

std::string stamp(double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&whole, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A home with one property list, backed up the way the owner-backup tool
// does it: a copy in owner-backups, a token and a pending "changed" report.
struct Home {
    test::TempDir dir{"marnow-backup"};
    std::string home = dir.path();
    std::string state = home + "/.claude/state";
    std::string agents = home + "/Library/LaunchAgents";
    std::string plist = agents + "/com.o.job.plist";
    std::string backup = state + "/owner-backups/com.o.job.plist.1";

    Home() {
        for (const std::string& folder : {home + "/.claude", state, state + "/owner-backups",
                                          state + "/owner-backups/tokens", home + "/Library", agents}) {
            ::mkdir(folder.c_str(), 0700);
        }
        test::writeFile(plist, "<plist>v1</plist>");
    }

    void backUp(double tokenTime, double reportTime, std::string action = "changed",
                std::string status = "pending") {
        test::writeFile(backup, test::readFile(plist));
        writeToken(plist, backup, tokenTime);
        report(R"({"path":")" + plist + R"(","backup":")" + backup + R"(","action":")" + action +
               R"(","status":")" + status + R"(","time":")" + stamp(reportTime) + R"("})");
    }
    void writeToken(const std::string& path, const std::string& copy, double time) {
        test::writeFile(state + "/owner-backups/tokens/" + SHA256::hex(path),
                        R"({"path":")" + path + R"(","backup":")" + copy + R"(","time":)" +
                            std::to_string(static_cast<long long>(time)) + "}");
    }
    void report(const std::string& line) {
        std::string existing;
        if (::access((state + "/owner-change-reports.jsonl").c_str(), F_OK) == 0) {
            existing = test::readFile(state + "/owner-change-reports.jsonl");
        }
        test::writeFile(state + "/owner-change-reports.jsonl", existing + line + "\n");
    }
    bool ok() const { return OwnerBackupEvidence::missing({plist}, home, Date(kNow)).empty(); }
};

TEST(OwnerBackupEvidence, FreshnessWindowOfTheTokenAndOfTheReport) {
    const struct {
        double tokenAge;
        double reportAge;
        bool ok;
    } cases[] = {
        {0, 0, true},    {1799, 0, true},  {1801, 0, false}, {-59, 0, true},  {-61, 0, false},
        {0, 1799, true}, {0, 1801, false}, {0, -59, true},   {0, -61, false}, {1800, 1800, true},
    };
    for (const auto& c : cases) {
        Home h;
        h.backUp(kNow - c.tokenAge, kNow - c.reportAge);
        EXPECT_EQ(h.ok(), c.ok) << "token age " << c.tokenAge << ", report age " << c.reportAge;
    }
}

TEST(OwnerBackupEvidence, TheBackupMustHoldTheCurrentBytesInsideTheToolsFolder) {
    {
        Home h;  // the plist changed after the backup
        h.backUp(kNow, kNow);
        test::writeFile(h.plist, "<plist>v2</plist>");
        EXPECT_FALSE(h.ok());
    }
    {
        Home h;  // the backup copy is a symbolic link to a regular file
        h.backUp(kNow, kNow);
        const std::string real = h.state + "/owner-backups/real";
        ASSERT_EQ(::rename(h.backup.c_str(), real.c_str()), 0);
        ASSERT_EQ(::symlink(real.c_str(), h.backup.c_str()), 0);
        EXPECT_FALSE(h.ok());
    }
    {
        Home h;  // the backup copy lies outside owner-backups
        const std::string outside = h.home + "/copy.plist";
        test::writeFile(outside, test::readFile(h.plist));
        h.writeToken(h.plist, outside, kNow);
        h.report(R"({"path":")" + h.plist + R"(","backup":")" + outside +
                 R"(","action":"changed","status":"pending","time":")" + stamp(kNow) + R"("})");
        EXPECT_FALSE(h.ok());
    }
    {
        Home h;  // the token names the plist itself as its backup
        h.writeToken(h.plist, h.plist, kNow);
        h.report(R"({"path":")" + h.plist + R"(","backup":")" + h.plist +
                 R"(","action":"changed","status":"pending","time":")" + stamp(kNow) + R"("})");
        EXPECT_FALSE(h.ok());
    }
}

TEST(OwnerBackupEvidence, TheReportLineMustMatchTheChange) {
    for (const auto& [action, status, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"changed", "pending", true}, {"changed", "done", false}, {"created", "pending", false}}) {
        Home h;
        h.backUp(kNow, kNow, action, status);
        EXPECT_EQ(h.ok(), ok) << action << " " << status;
    }
    Home h;  // fractional seconds in the report time do not parse
    h.backUp(kNow, kNow);
    test::writeFile(h.state + "/owner-change-reports.jsonl",
                    R"({"path":")" + h.plist + R"(","backup":")" + h.backup +
                        R"(","action":"changed","status":"pending","time":"2026-01-01T00:00:00.0Z"})" + "\n");
    EXPECT_FALSE(h.ok());
    // Lines that are not JSON objects are skipped, the next one counts.
    test::writeFile(h.state + "/owner-change-reports.jsonl",
                    "not json\n[1]\n\n" + std::string(R"({"path":")") + h.plist + R"(","backup":")" +
                        h.backup + R"(","action":"changed","status":"pending","time":")" + stamp(kNow) +
                        R"("})");
    EXPECT_TRUE(h.ok());
}

TEST(OwnerBackupEvidence, ACreatedPathNeedsOnlyACreatedReportForItsResolvedFolder) {
    Home h;
    // The folder is reached through a symbolic link; the report names the
    // real folder.
    const std::string link = h.home + "/agents-link";
    ASSERT_EQ(::symlink(h.agents.c_str(), link.c_str()), 0);
    const std::string created = link + "/com.o.new.plist";
    EXPECT_EQ(OwnerBackupEvidence::missing({created}, h.home, Date(kNow)), std::vector<std::string>{created});
    h.report(R"({"path":")" + h.agents +
             R"(/com.o.new.plist","action":"created","status":"pending","time":")" + stamp(kNow - 100) +
             R"("})");
    EXPECT_TRUE(OwnerBackupEvidence::missing({created}, h.home, Date(kNow)).empty());
    // Two plists, one with evidence: only the other is missing.
    EXPECT_EQ(OwnerBackupEvidence::missing({created, h.plist}, h.home, Date(kNow)),
              std::vector<std::string>{h.plist});
}

// A FIFO in place of the token or the report file counts as no evidence at
// once (each check runs in a child that an alarm ends, so a read that waits
// for a writer fails the case instead of holding the tests).
TEST(OwnerBackupEvidence, AFifoInPlaceOfAToolFileIsNoEvidenceAndNoWait) {
    for (const bool token : {true, false}) {
        Home h;
        h.backUp(kNow, kNow);
        const std::string path = token ? h.state + "/owner-backups/tokens/" + SHA256::hex(h.plist)
                                       : h.state + "/owner-change-reports.jsonl";
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const int status = test::runInChild([&] {
            ::alarm(10);
            return h.ok() ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << (token ? "token" : "report file");
    }
}

// Reads stop at their caps: a token past 64 KiB is none; of a report file
// past 16 MiB only the last 16 MiB count, where the tool appends the fresh
// lines, and the line cut there is dropped.
TEST(OwnerBackupEvidence, TokenAndReportReadsAreBounded) {
    for (const auto& [size, ok] : std::vector<std::pair<std::size_t, bool>>{{65536, true}, {65537, false}}) {
        Home h;
        h.backUp(kNow, kNow);
        const std::string token = h.state + "/owner-backups/tokens/" + SHA256::hex(h.plist);
        std::string bytes = test::readFile(token);
        bytes += std::string(size - bytes.size(), ' ');  // white space after the JSON text
        test::writeFile(token, bytes);
        EXPECT_EQ(h.ok(), ok) << "token of " << size << " bytes";
    }

    const std::size_t cap = 16 * 1024 * 1024;
    std::string filler;
    while (filler.size() < cap) {
        filler += std::string(1023, 'x') + "\n";
    }
    {
        Home h;  // the fresh line at the end of a long file counts
        h.backUp(kNow, kNow);
        const std::string reports = h.state + "/owner-change-reports.jsonl";
        test::writeFile(reports, filler + test::readFile(reports));
        EXPECT_TRUE(h.ok());
        EXPECT_EQ(OwnerBackupEvidence::readReports(reports).size(), 1u);
    }
    {
        Home h;  // one at its start lies before the last 16 MiB
        h.backUp(kNow, kNow);
        const std::string reports = h.state + "/owner-change-reports.jsonl";
        test::writeFile(reports, test::readFile(reports) + filler);
        EXPECT_FALSE(h.ok());
    }
    // Where the cut falls: right at the start of the fresh line, that line
    // counts; one byte into a line, the rest of that line is no report, even
    // where it would read as one.
    for (const bool intoTheLine : {false, true}) {
        Home h;
        h.backUp(kNow, kNow);
        const std::string reports = h.state + "/owner-change-reports.jsonl";
        const std::string line = test::readFile(reports);
        const std::string before = std::string(99, 'w') + "\n" + (intoTheLine ? "z" : "");
        const std::string after = std::string(cap - line.size() - 1, 'y') + "\n";
        test::writeFile(reports, before + line + after);
        EXPECT_EQ(OwnerBackupEvidence::readReports(reports).size(), intoTheLine ? 0u : 1u) << intoTheLine;
        EXPECT_EQ(h.ok(), !intoTheLine) << intoTheLine;
    }
}

TEST(OwnerBackupEvidence, CommandQuotesThePathForAShell) {
    Home h;
    const std::string odd = h.agents + "/it's.plist";
    EXPECT_EQ(OwnerBackupEvidence::command(odd),
              "python3.14 ~/.claude/scripts/owner-change-backup.py '" + h.agents +
                  "/it'\\''s.plist' --created --reason \"marnow migration\"");
    test::writeFile(odd, "x");
    EXPECT_EQ(OwnerBackupEvidence::command(odd), "python3.14 ~/.claude/scripts/owner-change-backup.py '" +
                                                     h.agents +
                                                     "/it'\\''s.plist' --reason \"marnow migration\"");
}

}  // namespace
}  // namespace marnow
