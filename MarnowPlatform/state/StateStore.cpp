/*
 * Turns job states, run records and the heartbeat into JSON and back, and passes each file effect
 * to the StateFileSystem it was given. Saving checks the label, creates the folder and replaces
 * the file whole. Loading takes the state files one by one through label check, bounded read,
 * decoding and validation; the first step that fails moves that file to quarantine with its
 * reason, and the rest still load. Run records are lines of a growing file, and the order size,
 * rotate, append keeps it within its limit.
 */
#include "MarnowPlatform/state/StateStore.hpp"

#include <algorithm>

#include "core/job/JobDecodingError.hpp"
#include "core/json/JSON.hpp"

namespace marnow {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The value in `bytes`, or the one-line reason why it is not one.
template <typename Record>
Record decodeRecord(std::string_view bytes) {
    auto parsed = json::parse(bytes, json::ParseOptions{false, 512});
    if (!parsed) {
        throw JobDecodingError(JobDecodingError::Kind::dataCorrupted, "",
                               "not valid JSON: " + parsed.error().message, "a state record");
    }
    return Record::fromJSON(parsed.value());
}

}  // namespace

// root_ is initialised before layout_, which is built from it, as the parameter has been moved
// from by then. The lower bound of 1 leaves rotation at least one numbered file; a limit of 1 byte
// makes appendRun rotate before each line once the file has content.
StateStore::StateStore(std::string root, std::shared_ptr<StateFileSystem> fileSystem,
                       std::int64_t maxRunsBytes, std::int64_t rotatedRunsKept)
    : root_(std::move(root)),
      layout_(root_),
      maxRunsBytes_(maxRunsBytes >= 2 ? maxRunsBytes : 1),
      rotatedRunsKept_(rotatedRunsKept >= 2 ? rotatedRunsKept : 1),
      fs_(std::move(fileSystem)) {}

void StateStore::save(const JobRuntimeState& state) const {
    validate(state.label);
    fs_->createDirectory(layout_.stateFolder());
    const std::string bytes = json::write(state.toJSON(), json::kStateFileStyle);
    fs_->replace(bytes, statePath(state.label));
}

QuarantinedState StateStore::quarantine(const std::string& fileName, std::string reason, Date now) const {
    const std::string folder = layout_.quarantineFolder();
    const std::string destination =
        folder + "/" + fileName + "." + std::to_string(now.wholeSecondsSince1970());
    // A failed move is told in the returned entry and not thrown, so loadAll carries on with the
    // next name. An absent destination marks that case.
    try {
        fs_->createDirectory(folder);
        fs_->rename(layout_.stateFolder() + "/" + fileName, destination);
        return QuarantinedState{fileName, std::move(reason), destination};
    } catch (const std::exception& e) {
        return QuarantinedState{fileName, reason + "; quarantine move failed: " + e.what(), std::nullopt};
    }
}

StateLoadReport StateStore::loadAll(Date now) const {
    const std::string folder = layout_.stateFolder();
    std::vector<std::string> names = fs_->list(folder);
    std::sort(names.begin(), names.end());
    StateLoadReport report;
    for (const std::string& name : names) {
        const bool hidden = !name.empty() && name.front() == '.';
        if (hidden && endsWith(name, ".tmp")) {
            try {
                fs_->remove(folder + "/" + name);
                report.strayTempFilesRemoved += 1;
            } catch (const std::exception&) {
                // Tried again at the next start.
            }
            continue;
        }
        // This also passes over the quarantine folder, which is listed among the state files but
        // has no .json ending.
        if (hidden || !endsWith(name, ".json")) {
            continue;
        }
        const std::string label = name.substr(0, name.size() - 5);
        if (!isValidStateLabel(label)) {
            report.quarantined.push_back(quarantine(name, StateStoreError::invalidLabel(label).text(), now));
            continue;
        }
        std::optional<std::string> bytes;
        try {
            bytes = fs_->readAtMost(folder + "/" + name, maxStateFileBytes);
        } catch (const std::exception& e) {
            report.quarantined.push_back(quarantine(name, e.what(), now));
            continue;
        }
        if (!bytes) {
            continue;  // removed meanwhile
        }
        // readAtMost gives up to one byte more than the limit, so 1048577 bytes mean a file that
        // is too large, while 1048576 are still accepted.
        if (bytes->size() > maxStateFileBytes) {
            report.quarantined.push_back(quarantine(
                name, "state file is larger than " + std::to_string(maxStateFileBytes) + " bytes", now));
            continue;
        }
        JobRuntimeState state;
        try {
            state = decodeRecord<JobRuntimeState>(*bytes);
        } catch (const std::exception& e) {
            report.quarantined.push_back(quarantine(name, e.what(), now));
            continue;
        }
        if (auto problem = state.validationProblem(label)) {
            report.quarantined.push_back(quarantine(name, std::move(*problem), now));
            continue;
        }
        report.states.push_back(std::move(state));
    }
    return report;
}

void StateStore::rotateRuns() const {
    const std::string current = runsPath();
    auto numbered = [&](std::int64_t i) { return layout_.runsRotation(i); };
    // With three kept, .3 is removed, .2 becomes .3, .1 becomes .2, and the current file becomes
    // .1. Counting down matters: going up, .1 would land on .2 before .2 had moved on. A gap in
    // the numbers is skipped.
    fs_->remove(numbered(rotatedRunsKept_));
    for (std::int64_t i = rotatedRunsKept_ - 1; i >= 1; --i) {
        if (fs_->size(numbered(i))) {
            fs_->rename(numbered(i), numbered(i + 1));
        }
    }
    fs_->rename(current, numbered(1));
}

void StateStore::appendRun(const RunRecord& record) const {
    validate(record.label);
    std::string line = json::write(record.toJSON(), json::kStateLineStyle);
    line.push_back('\n');
    fs_->createDirectory(root_);
    const std::optional<std::int64_t> size = fs_->size(runsPath());
    // With the default limit, 4,999,900 bytes and a line of 200 make 5,000,100 and rotate first; a
    // sum of exactly 5,000,000 does not. An empty file is not rotated, so a line longer than the
    // limit is still written.
    if (size && *size >= 1 && *size + static_cast<std::int64_t>(line.size()) > maxRunsBytes_) {
        rotateRuns();
    }
    fs_->append(line, runsPath());
}

RunsReadResult StateStore::readRuns() const {
    RunsReadResult result;
    const std::optional<std::string> bytes = fs_->read(runsPath());
    if (!bytes) {
        return result;
    }
    std::string_view rest(*bytes);
    // For a line A, a line B, a blank line and an unfinished C, A and B are decoded, the blank
    // line is skipped uncounted and C adds one to malformedLines. A complete line that does not
    // decode costs only itself.
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            // Cut short: a torn append, or one being written right now. Even
            // when it happens to decode it is not taken as a record.
            result.malformedLines += 1;
            break;
        }
        const std::string_view line = rest.substr(0, newline);
        rest = rest.substr(newline + 1);
        if (line.empty()) {
            continue;
        }
        try {
            result.records.push_back(decodeRecord<RunRecord>(line));
        } catch (const std::exception&) {
            result.malformedLines += 1;
        }
    }
    return result;
}

void StateStore::writeHeartbeat(const Heartbeat& heartbeat) const {
    fs_->createDirectory(layout_.runFolder());
    fs_->replace(json::write(heartbeat.toJSON(), json::kStateFileStyle), heartbeatPath());
}

std::optional<Heartbeat> StateStore::readHeartbeat() const noexcept {
    try {
        const std::optional<std::string> bytes = fs_->read(heartbeatPath());
        if (!bytes) {
            return std::nullopt;
        }
        return decodeRecord<Heartbeat>(*bytes);
    } catch (...) {
        // The method is noexcept, so an exception that got past this point would end the process.
        return std::nullopt;
    }
}

}  // namespace marnow
