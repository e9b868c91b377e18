// What the owner sees before approving job files: the review block of one
// file and the one-line approval statement that the owner-presence prompt
// shows (both the core's ApprovalReview, shared with the app), the set digest
// that pins a reviewed set, and the risk markers and reasons of set
// approvals.
//
// Everything here is pure.
#include <algorithm>
#include <set>

#include "cli/CtlRunner.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/store/ApprovalReview.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr std::string_view kSeparator = " \u00b7 ";

}  // namespace

// The review and the statement are the core's (core/store/ApprovalReview.hpp),
// which the app's approval sheet shows too.

const std::string& CtlRunner::promptPrefix() {
    return ApprovalReview::promptPrefix();
}

CtlRunner::ReviewText CtlRunner::reviewText(const OnDisk& file) {
    return ApprovalReview::reviewText(file);
}

CtlRunner::PromptLine CtlRunner::approvalPromptLine(const OnDisk& file) {
    return ApprovalReview::statement(file);
}

std::string CtlRunner::setDigest(const std::vector<OnDisk>& files) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(files.size());
    for (const OnDisk& file : files) {
        pairs.emplace_back(file.label, file.sha256);
    }
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const auto& [label, sha256] : pairs) {
        text += label + "=" + sha256 + "\n";
    }
    return LedgerHash::sha256Hex(text);
}

std::string CtlRunner::riskMarkers(const std::vector<OnDisk>& files) {
    std::size_t root = 0;
    std::size_t dangerous = 0;
    std::size_t inlineScripts = 0;
    for (const OnDisk& file : files) {
        root += file.runAs != "user" ? 1 : 0;
        dangerous +=
            std::any_of(file.env.begin(), file.env.end(),
                        [](const EnvItem& item) { return ApprovalReview::isDangerousEnvName(item.name); })
                ? 1
                : 0;
        inlineScripts += ApprovalReview::hasInlineScript(file.argv) ? 1 : 0;
    }
    std::string markers;
    auto add = [&markers](std::string_view name, std::size_t count) {
        if (count != 0) {
            markers += std::string(kSeparator) + std::string(name) + " " + std::to_string(count);
        }
    };
    add("runs-as-root", root);
    add("dangerous-env", dangerous);
    add("inline-scripts", inlineScripts);
    return markers;
}

std::string CtlRunner::approvalPromptSummary(const std::vector<OnDisk>& files,
                                             const std::string& head) const {
    for (const OnDisk& file : files) {
        const PromptLine line = approvalPromptLine(file);
        if (line.refused) {
            env.err(SafeText::escape(reviewText(file).text + "\n", true));
            throw CtlFailure(
                CtlExit::unapproved, "unapproved",
                file.label + ": " + line.text +
                    "; nothing was approved. Approve it by itself, or give it a short program path");
        }
    }
    if (files.size() == 1) {
        return approvalPromptLine(files.front()).text;
    }
    return head + riskMarkers(files) + std::string(kSeparator) + "END";
}

std::string CtlRunner::approveAllPromptReason(std::size_t count, const std::string& digest) {
    return promptPrefix() + "approve ALL " + std::to_string(count) + " job files digest " +
           digest.substr(0, 12);
}

std::string CtlRunner::rebuildPromptReason(std::size_t count, const std::string& digest) {
    return promptPrefix() + "rebuild the ledger approving " + std::to_string(count) + " files digest " +
           digest.substr(0, 12);
}

std::string CtlRunner::resignPromptReason(std::size_t count, const std::string& digest) {
    return promptPrefix() + "sign the existing ledger of " + std::to_string(count) + " entries digest " +
           digest.substr(0, 12);
}

std::vector<Unapprovable> CtlRunner::listEntry(const Survey& survey) {
    std::vector<Unapprovable> rows = survey.unapprovable;
    for (const OnDisk& file : survey.files) {
        if (!file.valid) {
            continue;
        }
        const PromptLine line = approvalPromptLine(file);
        if (line.refused) {
            rows.push_back(Unapprovable{file.label, "its approval prompt refuses it: " + line.text});
        }
    }
    return rows;
}

}  // namespace marnow
