#include "MarnowUI/model/RootJobRow.hpp"

#include <set>

#include "MarnowUI/model/DisplayText.hpp"
#include "core/Product.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/text/SafeText.hpp"

namespace marnow::ui {

std::string RootJobRow::stateText() const {
    switch (state) {
        case State::approved:
            return runningPid ? "Approved, running (pid " + std::to_string(*runningPid) + ")" : "Approved";
        case State::notApproved:
            return "Not approved: it will not run";
        case State::changedSinceApproval:
            return "Approved, but the job file changed since: the approved copy still runs";
        case State::invalid:
            return "Cannot run as root";
        case State::invalidWhileApproved:
            return "Approved, but the job file is not valid now: the approved copy still runs until you "
                   "revoke it";
        case State::unknownUntilRestart:
            return "Approval unknown: the helper does not accept this copy of " +
                   std::string(Product::displayName) + "; quit and start it again to see it";
        case State::noJobFile:
            break;
    }
    return "Approved, but there is no job file for it any more: revoke it to remove the approval";
}

bool RootJobRow::canApprove() const noexcept {
    return state == State::notApproved || state == State::changedSinceApproval;
}

bool RootJobRow::canRevoke() const noexcept {
    return state == State::approved || state == State::changedSinceApproval ||
           state == State::invalidWhileApproved || state == State::noJobFile;
}

std::string_view word(RootJobRow::State state) noexcept {
    using State = RootJobRow::State;
    switch (state) {
        case State::approved:
            return "approved";
        case State::notApproved:
            return "notApproved";
        case State::changedSinceApproval:
            return "changedSinceApproval";
        case State::invalid:
            return "invalid";
        case State::invalidWhileApproved:
            return "invalidWhileApproved";
        case State::unknownUntilRestart:
            return "unknownUntilRestart";
        case State::noJobFile:
            break;
    }
    return "noJobFile";
}

HelperJobEntries RootJobRows::entriesOf(const JSONValue& result) {
    HelperJobEntries entries;
    const JSONValue* jobs = result.ifObject() != nullptr ? result.find("jobs") : nullptr;
    const JSONValue::Array* list = jobs != nullptr ? jobs->ifArray() : nullptr;
    if (list == nullptr) {
        return entries;
    }
    for (const JSONValue& element : *list) {
        if (element.ifObject() == nullptr) {
            continue;
        }
        const JSONValue* label = element.find("label");
        const JSONValue* sha256 = element.find("sha256");
        if (label == nullptr || !label->isString() || sha256 == nullptr || !sha256->isString()) {
            continue;
        }
        HelperJobEntry entry;
        entry.sha256 = sha256->asString();
        const JSONValue* approved = element.find("approved");
        if (approved != nullptr && approved->ifBool() != nullptr) {
            entry.approved = *approved->ifBool();
        }
        const JSONValue* running = element.find("running");
        if (running != nullptr && running->ifInt() != nullptr) {
            entry.running = *running->ifInt();
        }
        entries[label->asString()] = std::move(entry);
    }
    return entries;
}

std::vector<std::string> RootJobRows::escapedReview(const std::vector<std::string>& lines) {
    std::vector<std::string> escaped;
    escaped.reserve(lines.size());
    for (const auto& line : lines) {
        escaped.push_back(SafeText::escape(line, false));
    }
    return escaped;
}

RootJobSpec RootJobRows::specOf(const RootJobFile& file) {
    if (file.job.label != file.label) {
        throw RootJobSpecError::invalid("label '" + file.job.label + "' does not match the file name");
    }
    return RootJobSpec::fromJob(file.job);
}

RootJobRow RootJobRows::rowFor(const RootJobFile& file, const HelperJobEntry* entry, bool helperRefused) {
    RootJobRow row;
    row.label = file.label;
    RootJobSpec spec;
    try {
        spec = specOf(file);
    } catch (const RootJobSpecError& error) {
        row.state = entry != nullptr && !helperRefused ? RootJobRow::State::invalidWhileApproved
                                                       : RootJobRow::State::invalid;
        row.problem = DisplayText::plain(error.message(), 300);
        return row;
    }
    row.review = escapedReview(spec.review());
    if (helperRefused) {
        row.state = RootJobRow::State::unknownUntilRestart;
    } else if (entry == nullptr || !entry->approved) {
        row.state = RootJobRow::State::notApproved;
    } else if (LedgerHash::sha256Hex(spec.canonicalData()) == entry->sha256) {
        row.state = RootJobRow::State::approved;
        row.runningPid = entry->running;
    } else {
        row.state = RootJobRow::State::changedSinceApproval;
    }
    return row;
}

std::vector<RootJobRow> RootJobRows::rows(const std::vector<RootJobFile>& rootJobs,
                                          const HelperJobEntries& entries, bool helperRefused) {
    std::vector<RootJobRow> rows;
    std::set<std::string> fileLabels;
    for (const RootJobFile& file : rootJobs) {
        const auto found = entries.find(file.label);
        rows.push_back(rowFor(file, found != entries.end() ? &found->second : nullptr, helperRefused));
        fileLabels.insert(file.label);
    }
    if (helperRefused) {
        return rows;
    }
    for (const auto& [label, entry] : entries) {
        if (fileLabels.count(label) == 0) {
            RootJobRow row;
            row.label = label;
            row.state = RootJobRow::State::noJobFile;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace marnow::ui
