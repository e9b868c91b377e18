// PanelOutcome: the result of the approver service's review panel for one job
// file, as the panel writes it, and the rule for when it earns an approval
// token. It is one of the approver's own rules, kept beside the protocol so
// that the outside service is built from the same definitions as the client;
// no delivered program reads panel outcomes.
//
// Outcome text: a JSON object of at most 65536 bytes (other keys ignored):
//   verdict   "PROCEED", "HOLD" or "OWNER"
//   tier      "LOW", "MEDIUM" or "HIGH"
//   families  array of at most 16 strings of 1 to 64 UTF-8 bytes each
//   run       string of 1 to 128 UTF-8 bytes
//   reasons   array of strings; only the first 20 are kept, each unshortened
//
// A plain value; pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/approval/ApproverProtocol.hpp"

namespace marnow {

struct PanelOutcome {
    static constexpr std::size_t maxBytes = 65536;
    static constexpr std::size_t maxFamilies = 16;
    static constexpr std::size_t maxFamilyBytes = 64;
    static constexpr std::size_t maxRunBytes = 128;
    static constexpr std::size_t maxReasons = 20;
    // The tiers a panel may give.
    static constexpr std::array<std::string_view, 3> tiers = {"LOW", "MEDIUM", "HIGH"};
    // The reviewer families that must all have taken part before a token is
    // earned.
    static constexpr std::array<std::string_view, 2> requiredFamilies = {"claude", "glm"};

    ApproverVerdict verdict = ApproverVerdict::hold;
    std::string tier;
    std::vector<std::string> families;  // in the panel's order, duplicates kept
    std::string run;
    std::vector<std::string> reasons;

    // The outcome in an outcome text, or nothing when any rule above fails.
    static std::optional<PanelOutcome> parse(std::string_view bytes);

    // True exactly when the verdict is proceed and every required family is
    // among `families` (others beside them and the tier do not matter).
    bool earnsToken() const noexcept;

    friend bool operator==(const PanelOutcome&, const PanelOutcome&) = default;
};

}  // namespace marnow
