#include "MarnowUI/sessions/JobListModel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QPointer>
#include <QPromise>
#include <QSignalSpy>
#include <deque>
#include <mutex>

#include "MarnowUI/model/JobListTexts.hpp"
#include "MarnowUI/sessions/ApprovalState.hpp"
#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

JSONValue parsed(std::string_view text) {
    json::ParseResult result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return std::move(result).value();
}

// A daemon the test speaks for: every request is recorded; `answer` builds
// the reply of each verb (an empty list and empty objects by default), and
// while `hold` is set for a verb its replies wait until release().
class FakeDaemon final : public JobControlClient {
  public:
    QFuture<CtlSendResult> send(const IPCRequest& request) const override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto promise = std::make_shared<QPromise<CtlSendResult>>();
        promise->start();
        CtlSendResult reply = answer ? answer(request) : defaultAnswer(request);
        if (held.count(request.verb) != 0) {
            waiting_.push_back({promise, std::move(reply)});
        } else {
            promise->addResult(std::move(reply));
            promise->finish();
        }
        return promise->future();
    }

    static CtlSendResult defaultAnswer(const IPCRequest& request) {
        if (request.verb == IPCVerb::list) {
            return IPCResponse::success(request.id, JSONValue::array());
        }
        return IPCResponse::success(request.id, JSONValue::object());
    }

    std::vector<IPCRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<IPCRequest> requests(IPCVerb verb) const {
        std::vector<IPCRequest> found;
        for (const IPCRequest& r : requests()) {
            if (r.verb == verb) {
                found.push_back(r);
            }
        }
        return found;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    // Answers the held request at `index` (in the order they came).
    void release(std::size_t index = 0) {
        Waiting w;
        {
            std::lock_guard lock(mutex_);
            w = waiting_.at(index);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        w.promise->addResult(w.reply);
        w.promise->finish();
    }

    std::function<CtlSendResult(const IPCRequest&)> answer;
    std::set<IPCVerb> held;

  private:
    struct Waiting {
        std::shared_ptr<QPromise<CtlSendResult>> promise;
        CtlSendResult reply;
    };
    mutable std::mutex mutex_;
    mutable std::vector<IPCRequest> requests_;
    mutable std::deque<Waiting> waiting_;
};

class FakeFullDiskAccess final : public FullDiskAccessSource {
  public:
    QFuture<FullDiskAccessStatus> currentStatus() const override {
        QPromise<FullDiskAccessStatus> promise;
        promise.start();
        promise.addResult(next.empty() ? status : takeNext());
        promise.finish();
        return promise.future();
    }
    FullDiskAccessStatus takeNext() const {
        const FullDiskAccessStatus s = next.front();
        next.pop_front();
        return s;
    }
    FullDiskAccessStatus status = FullDiskAccessStatus::unknown;
    mutable std::deque<FullDiskAccessStatus> next;
};

class FakeDetected final : public DetectedPlistNoticeSource {
  public:
    QFuture<std::vector<DetectedPlistItem>> activeDetectedPlists() override {
        QPromise<std::vector<DetectedPlistItem>> promise;
        promise.start();
        promise.addResult(next.empty() ? items : takeNext());
        promise.finish();
        return promise.future();
    }
    QFuture<void> dismissAll(std::vector<DetectedPlistItem> list) override {
        dismissed.push_back(std::move(list));
        dismissal = std::make_shared<QPromise<void>>();
        dismissal->start();
        return dismissal->future();
    }
    std::vector<DetectedPlistItem> takeNext() {
        auto first = next.front();
        next.pop_front();
        return first;
    }
    std::vector<DetectedPlistItem> items;
    std::deque<std::vector<DetectedPlistItem>> next;
    std::vector<std::vector<DetectedPlistItem>> dismissed;
    std::shared_ptr<QPromise<void>> dismissal;
};

// A sleep the test ends: each wait is held until finish() or its
// cancellation; the first `endAtOnce` waits end before after() returns, as
// a wait of 0 s does.
class HeldSleep final : public Sleep {
  public:
    QFuture<void> after(double seconds, const Cancellation& cancel) override {
        requested.push_back(seconds);
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QObject::connect(cancel.signal(), &CancellationSignal::triggered, [promise] { end(*promise); });
        if (cancel.isCancelled() || endAtOnce > 0) {
            endAtOnce = endAtOnce > 0 ? endAtOnce - 1 : 0;
            end(*promise);
        }
        waits.push_back(promise);
        return promise->future();
    }
    void finishLast() { end(*waits.back()); }
    // Each wait ends once, by its time or its cancellation.
    static void end(QPromise<void>& promise) {
        if (!promise.future().isFinished()) {
            promise.finish();
        }
    }
    std::vector<double> requested;
    std::vector<std::shared_ptr<QPromise<void>>> waits;
    std::size_t endAtOnce = 0;
};

// A signer that checks the fixture's signatures but cannot sign: a process
// without the ledger key.
class VerifyingOnly final : public LedgerSigner {
  public:
    explicit VerifyingOnly(std::shared_ptr<const LedgerSigner> key) : key_(std::move(key)) {}
    std::optional<std::string> sign(std::string_view) const override { return std::nullopt; }
    bool verify(std::string_view signature, std::string_view message) const override {
        return key_->verify(signature, message);
    }

  private:
    std::shared_ptr<const LedgerSigner> key_;
};

std::string jobJSON(const std::string& label, const std::string& triggers, bool enabled = true) {
    return R"({"label":")" + label + R"(","argv":["/bin/true"],"enabled":)" + (enabled ? "true" : "false") +
           R"(,"triggers":)" + triggers + "}";
}

class JobListModelTest : public ::testing::Test {
  protected:
    void job(const std::string& label, const std::string& triggers = R"({"interval":3600})",
             bool enabled = true) const {
        fixture.writeJob(jobJSON(label, triggers, enabled));
        fixture.approve(label);
    }

    std::unique_ptr<JobListModel> model(JobNotes notes = {}, OwnerApprovals* approvals = nullptr) {
        JobListSeams seams;
        seams.watchTasks = watchTasks;
        seams.approvals = approvals;
        seams.client = daemon;
        seams.notes = std::move(notes);
        seams.fullDiskAccess = fullDiskAccess;
        seams.openFullDiskAccess = [this] { ++openedSettings; };
        seams.now = [this] { return clock; };
        seams.sleep = sleep;
        seams.detectedPlists = detected;
        seams.store = JobStoreSeams{nullptr, signer ? signer : fixture.signer()};
        seams.tasks = tasks;
        seams.files = files;
        auto made = std::make_unique<JobListModel>(fixture.supportDir(), std::move(seams));
        if (!watchTasks) {
            // A refresh that reads the folders before their watch is in place
            // looks again once it is: the tests that count rounds start from
            // a watch in place.
            test::awaitCondition([&] { return made->watchedFolders().size() == 2; }, "the folder watch");
        }
        return made;
    }

    static std::vector<std::string> labels(const std::vector<JobRow>& rows) {
        std::vector<std::string> out;
        for (const JobRow& r : rows) {
            out.push_back(r.label);
        }
        return out;
    }
    std::string bytes(const std::string& label) const {
        return SupportFixture::readFile(fixture.supportDir() + "/jobs/" + label + ".json");
    }
    JobDefinition onDisk(const std::string& label) const { return fixture.store().read(label); }
    static void await(QFuture<void> f) { test::awaitFuture(std::move(f)); }

    marnow::test::TempDir dir{"ui-joblist"};
    SupportFixture fixture{dir.path()};
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeFullDiskAccess> fullDiskAccess = std::make_shared<FakeFullDiskAccess>();
    std::shared_ptr<FakeDetected> detected = std::make_shared<FakeDetected>();
    std::shared_ptr<HeldSleep> sleep = std::make_shared<HeldSleep>();
    // The app's pool when null.
    std::shared_ptr<TaskRunner> tasks;
    // Where the editor reads and writes; the app's pool when null.
    std::shared_ptr<TaskRunner> files;
    // The fixture's when null.
    std::shared_ptr<const LedgerSigner> signer;
    // Where the folders' watch is set up; the app's file pool when null.
    std::shared_ptr<TaskRunner> watchTasks;
    Date clock = Date(1'750'000'000);
    int openedSettings = 0;
};

TEST_F(JobListModelTest, RefreshesSendListRequestsAndPublishRows) {
    job("b");
    job("a", R"({"interval":3600})", false);
    auto m = model();
    EXPECT_TRUE(m->rows().empty());
    EXPECT_FALSE(m->daemonReachable());
    EXPECT_TRUE(daemon->requests().empty());

    await(m->refresh());
    await(m->refresh());
    const auto lists = daemon->requests(IPCVerb::list);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].id, appRequestIdPrefix() + "-l1");
    EXPECT_EQ(lists[1].id, appRequestIdPrefix() + "-l2");
    EXPECT_EQ(lists[0].lines, 50);
    EXPECT_FALSE(lists[0].label);
    EXPECT_FALSE(lists[0].kill);
    EXPECT_FALSE(lists[0].force);
    EXPECT_EQ(labels(m->rows()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(m->daemonReachable());
    EXPECT_EQ(m->summary(), "2 jobs: 1 enabled, 0 running");
    EXPECT_EQ(m->rowsModel()->count(), 2);
}

TEST_F(JobListModelTest, TheBannerTellsASilentDaemonFromAnAbsentOne) {
    // A daemon that took the connection and said nothing runs already:
    // advising to start one would only earn its alreadyRunning refusal.
    job("a");
    CtlSendResult next = CtlTransportError::notAnswering("no answer within 10 s");
    daemon->answer = [&next](const IPCRequest&) { return next; };
    auto m = model();
    QSignalSpy changed(m.get(), &JobListModel::daemonReachableChanged);
    await(m->refresh());
    EXPECT_FALSE(m->daemonReachable());
    EXPECT_EQ(m->unreachableText().toStdString(), JobListTexts::daemonNotAnswering);
    EXPECT_EQ(m->unreachableDetail().toStdString(), JobListTexts::daemonNotAnsweringDetail);
    EXPECT_EQ(changed.count(), 1);

    next = CtlTransportError::unreachable("No such file or directory");
    await(m->refresh());
    EXPECT_EQ(m->unreachableText().toStdString(), JobListTexts::daemonNotReachable);
    EXPECT_EQ(m->unreachableDetail().toStdString(), JobListTexts::daemonNotReachableDetail);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(JobListModelTest, WithoutSourcesTheBannersStayEmpty) {
    JobListSeams seams;
    seams.client = daemon;
    seams.sleep = sleep;
    JobListModel m(fixture.supportDir(), std::move(seams));
    await(m.refresh());
    EXPECT_EQ(m.fullDiskAccessStatus(), FullDiskAccessStatus::unknown);
    EXPECT_TRUE(m.detectedPlists().empty());
    EXPECT_TRUE(m.dismissDetectedPlists().isFinished());
}

TEST_F(JobListModelTest, OnlyTheNewestRefreshApplies) {
    job("a");
    daemon->held = {IPCVerb::list};
    daemon->answer = [](const IPCRequest& request) -> CtlSendResult {
        if (request.id.ends_with("-l1")) {
            return IPCResponse::success(request.id, parsed(R"([{"label":"a","enabled":true,"runnable":true,
                                                               "phase":"running","pid":5}])"));
        }
        return CtlTransportError::unreachable("gone");
    };
    fullDiskAccess->next = {FullDiskAccessStatus::missing, FullDiskAccessStatus::granted};
    const DetectedPlistItem first{"one", "/p/1.plist", 1, false};
    const DetectedPlistItem second{"two", "/p/2.plist", 2, false};
    detected->next = {{first}, {second}};
    auto m = model();
    QFuture<void> one = m->refresh();
    QFuture<void> two = m->refresh();
    test::awaitCondition([&] { return daemon->waiting() == 2; }, "both list requests");
    daemon->release(1);
    await(two);
    daemon->release(0);
    await(one);
    test::processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(m->daemonReachable());
    ASSERT_EQ(m->rows().size(), 1u);
    EXPECT_EQ(m->rows()[0].status, "enabled");
    EXPECT_FALSE(m->rows()[0].isRunning);
    EXPECT_EQ(m->fullDiskAccessStatus(), FullDiskAccessStatus::granted);
    EXPECT_EQ(m->detectedPlists(), std::vector<DetectedPlistItem>{second});
}

TEST_F(JobListModelTest, AnUnknownFullDiskAccessStatusHasAGrace) {
    auto m = model();
    const auto at = [&](double seconds, FullDiskAccessStatus status) {
        clock = Date(1'750'000'000 + seconds);
        fullDiskAccess->status = status;
        await(m->refresh());
        return m->fullDiskAccessStatus();
    };
    using S = FullDiskAccessStatus;
    EXPECT_EQ(at(0, S::granted), S::granted);
    EXPECT_EQ(at(10, S::unknown), S::granted);
    EXPECT_EQ(at(110, S::unknown), S::granted);
    EXPECT_EQ(at(130, S::unknown), S::granted);
    EXPECT_EQ(at(131, S::unknown), S::unknown);
    // A known answer ends a run at once; missing shows at once.
    EXPECT_EQ(at(140, S::granted), S::granted);
    EXPECT_EQ(at(150, S::unknown), S::granted);
    EXPECT_EQ(at(160, S::missing), S::missing);
    EXPECT_EQ(at(270, S::unknown), S::missing);
    EXPECT_EQ(at(400, S::unknown), S::unknown);
    EXPECT_TRUE(m->fullDiskAccessMissing() == false);
}

// The summary counts the rows the window shows.
TEST_F(JobListModelTest, SearchFiltersAndTheSummaryCountsTheRowsShown) {
    job("com.example.nightly-backup");
    job("report", R"({"interval":600})", false);
    JobNotes notes;
    notes.entries["com.example.nightly-backup"] =
        JobNote{"Nightly backup", "Copies", "manual", std::nullopt, std::nullopt, "R"};
    auto m = model(notes);
    await(m->refresh());
    struct Case {
        QString search;
        std::vector<std::string> labels;
        QString summary;
    };
    const std::vector<Case> cases = {
        {"", {"com.example.nightly-backup", "report"}, "2 jobs: 1 enabled, 0 running"},
        {" \t ", {"com.example.nightly-backup", "report"}, "2 jobs: 1 enabled, 0 running"},
        {"  Backup\t", {"com.example.nightly-backup"}, "1 job: 1 enabled, 0 running"},
        {"EVERY 10M", {"report"}, "1 job: 0 enabled, 0 running"},
        {"off", {"report"}, "1 job: 0 enabled, 0 running"},
        {"backup\n", {}, "0 jobs: 0 enabled, 0 running"},
    };
    for (const Case& c : cases) {
        m->setSearch(c.search);
        EXPECT_EQ(labels(m->visibleRows()), c.labels) << c.search.toStdString();
        EXPECT_EQ(m->rowsModel()->count(), static_cast<int>(c.labels.size()));
        EXPECT_EQ(m->summary(), c.summary) << c.search.toStdString();
    }
}

TEST_F(JobListModelTest, RowActionsWhoseConditionsFailDoNothing) {
    job("continuous", R"({"keepAlive":{"mode":"always"}})");
    job("disabled", R"({"interval":3600})", false);
    job("hourly");
    fixture.writeJob(jobJSON("unapproved", R"({"interval":3600})"));
    auto m = model();
    await(m->refresh());
    const std::size_t before = daemon->requests().size();
    const std::string hourly = bytes("hourly");

    await(m->setStep("continuous", 2));
    await(m->setStep("disabled", 2));
    await(m->setStep("unapproved", 2));
    await(m->setStep("missing", 2));
    await(m->setStep("hourly", 6));
    await(m->setContinuous("continuous", true));
    await(m->setContinuous("hourly", false));
    await(m->setContinuous("disabled", true));
    await(m->setOff("disabled", true));
    await(m->setOff("hourly", false));
    await(m->setOff("unapproved", false));
    EXPECT_EQ(daemon->requests().size(), before);
    EXPECT_FALSE(m->message());
    EXPECT_EQ(bytes("hourly"), hourly);

    // A busy label: the first edit holds it until its refresh ends.
    daemon->held = {IPCVerb::list};
    QFuture<void> first = m->setStep("hourly", 2);
    test::awaitCondition([&] { return daemon->waiting() == 1; }, "the refresh after the write");
    EXPECT_TRUE(m->isBusy("hourly"));
    const std::size_t during = daemon->requests().size();
    await(m->setStep("hourly", 3));
    await(m->setOff("hourly", true));
    EXPECT_EQ(daemon->requests().size(), during);
    daemon->release();
    await(first);
    EXPECT_FALSE(m->isBusy("hourly"));
    EXPECT_EQ(onDisk("hourly").triggers.interval, 300);
}

TEST_F(JobListModelTest, AnEditOverBeforeTheActionReturnsStillEndsAfterwards) {
    // The write, the daemon's answers and the refresh after them may all be
    // over before the action has attached what ends it; so may a read that
    // fails at once.
    job("hourly");
    job("gone");
    tasks = std::make_shared<test::AtOnceTasks>();
    auto m = model();
    await(m->refresh());
    ::unlink((fixture.supportDir() + "/jobs/gone.json").c_str());
    for (const char* label : {"gone", "hourly"}) {
        QSignalSpy busy(m.get(), &JobListModel::busyChanged);
        QFuture<void> edited = m->setStep(QString::fromUtf8(label), 2);
        EXPECT_TRUE(m->isBusy(label)) << label;
        EXPECT_FALSE(edited.isFinished()) << label;
        await(edited);
        EXPECT_FALSE(m->isBusy(label)) << label;
        EXPECT_EQ(busy.count(), 2) << label;
        EXPECT_TRUE(m->message()) << label;
    }
    EXPECT_EQ(onDisk("hourly").triggers.interval, 300);
}

TEST_F(JobListModelTest, AWriteIsReportedAndTheRowShowsItWaitsForApproval) {
    job("hourly");
    auto m = model();
    await(m->refresh());
    await(m->setStep("hourly", 2));
    EXPECT_EQ(m->message(),
              "hourly: saved; waiting for your approval (marnowctl approve hourly); the daemon keeps "
              "the approved version until then");
    EXPECT_EQ(m->revision("hourly"), 1);
    const JobRow r = *m->row("hourly");
    EXPECT_EQ(r.revision, 1);
    EXPECT_EQ(r.status, "change waits");
    EXPECT_TRUE(r.awaitsApproval);
    EXPECT_FALSE(r.problem);
    EXPECT_FALSE(r.editable);
    const auto reloads = daemon->requests(IPCVerb::reload);
    ASSERT_EQ(reloads.size(), 1u);
}

TEST_F(JobListModelTest, TheWaitingLineGoesOnceTheJobIsApproved) {
    job("hourly");
    job("other");
    job("third");
    auto m = model();
    await(m->refresh());
    await(m->setStep("hourly", 2));
    const std::string waiting =
        "hourly: saved; waiting for your approval (marnowctl approve hourly); the daemon keeps the approved "
        "version until then";
    ASSERT_EQ(m->message(), waiting);
    // Still waiting: the line stays through refreshes; another job's
    // approval changes nothing.
    fixture.approve("other");
    await(m->refresh());
    EXPECT_EQ(m->message(), waiting);
    // Approved at a terminal: the next refresh drops it.
    fixture.approve("hourly");
    await(m->refresh());
    EXPECT_FALSE(m->message());
    EXPECT_FALSE(m->row("hourly")->problem);

    // So does a job that went, but not another line that came after.
    await(m->setStep("other", 3));
    ASSERT_EQ(m->message().value_or("").rfind("other: saved; waiting", 0), 0u);
    ::unlink((fixture.supportDir() + "/jobs/other.json").c_str());
    await(m->refresh());
    EXPECT_FALSE(m->message());
    await(m->setStep("hourly", 3));
    ASSERT_EQ(m->message().value_or("").rfind("hourly: saved; waiting", 0), 0u);
    await(m->setOff("third", true));
    fixture.approve("hourly");
    await(m->refresh());
    EXPECT_EQ(m->message(), "third: saved, the daemon reloaded the job");
}

TEST_F(JobListModelTest, WithTheApprovalSheetAnEditRunsOnceApproved) {
    job("hourly");
    auto approvals = test::standInApprovals();
    auto m = model({}, approvals.get());
    await(m->refresh());
    const std::string before = bytes("hourly");

    QFuture<void> cancelled = m->setStep("hourly", 2);
    ASSERT_TRUE(test::cancelSheet(*approvals));
    await(cancelled);
    EXPECT_EQ(m->message(), "hourly: the approval was cancelled; nothing was written");
    EXPECT_EQ(bytes("hourly"), before);
    EXPECT_EQ(m->revision("hourly"), 1);  // the slider goes back

    QFuture<void> approved = m->setStep("hourly", 2);
    EXPECT_TRUE(m->isBusy("hourly"));
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    await(approved);
    EXPECT_EQ(m->message(), "hourly: saved, the daemon reloaded the job");
    EXPECT_EQ(onDisk("hourly").triggers.interval, 300);
    const JobRow r = *m->row("hourly");
    EXPECT_FALSE(r.problem);
    EXPECT_FALSE(r.awaitsApproval);
    EXPECT_TRUE(r.editable);
    EXPECT_EQ(r.frequencyText, "every 5m");
}

TEST_F(JobListModelTest, QuittingWithTheSheetOpenEndsQuietly) {
    // The app quits with the sheet open: its windows go, then its sessions
    // (the model with its editor), and last the approval host, a child of
    // the app, whose open sheet then answers "cancelled" to an editor that
    // is gone. Nothing is written, nothing is left waiting, and the answer
    // reaches nobody.
    job("hourly");
    job("agent");
    for (const bool review : {false, true}) {
        SCOPED_TRACE(review ? "Review and Approve" : "an edit");
        if (review) {
            fixture.writeRawJob("agent",
                                JobDefinition::decode(jobJSON("agent", R"({"interval":60})")).encoded());
        }
        auto approvals = test::standInApprovals();
        auto m = model({}, approvals.get());
        await(m->refresh());
        const std::string before = bytes(review ? "agent" : "hourly");
        const QFuture<void> action = review ? m->reviewAndApprove("agent") : m->setStep("hourly", 2);
        test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
        QPointer<OwnerApprovalSession> sheet = approvals->current();
        m.reset();
        test::processEventsFor(std::chrono::milliseconds(20));
        approvals.reset();
        test::processEventsFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(sheet.isNull());
        EXPECT_TRUE(action.isFinished());
        EXPECT_EQ(bytes(review ? "agent" : "hourly"), before);
        EXPECT_EQ(daemon->requests(IPCVerb::reload).size(), 0u);
    }
}

TEST_F(JobListModelTest, AFileThatWaitsIsReviewedAndApprovedFromItsRow) {
    job("hourly");
    fixture.writeJob(jobJSON("agent", R"({"interval":600})"));
    auto approvals = test::standInApprovals();
    auto m = model({}, approvals.get());
    await(m->refresh());
    JobRow waiting = *m->row("agent");
    EXPECT_TRUE(waiting.awaitsApproval);
    EXPECT_EQ(waiting.status, "not approved");
    // Said once, as the row's reason; the note is the file's own (none here).
    EXPECT_EQ(waiting.note, "");
    EXPECT_EQ(waiting.reason(),
              "a new job file waits for your approval: it does not run until you approve it");
    EXPECT_FALSE(m->row("hourly")->awaitsApproval);

    // Only a row that waits offers it.
    await(m->reviewAndApprove("hourly"));
    EXPECT_EQ(approvals->asked(), 0);

    QFuture<void> cancelled = m->reviewAndApprove("agent");
    ASSERT_TRUE(test::cancelSheet(*approvals));
    await(cancelled);
    EXPECT_EQ(m->message(), "agent: the approval was cancelled; nothing was approved");
    EXPECT_TRUE(m->row("agent")->awaitsApproval);

    QFuture<void> approved = m->reviewAndApprove("agent");
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    EXPECT_EQ(approvals->current()->request().bytes, bytes("agent"));
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    await(approved);
    EXPECT_EQ(m->message(), "agent: approved, the daemon reloaded the job");
    waiting = *m->row("agent");
    EXPECT_FALSE(waiting.awaitsApproval);
    EXPECT_FALSE(waiting.problem);
    EXPECT_TRUE(waiting.editable);
    EXPECT_EQ(daemon->requests(IPCVerb::reload).size(), 1u);
}

TEST_F(JobListModelTest, SwitchingOffThroughTheDaemonOrTheFile) {
    job("a");
    job("b");
    auto m = model();
    await(m->refresh());
    // A running daemon turns the job off itself: nothing written.
    await(m->setOff("a", true));
    EXPECT_EQ(m->message(), "a: saved, the daemon reloaded the job");
    ASSERT_EQ(daemon->requests(IPCVerb::disable).size(), 1u);

    // Without a daemon the file is written, and waits for approval.
    daemon->answer = [](const IPCRequest&) -> CtlSendResult {
        return CtlTransportError::unreachable("gone");
    };
    await(m->setOff("b", true));
    EXPECT_EQ(m->message(),
              "b: saved; waiting for your approval (marnowctl approve b); the daemon keeps the "
              "approved version until then");
    EXPECT_FALSE(onDisk("b").enabled);
}

// The owner's off switch works on every row that is on: a file never
// approved and a file that is not valid go to the daemon, whose line is
// shown; the app writes neither.
TEST_F(JobListModelTest, OffWorksOnEveryRowThatIsOn) {
    job("plain");
    fixture.writeJob(jobJSON("agent", R"({"interval":600})"));
    job("broken");
    fixture.writeRawJob("broken", "{not json");
    const std::string aside = fixture.supportDir() + "/jobs/.trash/broken.1750000000.json";
    const std::string agentLine =
        "agent was never approved and does not run; its file is now off and waits for your approval "
        "(marnowctl approve agent); it stays off after it";
    const std::string brokenLine =
        "the invalid job file of broken was moved to " + aside + "; the approved version is now off";
    daemon->answer = [&](const IPCRequest& request) -> CtlSendResult {
        if (request.verb == IPCVerb::list) {
            return IPCResponse::success(request.id, parsed(R"([
                {"label":"plain","enabled":true,"runnable":true,"phase":"idle"},
                {"label":"broken","enabled":true,"runnable":true,"phase":"idle","invalid":true}])"));
        }
        if (request.verb == IPCVerb::disable && request.label == "agent") {
            return IPCResponse::success(request.id, JSONValue::object({{"label", JSONValue("agent")},
                                                                       {"enabled", JSONValue(false)},
                                                                       {"changed", JSONValue(true)},
                                                                       {"message", JSONValue(agentLine)}}));
        }
        if (request.verb == IPCVerb::disable && request.label == "broken") {
            return IPCResponse::success(request.id, JSONValue::object({{"label", JSONValue("broken")},
                                                                       {"setAside", JSONValue(aside)},
                                                                       {"message", JSONValue(brokenLine)}}));
        }
        return FakeDaemon::defaultAnswer(request);
    };
    auto m = model();
    await(m->refresh());
    for (const char* label : {"plain", "agent", "broken"}) {
        EXPECT_TRUE(m->row(label)->offEnabled()) << label;
    }
    EXPECT_FALSE(m->row("agent")->editable);
    EXPECT_EQ(m->row("broken")->status, "invalid");
    const std::string agentBytes = bytes("agent");
    const std::string brokenBytes = bytes("broken");

    await(m->setOff("agent", true));
    EXPECT_EQ(m->message(), agentLine);
    await(m->setOff("broken", true));
    EXPECT_EQ(m->message(), brokenLine);
    const auto sent = daemon->requests(IPCVerb::disable);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, "agent");
    EXPECT_EQ(sent[1].label, "broken");
    // The daemon did the writing; the app wrote nothing.
    EXPECT_EQ(bytes("agent"), agentBytes);
    EXPECT_EQ(bytes("broken"), brokenBytes);
}

// Off of a job the app may write, when the daemon does not do it: a
// scheduler that took the request and gave no answer may still do it, so
// nothing is written and nobody is asked; with no scheduler at all the app
// writes the file, and the approval sheet says first why; a file switched
// off meanwhile is off already, not a failure.
TEST_F(JobListModelTest, OffWithoutAnAnsweringSchedulerSaysWhatHappened) {
    job("a");
    auto approvals = test::standInApprovals();
    auto m = model({}, approvals.get());
    await(m->refresh());
    const std::string before = bytes("a");

    daemon->answer = [](const IPCRequest& request) -> CtlSendResult {
        if (request.verb == IPCVerb::disable) {
            return CtlTransportError::notAnswering("no answer within 8 s");
        }
        return FakeDaemon::defaultAnswer(request);
    };
    await(m->setOff("a", true));
    EXPECT_EQ(approvals->asked(), 0) << "no password asked for a change the scheduler may still make";
    EXPECT_EQ(m->message(),
              "a: the scheduler did not answer (no answer within 8 s), so the job was not switched off and "
              "nothing was written; it may still switch it off once it answers, and the list then shows it");
    EXPECT_EQ(bytes("a"), before);

    // No scheduler runs: the sheet says why it asks, then the file is
    // written off and approved.
    daemon->answer = [](const IPCRequest& request) -> CtlSendResult {
        if (request.verb == IPCVerb::disable || request.verb == IPCVerb::reload) {
            return CtlTransportError::unreachable("no such file or directory");
        }
        return FakeDaemon::defaultAnswer(request);
    };
    QFuture<void> off = m->setOff("a", true);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    EXPECT_TRUE(approvals->current()->intro().startsWith(
        "The scheduler is not running, so it cannot switch a off: Marnow writes the job file itself, and "
        "your "
        "password approves that one change. A job runs only as you approved it."))
        << approvals->current()->intro().toStdString();
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    await(off);
    EXPECT_FALSE(onDisk("a").enabled);
    EXPECT_EQ(m->message(), "a: saved; the daemon is not running and applies it when it starts");

    // Asked again after turning it on by hand; the file goes off meanwhile
    // (the scheduler came back and did it): no "try again".
    const auto rewrite = [&](bool enabled) {
        fixture.writeRawJob("a",
                            JobDefinition::decode(jobJSON("a", R"({"interval":3600})", enabled)).encoded());
        fixture.approve("a");
    };
    rewrite(true);
    await(m->refresh());
    ASSERT_TRUE(m->row("a")->enabled);
    off = m->setOff("a", true);
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    rewrite(false);
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    await(off);
    EXPECT_EQ(
        m->message(),
        "a is off already: its file was switched off while you were asked (the scheduler answered after "
        "all); nothing more was written");
}

// The support folder may sit on a mount that does not answer: its watch is
// set up on the file pool, never on the GUI thread, and again with each
// refresh (a folder made since is watched from then on).
TEST_F(JobListModelTest, TheFoldersAreWatchedFromASetUpOffTheGuiThread) {
    auto held = std::make_shared<test::HeldTasks>();
    watchTasks = held;
    auto m = model();
    QSignalSpy changed(m.get(), &JobListModel::filesChanged);
    EXPECT_TRUE(m->watchedFolders().empty()) << "nothing looked up on the GUI thread";
    ASSERT_EQ(held->size(), 1u);
    job("early");
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(changed.count(), 0);
    held->runAll();
    test::awaitCondition([&] { return m->watchedFolders().size() == 2; }, "the watch applied");
    EXPECT_EQ(m->watchedFolders(),
              (std::vector<std::string>{fixture.supportDir(), fixture.supportDir() + "/jobs"}));
    job("later");
    test::awaitCondition([&] { return changed.count() > 0; }, "the change seen");
    await(m->refresh());
    EXPECT_GE(held->size(), 1u) << "each refresh sets the watch up again, on its runner";
    held->runAll();
}

// A file written after a refresh read the folders and before their watch
// was in place is seen once the watch is: the refresh loop does not wait for
// its next round.
TEST_F(JobListModelTest, AFileWrittenBeforeTheWatchWasInPlaceIsLookedForOnceItIs) {
    auto held = std::make_shared<test::HeldTasks>();
    watchTasks = held;
    auto m = model();
    QSignalSpy changed(m.get(), &JobListModel::filesChanged);
    await(m->refresh());
    job("between");
    held->runAll();
    test::awaitCondition([&] { return m->watchedFolders().size() == 2; }, "the watch applied");
    test::awaitCondition([&] { return changed.count() > 0; }, "a look after the watch");
    held->runAll();
}

TEST_F(JobListModelTest, ContinuouslyOffFallsBackToTheNotesInterval) {
    job("noted", R"({"keepAlive":{"mode":"always"}})");
    job("zero", R"({"keepAlive":{"mode":"always"}})");
    job("plain", R"({"keepAlive":{"mode":"always"}})");
    JobNotes notes;
    notes.entries["noted"] = JobNote{std::nullopt, "s", "interval", 5400, std::nullopt, "r"};
    notes.entries["zero"] = JobNote{std::nullopt, "s", "interval", 0, std::nullopt, "r"};
    auto m = model(notes);
    EXPECT_EQ(m->fallbackInterval("noted"), 7200);
    EXPECT_EQ(m->fallbackInterval("zero"), 3600);
    EXPECT_EQ(m->fallbackInterval("plain"), 3600);
    await(m->refresh());
    // Continuous keep-alive drops nothing when it becomes an interval only
    // if the schedule editor says so; either way the step written is 7200.
    await(m->setContinuous("noted", false));
    if (m->pending()) {
        EXPECT_EQ(m->pending()->edit, ScheduleEdit(ScheduleEvery{7200}));
        await(m->confirmPending());
    }
    EXPECT_EQ(onDisk("noted").triggers.interval, 7200);
}

TEST_F(JobListModelTest, APendingChangeIsProposedReplacedAndCancelled) {
    job("a", R"({"calendar":[{"hour":2,"minute":0}]})");
    job("b", R"({"calendar":[{"hour":3,"minute":0}]})");
    auto m = model();
    await(m->refresh());
    const std::string before = bytes("a");
    const std::size_t requests = daemon->requests().size();

    await(m->setStep("a", 6));
    ASSERT_TRUE(m->pending());
    EXPECT_EQ(m->pending()->label, "a");
    EXPECT_EQ(m->pending()->edit, ScheduleEdit(ScheduleEvery{3600}));
    EXPECT_EQ(m->pending()->baseline, fixture.store().readWithIdentity("a").identity);
    EXPECT_EQ(m->pending()->message,
              "Change a from daily 02:00 to every 1h? This drops its calendar schedule (daily 02:00).");
    EXPECT_EQ(m->pendingMessage().toStdString(), m->pending()->message);
    EXPECT_EQ(bytes("a"), before);
    EXPECT_EQ(daemon->requests().size(), requests);
    EXPECT_FALSE(m->isBusy("a"));

    // Another proposal replaces it and snaps a's slider back.
    await(m->setStep("b", 6));
    EXPECT_EQ(m->pending()->label, "b");
    EXPECT_EQ(m->revision("a"), 1);
    EXPECT_EQ(m->row("a")->revision, 1);

    m->cancelPending();
    EXPECT_FALSE(m->pending());
    EXPECT_EQ(m->message(), "nothing changed");
    EXPECT_EQ(m->revision("b"), 1);
    const std::int64_t revisions = m->revision("b");
    m->cancelPending();
    EXPECT_EQ(m->revision("b"), revisions);

    // Turning off never waits for confirmation.
    await(m->setOff("a", true));
    EXPECT_FALSE(m->pending());
}

TEST_F(JobListModelTest, ARowActionReadsTheJobFileOffTheGuiThread) {
    job("a", R"({"calendar":[{"hour":2,"minute":0}]})");
    auto held = std::make_shared<test::HeldTasks>();
    files = held;
    auto m = model();
    await(m->refresh());
    QFuture<void> step = m->setStep("a", 6);
    EXPECT_TRUE(test::postedEventRuns()) << "the read is parked";
    EXPECT_TRUE(m->isBusy("a")) << "busy while the read is out";
    EXPECT_FALSE(m->pending());
    EXPECT_FALSE(step.isFinished());
    ASSERT_EQ(held->size(), 1u);
    held->runAll();
    await(step);
    ASSERT_TRUE(m->pending()) << "the question is asked once the file is read";
    EXPECT_EQ(m->pending()->baseline, fixture.store().readWithIdentity("a").identity);
    EXPECT_FALSE(m->isBusy("a"));
}

TEST_F(JobListModelTest, ConfirmingWritesAgainstTheIdentityShown) {
    job("a", R"({"calendar":[{"hour":2,"minute":0}]})");
    job("b", R"({"calendar":[{"hour":3,"minute":0}]})");
    auto m = model();
    await(m->refresh());

    await(m->setStep("a", 6));
    await(m->confirmPending());
    EXPECT_FALSE(m->pending());
    EXPECT_EQ(onDisk("a").triggers.interval, 3600);
    EXPECT_TRUE(onDisk("a").triggers.calendar.empty());

    // Changed elsewhere after the proposal: a conflict, nothing written. The
    // editor's message names the job too; the list puts the label first.
    await(m->setStep("b", 6));
    SupportFixture::writeFile(fixture.supportDir() + "/jobs/b.json",
                              JobDefinition::decode(jobJSON("b", R"({"interval":60})")).encoded());
    const std::string outside = bytes("b");
    await(m->confirmPending());
    EXPECT_EQ(m->message(),
              "b: b: the job file changed since you were asked; review it and choose again; "
              "nothing was written");
    EXPECT_EQ(bytes("b"), outside);
    EXPECT_EQ(m->revision("b"), 1);
}

TEST_F(JobListModelTest, ARefreshDropsAStalePendingChange) {
    job("a", R"({"calendar":[{"hour":2,"minute":0}]})");
    auto m = model();
    await(m->refresh());
    await(m->setStep("a", 6));
    ASSERT_TRUE(m->pending());
    await(m->refresh());
    EXPECT_TRUE(m->pending());
    SupportFixture::writeFile(fixture.supportDir() + "/jobs/a.json", bytes("a"));
    await(m->refresh());
    EXPECT_FALSE(m->pending());
    EXPECT_EQ(m->message(), "the job file changed; nothing was changed");
    EXPECT_EQ(m->revision("a"), 1);
}

TEST_F(JobListModelTest, ConfirmingWhileTheLabelIsBusyKeepsTheChange) {
    job("a", R"({"calendar":[{"hour":2,"minute":0}]})");
    job("c");
    auto m = model();
    await(m->refresh());
    await(m->setStep("a", 6));
    daemon->held = {IPCVerb::list};
    // A's off edit makes it busy until its refresh ends.
    QFuture<void> off = m->setOff("a", true);
    test::awaitCondition([&] { return daemon->waiting() == 1; }, "the refresh after the write");
    ASSERT_TRUE(m->isBusy("a"));
    await(m->confirmPending());
    EXPECT_TRUE(m->pending());
    daemon->release();
    await(off);
}

TEST_F(JobListModelTest, DismissingEmptiesTheBannerBeforeTheSourceWrites) {
    detected->items = {{"x", "/p/x.plist", 3, false}};
    auto m = model();
    await(m->refresh());
    ASSERT_EQ(m->detectedPlists().size(), 1u);
    QSignalSpy changed(m.get(), &JobListModel::detectedPlistsChanged);
    QFuture<void> dismissing = m->dismissDetectedPlists();
    EXPECT_TRUE(m->detectedPlists().empty());
    EXPECT_FALSE(m->hasDetectedPlists());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(dismissing.isFinished());
    ASSERT_EQ(detected->dismissed.size(), 1u);
    EXPECT_EQ(detected->dismissed[0], detected->items);
    detected->dismissal->finish();
    await(dismissing);

    m->openFullDiskAccessSettings();
    EXPECT_EQ(openedSettings, 1);
}

TEST_F(JobListModelTest, TheRefreshLoopWaitsFromTheEndOfEachRefreshAndStops) {
    auto m = model();
    m->setRefreshInterval(7.5);
    RefreshLoop loop;
    loop.setModel(m.get());
    EXPECT_EQ(loop.rounds(), 0);
    loop.setActive(true);
    test::awaitCondition([&] { return sleep->requested.size() == 1; }, "the first wait");
    EXPECT_EQ(loop.rounds(), 1);
    EXPECT_EQ(sleep->requested[0], 7.5);
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 1u);
    sleep->finishLast();
    test::awaitCondition([&] { return sleep->requested.size() == 2; }, "the second wait");
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 2u);

    // Stopping ends the wait under way and starts nothing more.
    loop.setActive(false);
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(sleep->waits.back()->future().isFinished());
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 2u);
    EXPECT_EQ(loop.rounds(), 2);
}

TEST_F(JobListModelTest, EachRoundOfTheRefreshLoopStartsFromTheEventLoop) {
    // Every answer is in before the loop attaches what follows it, and the
    // first waits end at once: the next round still waits for the event
    // loop instead of running inside the one before (with waits of 0 s that
    // would never return).
    tasks = std::make_shared<test::AtOnceTasks>();
    sleep->endAtOnce = 3;
    auto m = model();
    RefreshLoop loop;
    loop.setModel(m.get());
    loop.setActive(true);
    EXPECT_EQ(loop.rounds(), 1);
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 1u);
    test::awaitCondition([&] { return sleep->requested.size() == 4; }, "the first held wait");
    EXPECT_EQ(loop.rounds(), 4);
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 4u);

    // Stopped after a wait that ended at once, before the event loop ran:
    // nothing more starts.
    loop.setActive(false);
    sleep->endAtOnce = 1;
    loop.setActive(true);
    loop.setActive(false);
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(loop.rounds(), 5);
    EXPECT_EQ(daemon->requests(IPCVerb::list).size(), 5u);
}

// ---- A file that waits for approval, and what runs meanwhile ----

// The daemon's answers for a job whose changed file waits ("edited", every
// 45 s on disk, every 30 s approved) beside an approved one ("plain").
CtlSendResult waitingDaemon(const IPCRequest& request) {
    if (request.verb == IPCVerb::list) {
        return IPCResponse::success(request.id, parsed(R"([
            {"label":"edited","enabled":true,"runnable":true,"phase":"idle","invalid":true,
             "waitsForApproval":true},
            {"label":"plain","enabled":true,"runnable":true,"phase":"idle","waitsForApproval":false}])"));
    }
    if (request.verb == IPCVerb::status && request.label == "edited") {
        return IPCResponse::success(
            request.id,
            parsed(R"({"label":"edited","enabled":true,"runnable":true,"phase":"idle","invalid":true,
                                   "waitsForApproval":true,"interval":30,"calendarEntries":0,
                                   "keepAlive":"never","runsAtLoad":false})"));
    }
    return FakeDaemon::defaultAnswer(request);
}

TEST_F(JobListModelTest, ARowWhoseChangeWaitsShowsWhatTheDaemonRuns) {
    job("edited", R"({"interval":30})");
    job("plain");
    fixture.writeRawJob("edited", JobDefinition::decode(jobJSON("edited", R"({"interval":45})")).encoded());
    fixture.writeJob(jobJSON("proposed", R"({"interval":600})"));
    daemon->answer = waitingDaemon;
    auto m = model();
    await(m->refresh());
    // The daemon is asked for the approved version of the waiting job only.
    const auto statuses = daemon->requests(IPCVerb::status);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].label, "edited");
    EXPECT_EQ(statuses[0].id, appRequestIdPrefix() + "-l1-s1");
    const JobRow r = *m->row("edited");
    EXPECT_EQ(r.status, "change waits");
    EXPECT_EQ(r.frequencyText, "every 30s");
    EXPECT_TRUE(r.offEnabled());
    EXPECT_FALSE(r.editable);
    // Every row the window shows is counted; the new file runs nothing, so
    // it is not counted as enabled.
    EXPECT_EQ(m->summary(), "3 jobs: 2 enabled, 0 running; 2 of them wait for approval");

    // A daemon that cannot say: the file's schedule, and nothing fails.
    daemon->answer = [](const IPCRequest& request) -> CtlSendResult {
        if (request.verb == IPCVerb::status) {
            return CtlTransportError::unreachable("gone");
        }
        return waitingDaemon(request);
    };
    await(m->refresh());
    EXPECT_EQ(m->row("edited")->frequencyText, "every 45s");
    EXPECT_EQ(m->row("edited")->status, "change waits");
}

TEST_F(JobListModelTest, OffOfARowWhoseChangeWaitsGoesToTheDaemon) {
    job("edited", R"({"interval":30})");
    job("plain");
    fixture.writeRawJob("edited", JobDefinition::decode(jobJSON("edited", R"({"interval":45})")).encoded());
    const std::string waiting = bytes("edited");
    const std::string aside = fixture.supportDir() + "/jobs/.trash/edited.1750000000.json";
    std::function<CtlSendResult(const IPCRequest&)> disable;
    daemon->answer = [&](const IPCRequest& request) -> CtlSendResult {
        return request.verb == IPCVerb::disable ? disable(request) : waitingDaemon(request);
    };
    auto m = model();
    await(m->refresh());
    struct Case {
        const char* name;
        std::function<CtlSendResult(const IPCRequest&)> answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"set aside",
         [&](const IPCRequest& request) -> CtlSendResult {
             return IPCResponse::success(request.id, JSONValue::object({{"label", JSONValue("edited")},
                                                                        {"setAside", JSONValue(aside)}}));
         },
         "the waiting change of edited was moved to " + aside + "; the approved version is now off"},
        {"refused",
         [](const IPCRequest& request) -> CtlSendResult {
             return IPCResponse::failure(request.id,
                                         IPCError(IPCErrorCode::invalidState, "edited waits for approval"));
         },
         "edited: edited waits for approval (file: " + fixture.supportDir() + "/jobs/edited.json)"},
        {"no daemon",
         [](const IPCRequest&) -> CtlSendResult { return CtlTransportError::unreachable("no such file"); },
         "edited: the scheduler is not running (no such file), so nothing runs this job now; its file is not "
         "the approved version and does not run when the scheduler starts either; nothing was written"},
        {"no answer",
         [](const IPCRequest&) -> CtlSendResult {
             return CtlTransportError::notAnswering("no answer within 8 s");
         },
         "edited: the scheduler did not answer (no answer within 8 s), so the job was not switched off and "
         "nothing was written; it may still switch it off once it answers, and the list then shows it"},
    };
    for (const Case& c : cases) {
        disable = c.answer;
        const std::size_t before = daemon->requests(IPCVerb::disable).size();
        await(m->setOff("edited", true));
        const auto sent = daemon->requests(IPCVerb::disable);
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        EXPECT_EQ(sent.back().label, "edited") << c.name;
        EXPECT_EQ(m->message(), c.message) << c.name;
        // The app writes nothing itself: the waiting file stays as it was.
        EXPECT_EQ(bytes("edited"), waiting) << c.name;
        EXPECT_FALSE(m->isBusy("edited")) << c.name;
    }
    // There is nothing to switch on from the row.
    const std::size_t sent = daemon->requests().size();
    await(m->setOff("edited", false));
    EXPECT_EQ(daemon->requests().size(), sent);
}

TEST_F(JobListModelTest, AJobApprovedOffSaysSoAndOffersToTurnItOn) {
    // An agent's proposal has the job off.
    fixture.writeJob(jobJSON("proposed", R"({"interval":600})", false));
    job("running");
    auto approvals = test::standInApprovals();
    auto m = model({}, approvals.get());
    await(m->refresh());
    // Turn On is offered only once the label is no longer busy: a click on
    // it while the approval's refresh runs would do nothing.
    std::vector<bool> busyWhenOffered;
    QObject::connect(m.get(), &JobListModel::messageChanged, [&] {
        if (!m->turnOnOffer().isEmpty()) {
            busyWhenOffered.push_back(m->isBusy("proposed"));
        }
    });
    QFuture<void> approved = m->reviewAndApprove("proposed");
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    EXPECT_EQ(
        approvals->current()->intro().toStdString(),
        "This new job file does not run until you approve it. This is exactly what it will run once it is "
        "on: the file has the job off, so it stays off after approval until you turn it on.");
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    await(approved);
    EXPECT_EQ(m->message(),
              "proposed: approved, the daemon reloaded the job; it is off, and stays off until you "
              "turn it on: Turn On, or marnowctl enable proposed");
    EXPECT_EQ(m->turnOnOffer(), "proposed");
    EXPECT_EQ(busyWhenOffered, std::vector<bool>{false});

    await(m->turnOn());
    const auto enables = daemon->requests(IPCVerb::enable);
    ASSERT_EQ(enables.size(), 1u);
    EXPECT_EQ(enables[0].label, "proposed");
    EXPECT_EQ(m->turnOnOffer(), "");
    EXPECT_EQ(m->message(), "proposed: saved, the daemon reloaded the job");
    await(m->turnOn());
    EXPECT_EQ(daemon->requests(IPCVerb::enable).size(), 1u);
}

TEST_F(JobListModelTest, AnApprovalThatCannotBeRecordedIsRefusedBeforeThePassword) {
    job("hourly");
    fixture.writeJob(jobJSON("agent", R"({"interval":600})"));
    signer = std::make_shared<VerifyingOnly>(fixture.signer());
    auto approvals = test::standInApprovals();
    auto m = model({}, approvals.get());
    await(m->refresh());
    const std::string before = bytes("hourly");
    const std::string cannot =
        "cannot record the approval: this process cannot sign ledger entries (no runner ledger key it is "
        "trusted "
        "to read)";

    await(m->reviewAndApprove("agent"));
    EXPECT_EQ(m->message(), "agent: " + cannot + "; nothing was approved");
    await(m->setStep("hourly", 2));
    EXPECT_EQ(m->message(), "hourly: " + cannot + "; nothing was written");
    // Nobody was asked for a password.
    EXPECT_EQ(approvals->asked(), 0);
    EXPECT_EQ(bytes("hourly"), before);
    EXPECT_TRUE(m->row("agent")->awaitsApproval);
}

TEST_F(JobListModelTest, AJobFileWrittenElsewhereShowsAtOnce) {
    job("a");
    auto m = model();
    RefreshLoop loop;
    loop.setModel(m.get());
    loop.setActive(true);
    test::awaitCondition([&] { return sleep->requested.size() == 1; }, "the first wait");
    ASSERT_EQ(m->rows().size(), 1u);

    // marnowctl add writes a file while the loop waits: the wait ends.
    fixture.writeJob(jobJSON("b", R"({"interval":60})"));
    test::awaitCondition([&] { return m->row("b").has_value(); }, "the new row");
    EXPECT_EQ(m->row("b")->status, "not approved");
    EXPECT_TRUE(sleep->waits.front()->future().isFinished());
    // marnowctl approve replaces the ledger beside the jobs folder.
    fixture.approve("b");
    test::awaitCondition([&] { return !m->row("b")->awaitsApproval; }, "the approval");

    // Files that change during a refresh make one more, after it.
    test::awaitCondition([&] { return sleep->requested.size() == static_cast<std::size_t>(loop.rounds()); },
                         "the loop waiting");
    const std::int64_t rounds = loop.rounds();
    const std::size_t waits = sleep->requested.size();
    daemon->held = {IPCVerb::list};
    fixture.writeJob(jobJSON("c", R"({"interval":60})"));
    test::awaitCondition([&] { return daemon->waiting() == 1; }, "the refresh for c");
    fixture.writeJob(jobJSON("d", R"({"interval":60})"));
    fixture.writeJob(jobJSON("e", R"({"interval":60})"));
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(loop.rounds(), rounds + 1);
    daemon->held.clear();
    daemon->release();
    test::awaitCondition([&] { return m->row("e").has_value(); }, "the rows of d and e");
    // The refresh for c ended without a wait; the one after it waits.
    test::awaitCondition([&] { return sleep->requested.size() == waits + 1; }, "the loop waiting again");
    EXPECT_EQ(loop.rounds(), rounds + 2);
}

// ---- Approval state ----

class CountingSource final : public RegistrationStatusSource {
  public:
    explicit CountingSource(std::vector<RegistrationStatus> answers) : answers_(std::move(answers)) {}
    RegistrationStatus currentStatus() const override {
        const RegistrationStatus s = answers_.at(std::min(calls, answers_.size() - 1));
        ++calls;
        return s;
    }
    mutable std::size_t calls = 0;

  private:
    std::vector<RegistrationStatus> answers_;
};

TEST(ApprovalStateTest, TheStatusIsReadOnceAndEachRefreshNotifies) {
    using R = RegistrationStatus;
    auto source = std::make_unique<CountingSource>(std::vector<R>{R::requiresApproval, R::enabled, R::enabled,
                                                                  R::requiresApproval, R::notRegistered,
                                                                  R::notFound, R::unknown});
    CountingSource* counted = source.get();
    int opened = 0;
    ApprovalState state(
        std::move(source), [&] { ++opened; }, nullptr, std::make_shared<test::AtOnceTasks>());
    EXPECT_EQ(counted->calls, 1u);
    test::awaitCondition([&] { return state.needsApproval(); }, "the first read");
    QSignalSpy changed(&state, &ApprovalState::statusChanged);
    const std::vector<std::pair<R, bool>> expected = {{R::enabled, false},         {R::enabled, false},
                                                      {R::requiresApproval, true}, {R::notRegistered, false},
                                                      {R::notFound, false},        {R::unknown, false}};
    int n = 0;
    for (const auto& [status, needs] : expected) {
        test::awaitFuture(state.refresh());
        ++n;
        EXPECT_EQ(state.status(), status);
        EXPECT_EQ(state.needsApproval(), needs);
        EXPECT_EQ(changed.count(), n);
    }
    state.openSettings();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(state.status(), R::unknown);
    EXPECT_EQ(
        state.bannerText().toStdString(),
        "Approval needed: no scheduled job runs until Marnow's background service is turned on. Switching it "
        "off stops every job.");
}

}  // namespace
}  // namespace marnow::ui
