/*
 * Puts each saved state through a chain of tests where the first match decides: no recorded
 * process, another boot, pid not in the table, same start time, different start time. Label and
 * identity come from the unmodified saved state, while a separate rewritten copy moves into the
 * outcome. The accessors then read label and state from whichever alternative is held.
 */
#include "core/state/Adoption.hpp"

#include <algorithm>

namespace marnow {

const std::string& AdoptionOutcome::label() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.label; }, value_);
}

const JobRuntimeState& AdoptionOutcome::state() const noexcept {
    return std::visit([](const auto& v) -> const JobRuntimeState& { return v.state; }, value_);
}

std::vector<AdoptionOutcome> adopt(std::vector<JobRuntimeState> states, const ProcessTable& processTable,
                                   const std::string& bootSessionID, Date now, double bootToWallClockOffset) {
    // Stable, so states with equal labels keep their input order, and each still gets its own
    // outcome.
    std::stable_sort(states.begin(), states.end(),
                     [](const JobRuntimeState& a, const JobRuntimeState& b) { return a.label < b.label; });
    std::vector<AdoptionOutcome> outcomes;
    outcomes.reserve(states.size());
    for (const JobRuntimeState& saved : states) {
        const bool sameBoot = saved.bootSessionID == bootSessionID;
        JobRuntimeState state = saved.forBoot(bootSessionID);
        // Leaves hasRun as saved; the exit went unobserved, so it replaces any earlier lastExit
        // with an unknown one.
        auto notRunning = [&] {
            state.pid.reset();
            state.pidStartTime.reset();
            state.phase = "idle";
            state.lastExit = RecordedExit::unknown(now);
        };
        // Tests the saved state, because forBoot has already cleared both fields in the copy after
        // a reboot.
        if (!saved.pid || !saved.pidStartTime) {
            outcomes.emplace_back(GoneChild{saved.label, GoneChild::Reason::noChild, std::move(state)});
            continue;
        }
        if (!sameBoot) {
            state.lastExit = RecordedExit::unknown(now);
            outcomes.emplace_back(GoneChild{saved.label, GoneChild::Reason::bootChanged, std::move(state)});
            continue;
        }
        const std::optional<ProcessStartTime> found = processTable.startTime(*saved.pid);
        if (!found) {
            notRunning();
            outcomes.emplace_back(GoneChild{saved.label, GoneChild::Reason::notRunning, std::move(state)});
        } else if (*found == *saved.pidStartTime) {
            state.phase = "running";
            state.hasRun = true;
            // A start 120.5 seconds after boot with offset 1000 gives 1120.5.
            const Date startDate(saved.pidStartTime->asSeconds() + bootToWallClockOffset);
            outcomes.emplace_back(
                AdoptedChild{saved.label, *saved.pid, startDate, *saved.pidStartTime, std::move(state)});
        } else {
            notRunning();
            outcomes.emplace_back(
                OrphanedChild{saved.label, *saved.pid, *saved.pidStartTime, *found, std::move(state)});
        }
    }
    return outcomes;
}

}  // namespace marnow
