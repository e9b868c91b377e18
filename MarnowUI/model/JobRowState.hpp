// The values behind one line of the job list and the rules that fill them.
//
// JobRow: everything a row shows and every flag that enables one of its
// controls, built afresh from the job file and the daemon's `list` entry on
// every refresh (JobSnapshotLoader::makeRow). A row is identified by its
// label; two rows are equal only when every field is (revision and the two
// dates included).
//
// ScheduleMode of a job file, first rule that matches: keep-alive "always"
// without conditions is continuous (over an interval or calendar); an
// interval; calendar times (described, cut at 40, with their approximate
// period); no active keep-alive rule is manual; else conditional, "keep
// alive (<mode>)".
//
//   mode                 frequencyText        stepIndex             offStep
//   interval s           "every " + duration  nearest step to s     s is no step
//   calendar t, p        t                    nearest step to p     false
//   conditional t        t                    13                    false
//   continuous           "continuously"       13                    false
//   manual               "manual"             0                     false
//
// Status (first match): a problem is "invalid" (error); a file that waits
// for the owner's approval "not approved" when no version of the job was
// ever approved, "change waits" when it replaces the approved version, which
// keeps running meanwhile (approval); no daemon entry: "not loaded", "off",
// "enabled" or "off" by reachability and enabled (neutral); an entry kept
// native "native"; disabled "off"; a gate "held" (warning); not runnable
// "stopped" (warning); then by phase: "running" (good), "crash loop"
// (error), "backing off" (warning), a start the daemon defers "network
// wait", "limit wait" or "load wait" (warning) or "queued" behind other
// jobs (neutral), idle after a skipped start "skipped" (warning), idle after
// a signal or a non-zero status "failed" (warning), "idle" (also after a run
// whose end nobody saw: the helper ran it, or the daemon restarted), or the
// phase itself cut at 20 (neutral). The status' hover text says why: the
// problem, or `statusDetail` (what a start waits for, the last skipped
// start, what waits for approval, a last exit nobody saw).
//
// PendingChange: a schedule change from the list that would drop part of
// the schedule and waits for the owner: the edit, the question and the
// identity of the job file when it was proposed.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlCommand.hpp"
#include "core/job/Triggers.hpp"
#include "core/notes/JobNotes.hpp"
#include "core/store/FileIdentity.hpp"
#include "core/time/Date.hpp"

namespace marnow::ui {

struct ScheduleMode {
    enum class Kind { interval, calendar, conditional, continuous, manual };

    Kind kind = Kind::manual;
    // interval: the seconds; calendar: the approximate period.
    std::int64_t seconds = 0;
    // calendar and conditional: the description.
    std::string text;

    static ScheduleMode interval(std::int64_t seconds) { return {Kind::interval, seconds, {}}; }
    static ScheduleMode calendar(std::string text, std::int64_t periodSeconds) {
        return {Kind::calendar, periodSeconds, std::move(text)};
    }
    static ScheduleMode conditional(std::string text) { return {Kind::conditional, 0, std::move(text)}; }
    static ScheduleMode continuous() { return {Kind::continuous, 0, {}}; }
    static ScheduleMode manual() { return {Kind::manual, 0, {}}; }

    // The mode of a job file's triggers.
    static ScheduleMode of(const Triggers& triggers);

    friend bool operator==(const ScheduleMode&, const ScheduleMode&) = default;
};

// "interval", "calendar", "conditional", "continuous", "manual".
std::string_view kindName(ScheduleMode::Kind kind) noexcept;

enum class StatusKind { good, neutral, warning, error, approval };

// "good", "neutral", "warning", "error", "approval".
std::string_view kindName(StatusKind kind) noexcept;

struct JobRow {
    std::string label;
    std::string name;
    std::string title;
    std::string note;
    std::string noteDetail;
    ScheduleMode mode;
    bool enabled = false;
    int stepIndex = 0;
    std::string frequencyText;
    std::string status;
    StatusKind statusKind = StatusKind::neutral;
    std::string nextRun = "-";
    bool isRunning = false;
    bool editable = false;
    // The file reads and validates, but the ledger does not approve its
    // bytes: the row offers "Review and Approve…".
    bool awaitsApproval = false;
    // The file that waits replaces a version the owner approved, which the
    // daemon keeps running until then (the row shows that version's
    // schedule); false for a job never approved, which does not run.
    bool replacesApproved = false;
    // "Off" of a row that is on whose file the app may not write (it waits
    // for approval or is not valid): the daemon switches off the version it
    // runs (and sets the file aside, or switches a file never approved off
    // in place).
    bool offSwitchable = false;
    std::optional<std::string> problem;
    // The status' hover text when there is no problem ("" for the status
    // word itself).
    std::string statusDetail;
    bool offStep = false;
    std::int64_t revision = 0;
    std::optional<Date> lastStart;
    std::optional<Date> scheduleAnchor;

    const std::string& id() const noexcept { return label; }
    bool sliderEnabled() const noexcept {
        return editable && enabled && mode.kind != ScheduleMode::Kind::continuous;
    }
    bool continuouslyEnabled() const noexcept { return editable && enabled; }
    bool isContinuous() const noexcept { return mode.kind == ScheduleMode::Kind::continuous; }
    bool offEnabled() const noexcept { return editable || offSwitchable; }
    // Why the row is not simply running as scheduled, shown in the row's
    // own text: its problem, else what its status stands for (what a start
    // waits for, the last skipped start with its remedy, what waits for
    // approval); "" for nothing.
    std::string reason() const { return problem ? *problem : statusDetail; }
    bool isOff() const noexcept { return !enabled; }
    // label#stepIndex#frequencyText#revision: a new value makes the row's
    // frequency control start again at the row's step.
    std::string frequencyIdentity() const;

    friend bool operator==(const JobRow&, const JobRow&) = default;
};

struct PendingChange {
    std::string label;
    ScheduleEdit edit;
    std::string message;
    FileIdentity baseline;

    friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

struct JobRowTexts {
    JobRowTexts() = delete;

    // The display title: the note's display name or a name made from the
    // label, escaped and cut at 60.
    static std::string title(std::string_view label, const JobNote* note);

    // The job note's recommendation, its one line (300) and its detail (800).
    static std::string recommendation(const JobNote& note);
    static std::string line(const JobNote& note);
    static std::string detail(const JobNote& note);

    // frequencyText, stepIndex and offStep of a mode.
    struct Frequency {
        std::string text;
        int stepIndex = 0;
        bool offStep = false;
    };
    static Frequency frequency(const ScheduleMode& mode);

    // "Change <label> from <current> to <new>? This drops <a> and <b>."
    // escaped and cut at 300; `newText` "the new schedule" when absent.
    static std::string pendingMessage(std::string_view label, std::string_view current,
                                      const std::optional<std::string>& newText,
                                      const std::vector<std::string>& discarded);
    // The current schedule in words when the list has no row for the job.
    static std::string describeTriggers(const Triggers& triggers);
};

}  // namespace marnow::ui
