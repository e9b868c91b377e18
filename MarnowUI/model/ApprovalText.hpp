// The texts of the owner's approval of a job file in the app.
//
// ApprovalText::review(label, bytes) is what the approval sheet shows: the
// review of exactly those bytes as the label's job file, the very text
// `marnowctl approve` prints for them (core/store/ApprovalReview.hpp, one
// function for both), escaped for display as several lines. With it: the
// values cut for display, the SHA-256 of the bytes (what an approval
// records), and why the bytes cannot be approved here, if they cannot: a
// file that is not valid ("this job file is not valid, so it cannot be
// approved: <problems>"), or one whose approval statement is refused (its
// program path has a "." or ".." component).
//
// The sheet's words, for an edit made in the app (`edit`: the new bytes are
// written only once approved) and for a file that waits on disk (`onDisk`):
//   title      "Approve your change to <label>" / "Review and approve <label>"
//   intro      facts only: what runs until the approval (a new file does
//              not run; a changed file leaves the approved version running)
//              and what runs after it; a file that has the job off says
//              that it stays off after approval until turned on
//   prompt     "To confirm, enter the password of <user>."
//   cutNote    "Part of what you are approving was cut for display: argv[2]
//              (500 chars). Approving approves all of it."
//   approve    "Save and Approve" / "Approve"
//   refusal    why + "; nothing was written" / "; nothing was approved"
//   cancelled  "the approval was cancelled; nothing was written" / "…
//              nothing was approved"
// approvedMessage(label, outcome): the list's line after "Review and
// Approve…": "<label>: approved, the daemon reloaded the job" (or what became
// of the reload), escaped and cut at 300.
//
// awaitingApprovalText(label): the sentence a job-file edit ends with when
// the job it wrote differs from the job read and nobody approved it (an
// editor with no sheet to ask in): the daemon keeps running the approved
// version until then, so no screen may call the edit applied.
//
//   awaitingApprovalText("a.b")  "a.b: saved; waiting for your approval
//                                 (marnowctl approve a.b); the daemon keeps
//                                 the approved version until then"
//
// Raw unless said otherwise: callers escape and cut the whole line they show
// (DisplayText). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/JobEditTexts.hpp"

namespace marnow::ui {

std::string awaitingApprovalText(std::string_view label);

struct ApprovalText {
    ApprovalText() = delete;

    enum class Subject { edit, onDisk };

    struct Review {
        // The review block, escaped for display (tabs and line feeds kept).
        std::string text;
        // The values cut for display ("argv[2] (500 chars)").
        std::vector<std::string> cut;
        // The SHA-256 of the bytes reviewed.
        std::string sha256;
        // Why these bytes cannot be approved here; nothing when they can.
        std::optional<std::string> refusal;
        // The bytes have the job off ("enabled": false): approving them
        // leaves it off.
        bool staysOff = false;

        friend bool operator==(const Review&, const Review&) = default;
    };

    static Review review(std::string_view label, std::string_view bytes);

    // The label as the sheet's texts show it: escaped to one line, cut at 80.
    static std::string shownLabel(std::string_view label);
    static std::string title(Subject subject, std::string_view label);
    // `replacesApproved`: the file on disk changes a job approved before.
    static std::string intro(Subject subject, bool replacesApproved, bool staysOff);
    static std::string prompt(std::string_view user);
    // Empty when nothing was cut.
    static std::string cutNote(const std::vector<std::string>& cut);
    static std::string approveButton(Subject subject);
    static std::string refusal(Subject subject, std::string_view why);
    static std::string cancelled(Subject subject);
    static std::string approvedMessage(std::string_view label, ReloadOutcome outcome);
};

}  // namespace marnow::ui
