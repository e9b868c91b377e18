// The approver protocol's readers take bytes from the other end of a socket:
// the client reads reply lines, the approver service reads request lines,
// panel outcomes and its stored check counters. For any bytes:
//   - a reply that verifies (with a checker that accepts every signature, to
//     reach every later step) writes back as a signed line that verifies
//     again;
//   - a request, plain or challenged, writes back as its fields and parses
//     to the same request;
//   - a panel outcome keeps its limits;
//   - counters that decode encode to text that decodes to equal counters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/approval/ApproverProtocol.hpp"
#include "core/approval/CheckCounters.hpp"
#include "core/approval/PanelOutcome.hpp"
#include "core/json/JSON.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Always final : public marnow::ApprovalSignatureChecker {
  public:
    bool verify(std::string_view, std::string_view) const noexcept override { return true; }
};

const std::string kNonce = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string fieldsText(const marnow::ApproverRequest& request) {
    marnow::JSONValue::Object object;
    for (const auto& [key, value] : request.fields()) {
        object.emplace(key, value);
    }
    return marnow::json::canonical(marnow::JSONValue(std::move(object)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace marnow;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    for (const auto& request : {ApproverRequest::spend("com.example.job", std::string(64, 'a')),
                                ApproverRequest::check("com.example.job")}) {
        if (const auto reply = ApproverReply::verifySigned(bytes, kNonce, request, Always())) {
            const std::string line = reply->encodedSigned(kNonce, request, [](std::string_view) {
                return std::optional<std::string>(std::string(64, '\x5a'));
            });
            check(!line.empty() && line.back() == '\n');
            const auto again = ApproverReply::verifySigned(std::string_view(line).substr(0, line.size() - 1),
                                                           kNonce, request, Always());
            check(again.has_value());
            check(again->verdict == reply->verdict && again->spent == reply->spent);
        }
    }

    if (const auto request = ApproverRequest::parse(bytes)) {
        check(ApproverRequest::isValidLabel(request->label()));
        check(ApproverRequest::parse(fieldsText(*request)) == *request);
    }
    if (const auto challenged = ApproverRequest::parseChallenged(bytes)) {
        check(challenged->second.size() == 64);
        check(ApproverRequest::parse(fieldsText(challenged->first)) == challenged->first);
    }

    if (const auto outcome = PanelOutcome::parse(bytes)) {
        check(outcome->reasons.size() <= PanelOutcome::maxReasons);
        check(outcome->families.size() <= PanelOutcome::maxFamilies);
        check(!outcome->run.empty() && outcome->run.size() <= PanelOutcome::maxRunBytes);
    }

    try {
        const CheckCounters counters = CheckCounters::decode(bytes);
        check(CheckCounters::decode(counters.encoded()) == counters);
    } catch (const CheckCounterError& e) {
        check(e == CheckCounterError::corrupt());
    }
    return 0;
}
