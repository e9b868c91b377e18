/*
 * Drives the store's survey of its jobs folder over real files in a temporary support folder. Each
 * case plants files, links or faults, then compares the listing from labelsOnDisk and the rows
 * from survey with exact expected values. A survey splits what it lists in two: files it could
 * read, with size, hash, problems and approval, and entries that cannot be approved, with a
 * reason. onDisk reads a single label and throws where the survey would give a row, so the cases
 * check that both use the same wording.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MarnowPlatform/store/JobStore.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using test::makeJob;
using test::storeError;

class JobReviewSurveyTest : public test::StoreTest {};

TEST_F(JobReviewSurveyTest, ClassifiesEveryJobFileAgainstTheLedger) {
    const std::string ok = makeJob("com.example.ok").encoded();
    putJob("com.example.ok", ok);
    putJob("com.example.notjson", "{ nope");
    std::string big = makeJob("com.example.big").encoded();
    // Newlines after the JSON are plain whitespace, so the padded file still decodes and its size
    // lands exactly on the limit. The next file adds one more newline and is one byte over. The
    // subtraction needs the encoded job to be shorter than the limit, or it would wrap around.
    big.append(static_cast<std::size_t>(JobStore::kMaxJobFileBytes) - big.size(), '\n');
    putJob("com.example.big", big);
    putJob("com.example.bigger", big + "\n");
    ASSERT_EQ(::symlink(jobPath("com.example.ok").c_str(), jobPath("com.example.link").c_str()), 0);
    ::mkdir(jobPath("com.example.dir").c_str(), 0700);
    // Never listed: hidden files (temporary files, the trash) and other names.
    test::writeFile(jobsDir() + "/.com.example.ok.json.1B4E28BA-2FA1-41D2-883F-0016D3CCA427.tmp", ok);
    test::writeFile(jobsDir() + "/.hidden.json", ok);
    test::writeFile(jobsDir() + "/readme.txt", "x");
    ::mkdir(trashDir().c_str(), 0700);
    test::writeFile(trashDir() + "/com.example.gone.1.json", ok);

    // Listing goes by name alone and comes back sorted: the folder, the link and the oversized
    // file appear here and are sorted out only by the survey.
    EXPECT_EQ(store().labelsOnDisk(),
              (std::vector<std::string>{"com.example.big", "com.example.bigger", "com.example.dir",
                                        "com.example.link", "com.example.notjson", "com.example.ok"}));
    HashLedger ledger;
    ledger.record("com.example.ok", ok);
    // Approval and validity are independent: these recorded bytes are approved although they are
    // no job, while the padded job is valid without being recorded.
    ledger.record("com.example.notjson", "{ nope");
    const Survey survey = store().survey(&ledger);

    // The six labels split into three rows here and three unapprovable ones below.
    ASSERT_EQ(survey.files.size(), 3u);
    EXPECT_EQ(survey.files[0], summarizeJobFile("com.example.big", big, &ledger));
    EXPECT_TRUE(survey.files[0].valid);
    EXPECT_EQ(survey.files[0].size, JobStore::kMaxJobFileBytes);
    EXPECT_EQ(survey.files[1].label, "com.example.notjson");
    EXPECT_EQ(survey.files[1].problems, std::vector<std::string>{"not valid JSON for a job"});
    EXPECT_TRUE(survey.files[1].approved);
    EXPECT_EQ(survey.files[2], summarizeJobFile("com.example.ok", ok, &ledger));
    EXPECT_TRUE(survey.files[2].approved);
    EXPECT_EQ(survey.files[2].sha256, LedgerHash::sha256Hex(ok));

    const std::string unreasonable = "not a regular file of reasonable size";
    EXPECT_EQ(survey.unapprovable, (std::vector<Unapprovable>{{"com.example.bigger", unreasonable},
                                                              {"com.example.dir", unreasonable},
                                                              {"com.example.link", unreasonable}}));
    // The link's target is a regular, approved job file, so the refusal is about the link itself.
    EXPECT_EQ(storeError([&] { store().onDisk("com.example.link", nullptr); }),
              JobStoreError::invalid({"file " + jobPath("com.example.link"), unreasonable}));

    // Without a ledger nothing is approved.
    for (const auto& row : store().survey(nullptr).files) {
        EXPECT_FALSE(row.approved) << row.label;
    }
}

TEST_F(JobReviewSurveyTest, FilesThatCannotBeReadAndEmptyFolders) {
    // No jobs folder: nothing to list, nothing to report.
    EXPECT_EQ(store().survey(nullptr), Survey{});
    EXPECT_TRUE(store().labelsOnDisk().empty());
    store().ensureJobsDir();
    EXPECT_EQ(store().survey(nullptr), Survey{});

    const JobStoreError gone = storeError([&] { store().onDisk("com.example.gone", nullptr); });
    EXPECT_EQ(gone, JobStoreError::notFound("com.example.gone"));
    EXPECT_EQ(JobStore::reviewReason(gone), "com.example.gone disappeared while being read");

    putJob("com.example.a", makeJob("com.example.a").encoded());
    files_.failNext(test::FileOp::read, EIO);
    EXPECT_EQ(storeError([&] { store().onDisk("com.example.a", nullptr); }),
              JobStoreError::io("cannot read " + jobPath("com.example.a")));
}

TEST_F(JobReviewSurveyTest, AnUnsafeSupportFolderIsOneRow) {
    const std::string real = temp_.file("real");
    ::mkdir(real.c_str(), 0700);
    ::mkdir((real + "/jobs").c_str(), 0700);
    test::writeFile(real + "/jobs/com.example.a.json", makeJob("com.example.a").encoded());
    // The link takes the place of the support folder, which must not exist yet. The job behind it
    // is valid, yet it must not show up: the survey stops at the link and gives one row for the
    // folder instead.
    ASSERT_EQ(::symlink(real.c_str(), support_.c_str()), 0);
    EXPECT_EQ(
        store().survey(nullptr),
        (Survey{{}, {{"(jobs directory)", support_ + " is not a real directory (a symlink or a file)"}}}));
}

}  // namespace
}  // namespace marnow
