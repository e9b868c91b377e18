#include "tools/marnow-ui-shot/Scenes.hpp"

#include <stdexcept>

#include "MarnowPlatform/time/SystemClock.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"

namespace marnow::ui::shot {
namespace {

// The job of the log viewer scenes: it wrote standard output and standard
// error and ran three times (exit 0, exit 1, killed by a signal).
void logViewerFixture(const test::SupportFixture& fixture, const std::string& logs, bool withLog) {
    const std::string label = "com.example.nightly-backup";
    const std::string out = logs + "/nightly-backup.out.log";
    const std::string err = logs + "/nightly-backup.err.log";
    const std::string outputs = withLog ? R"(,"stdout":")" + out + R"(","stderr":")" + err + "\""
                                        : R"(,"stdout":"/dev/null","stderr":"/dev/null")";
    fixture.writeJob(R"({"label":")" + label +
                     R"(","argv":["/bin/sh","-c","rsync -a ~/Documents /Volumes/Backup"],)"
                     R"("triggers":{"interval":3600})" +
                     outputs + "}");
    std::string lines;
    const char* steps[] = {"building file list ... done",
                           "Documents/",
                           "Documents/notes.txt",
                           "Documents/photos/2024/",
                           "sent 1,482,113 bytes  received 2,218 bytes",
                           "total size is 9,301,455  speedup is 6.26"};
    for (int run = 1; run <= 3; ++run) {
        lines += "run " + std::to_string(run) + " started\n";
        for (const char* step : steps) {
            lines += step;
            lines += "\n";
        }
    }
    test::SupportFixture::writeFile(out, lines);
    test::SupportFixture::writeFile(err,
                                    "rsync: [sender] link_stat \"/Volumes/Backup\" failed: No such file\n"
                                    "rsync error: some files could not be transferred (code 23)\n");
    const double start = 1'740'819'907;
    fixture.appendRun(RunRecord(label, "schedule", Date(start), 4101, 0, false,
                                RecordedExit("status", 0, Date(start + 4.3))));
    fixture.appendRun(RunRecord(label, "schedule", Date(start + 3600), 4188, 0, false,
                                RecordedExit("status", 1, Date(start + 3600 + 61))));
    fixture.appendRun(RunRecord(label, "manual", Date(start + 7200), 4230, 0, false,
                                RecordedExit("signal", 15, Date(start + 7200 + 3725))));
}

Built logViewer(QObject* owner, const std::string& supportDir, const std::string& label, bool live) {
    // Fixtures are shown in UTC so that their pictures never change; a live
    // folder in the machine's zone, as the app would.
    const TimeZone zone = live ? SystemClock().timeZone() : TimeZone::utc();
    std::unique_ptr<LogViewerSession> session;
    try {
        session = LogViewerSession::open(label, supportDir, zone);
    } catch (const JobEditFailure& failure) {
        throw std::runtime_error(failure.message);
    }
    LogViewerSession* raw = session.release();
    raw->setParent(owner);
    auto published = std::make_shared<bool>(false);
    QObject::connect(raw, &LogViewerSession::published, owner, [published] { *published = true; });
    return Built{QStringLiteral("LogViewerView"),
                 {{QStringLiteral("session"), QVariant::fromValue(static_cast<QObject*>(raw))}},
                 [published, raw] { return *published && !raw->loading(); }};
}

}  // namespace

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> all = {
        {"logviewer", QSize(760, 640), "com.example.nightly-backup",
         [](const test::SupportFixture& f, const std::string& logs) { logViewerFixture(f, logs, true); },
         logViewer},
        {"logviewer-nolog", QSize(760, 640), "com.example.nightly-backup",
         [](const test::SupportFixture& f, const std::string& logs) { logViewerFixture(f, logs, false); },
         logViewer},
    };
    return all;
}

}  // namespace marnow::ui::shot
