// JobListTexts: the job list window's own texts: the banners, the summary
// line, the outcome line of a row action and the failure alert of a sheet
// that cannot be opened. Texts built from outside text are escaped to one
// line and cut (DisplayText).
//
//   detectedPlistsMessage({x})      "External launchd plist detected: <label
//                                   (80)> (<path (120)>) — left untouched"
//   detectedPlistsMessage(5 items)  "5 external launchd plists detected (c, b,
//                                   a +2 more) — left untouched" (labels 60)
//   fullDiskAccessMessage           "Marnow cannot read protected folders
//                                   such as ~/Library/Mail, so jobs that
//                                   read them fail: check those folders'
//                                   owner and permissions" (no setting of
//                                   this system grants such access)
//   approvalBannerText              "Approval needed: no scheduled job runs
//                                   until Marnow's background service is
//                                   turned on. Switching it off stops every
//                                   job."
//   summary(12, 9, 2)               "12 jobs: 9 enabled, 2 running"
//   summary(12, 9, 2, 3)            "12 jobs: 9 enabled, 2 running; 3 of
//                                   them wait for approval" ("1 of them
//                                   waits …"): the jobs are the rows the
//                                   window shows, those that wait among
//                                   them
//   daemonNotReachable              "Scheduler not reachable: start it with
//                                   marnowd"; its detail (the hover text)
//                                   says the list shows the job files and
//                                   how to start marnowd, as marnowctl does
//   daemonNotAnswering              "Scheduler not answering: marnowd runs
//                                   but gave no answer"; its detail says
//                                   that a second marnowd does not help and
//                                   what does, as marnowctl does
//   editedMessage(l, applied)       "<l>: " + the reload phrase, or the
//                                   approval phrase for a changed job (300)
//   setAsideMessage(l, p)           "the waiting change of <l> was moved to
//                                   <p>; the approved version is now off"
//                                   (400)
//   staysOffMessage(line, l)        line + "; it is off, and stays off
//                                   until you turn it on: Turn On, or
//                                   marnowctl enable <l>" (400)
//   sheetSavedMessage(l, w, m)      the line after an editor sheet saved
//                                   and closed: "<l>: <w> saved" and the
//                                   rest of the editor's own line m ("<l>:
//                                   schedule saved, the daemon reloaded the
//                                   job"; "<l>: script saved; syntax OK")
//                                   (400)
//   openFailure(schedule, l, m)     {"Cannot edit the schedule", "<l>: <m>"
//                                   (300)}
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/DetectedPlistNotices.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"

namespace marnow::ui {

struct JobListTexts {
    JobListTexts() = delete;

    static constexpr std::string_view nothingChanged = "nothing changed";
    static constexpr std::string_view pendingFileChanged = "the job file changed; nothing was changed";
    static constexpr std::string_view daemonNotReachable = "Scheduler not reachable: start it with marnowd";
    static constexpr std::string_view daemonNotReachableDetail =
        "The scheduler (marnowd) does not answer, so the list shows the job files as they are on disk. "
        "Start it with 'marnowd' (it stays in the foreground), or in the background with its log: "
        "nohup marnowd >>~/marnowd.log 2>&1 &";
    static constexpr std::string_view daemonNotAnswering =
        "Scheduler not answering: marnowd runs but gave no answer";
    static constexpr std::string_view daemonNotAnsweringDetail =
        "The scheduler (marnowd) took the connection but gave no answer, so the list shows the job files as "
        "they are on disk and asks again by itself; its log says what it is doing. Starting a second marnowd "
        "does not help: it refuses while this one runs. If this one stays silent, end the marnowd process "
        "and start marnowd again.";

    static std::string detectedPlistsMessage(const std::vector<DetectedPlistItem>& items);
    static const std::string& fullDiskAccessMessage();
    static const std::string& approvalBannerText();

    static std::string summary(std::int64_t jobs, std::int64_t enabled, std::int64_t running,
                               std::int64_t waitingFiles = 0);

    // After a successful write.
    static std::string editedMessage(std::string_view label, ReloadOutcome outcome, bool awaitsApproval);
    // "<label>: " and a JobEditFailure's message (400) or an error's own
    // description (300).
    static std::string failureMessage(std::string_view label, std::string_view failure);
    static std::string errorMessage(std::string_view label, std::string_view description);
    static std::string setAsideMessage(std::string_view label, std::string_view path);
    static std::string staysOffMessage(std::string_view line, std::string_view label);
    static std::string sheetSavedMessage(std::string_view label, std::string_view what,
                                         std::string_view editorLine);
    // "its job file does not answer (no reply within 10 s: the disk or
    // network mount that holds it may be down); nothing was opened": the
    // alert's message after "<label>: " when a sheet's reads hang.
    static std::string notAnsweringOpening(double seconds);

    enum class Sheet { schedule, script, log };
    struct Alert {
        std::string title;
        std::string message;
        friend bool operator==(const Alert&, const Alert&) = default;
    };
    static Alert openFailure(Sheet sheet, std::string_view label, std::string_view message);
};

}  // namespace marnow::ui
