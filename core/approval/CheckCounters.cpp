/*
 * Limits how many checks are admitted within a sliding window by keeping the time of each admitted
 * one. CheckCounters counts per label and over all labels, CheckRateLimiter per label only; both
 * drop the times that have left the window, compare what remains with the limit, and record now
 * only on success. admit() changes the counters in memory alone, so a caller that keeps them in
 * storage has to write encoded() afterwards and read it back with decode().
 */
#include "core/approval/CheckCounters.hpp"

#include <algorithm>
#include <climits>

#include "core/approval/JSONNumbers.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

std::int64_t cutoffBefore(std::int64_t now) noexcept {
    std::int64_t cutoff = 0;
    // If now is so low that the subtraction overflows, the lowest value serves as the cutoff, so
    // practically no stamp is dropped.
    if (__builtin_sub_overflow(now, CheckCounters::windowSeconds, &cutoff)) {
        return INT64_MIN;
    }
    return cutoff;
}

// A stamp exactly one window old is already out: with cutoff 1000, 1000 goes and 1001 stays. Each
// stamp is tested, so they need not be sorted, and stamps later than now stay and count.
void dropAtOrBefore(std::vector<std::int64_t>& stamps, std::int64_t cutoff) {
    stamps.erase(std::remove_if(stamps.begin(), stamps.end(), [&](std::int64_t t) { return t <= cutoff; }),
                 stamps.end());
}

std::vector<std::int64_t> decodeTimes(const JSONValue& value) {
    const JSONValue::Array* array = value.ifArray();
    if (array == nullptr) {
        throw CheckCounterError::corrupt();
    }
    std::vector<std::int64_t> out;
    out.reserve(array->size());
    for (const JSONValue& element : *array) {
        const auto time = wholeNumber(element);
        // One bad element fails the whole decode, because skipping it would lower the count and
        // let extra checks through.
        if (!time) {
            throw CheckCounterError::corrupt();
        }
        out.push_back(*time);
    }
    return out;
}

JSONValue encodeTimes(const std::vector<std::int64_t>& times) {
    JSONValue::Array array;
    array.reserve(times.size());
    for (const std::int64_t t : times) {
        array.emplace_back(static_cast<long long>(t));
    }
    return JSONValue(std::move(array));
}

}  // namespace

CheckCounterError::CheckCounterError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    if (kind_ == Kind::corrupt) {
        described_ = "corrupt";
    } else {
        described_ = "io(";
        json::appendQuoted(described_, message_);
        described_ += ')';
    }
}

std::optional<std::string> CheckCounters::admit(std::string_view label, std::int64_t now,
                                                std::int64_t perLabelLimit, std::int64_t globalLimit) {
    const std::int64_t cutoff = cutoffBefore(now);
    dropAtOrBefore(global, cutoff);
    for (auto it = perLabel.begin(); it != perLabel.end();) {
        dropAtOrBefore(it->second, cutoff);
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        // Dropping emptied labels keeps the map from growing with every label ever seen.
        it = it->second.empty() ? perLabel.erase(it) : std::next(it);
    }

    const auto entry = perLabel.find(std::string(label));
    const auto labelCount = static_cast<std::int64_t>(entry == perLabel.end() ? 0 : entry->second.size());
    // The check being asked for is not yet counted: with a limit of 3, counts 0 to 2 pass and 3 is
    // refused. A limit of zero or less refuses every check.
    if (!(labelCount < perLabelLimit)) {
        return "rate limit: " + std::to_string(perLabelLimit) + " checks per hour per job";
    }
    if (!(static_cast<std::int64_t>(global.size()) < globalLimit)) {
        return "global rate limit: " + std::to_string(globalLimit) + " checks per hour across all jobs";
    }
    // Both lists are written only after both tests have passed, so a refused check uses up neither
    // allowance.
    perLabel[std::string(label)].push_back(now);
    global.push_back(now);
    return std::nullopt;
}

CheckCounters CheckCounters::decode(std::string_view bytes) {
    const json::ParseResult parsed = json::parse(bytes);
    const JSONValue::Object* object = parsed ? parsed.value().ifObject() : nullptr;
    // An extra member counts as corrupt too; encoded() writes just these two, so it would be lost
    // at the next write.
    if (object == nullptr || object->size() != 2) {
        throw CheckCounterError::corrupt();
    }
    const JSONValue* perLabelValue = parsed.value().find("perLabel");
    const JSONValue* globalValue = parsed.value().find("global");
    if (perLabelValue == nullptr || globalValue == nullptr || !perLabelValue->isObject()) {
        throw CheckCounterError::corrupt();
    }
    CheckCounters counters;
    counters.global = decodeTimes(*globalValue);
    for (const auto& [label, times] : perLabelValue->asObject()) {
        counters.perLabel.emplace(label, decodeTimes(times));
    }
    return counters;
}

std::string CheckCounters::encoded() const {
    JSONValue::Object labels;
    for (const auto& [label, times] : perLabel) {
        labels.emplace(label, encodeTimes(times));
    }
    JSONValue::Object object;
    object.emplace("global", encodeTimes(global));
    object.emplace("perLabel", std::move(labels));
    return json::canonical(JSONValue(std::move(object)));
}

bool CheckRateLimiter::admit(std::string_view label, std::int64_t now) {
    auto entry = stamps_.find(label);
    if (entry == stamps_.end()) {
        entry = stamps_.emplace(std::string(label), std::vector<std::int64_t>()).first;
    }
    std::vector<std::int64_t>& stamps = entry->second;
    // Only the label asked for is pruned; the others keep their stamps until their own next call.
    dropAtOrBefore(stamps, cutoffBefore(now));
    // A refusal is not recorded, so repeated attempts do not delay the moment when the oldest
    // stamp leaves the window.
    if (static_cast<std::int64_t>(stamps.size()) < perHour_) {
        stamps.push_back(now);
        return true;
    }
    return false;
}

}  // namespace marnow
