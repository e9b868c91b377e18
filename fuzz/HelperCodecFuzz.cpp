// Any bytes given to the helper's request parser either fail with one coded
// error (tooLarge exactly above the size limit, badRequest otherwise, never
// an empty message) or give a request that keeps the protocol's shape and
// whose encoding parses back equal. The same bytes read as a response either
// fail with badRequest or decode into a response whose encoding decodes back
// equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/helper/HelperCodec.hpp"
#include "core/ipc/IPCCodec.hpp"

namespace {

using namespace marnow;

bool keepsTheShape(const HelperRequest& request) {
    const bool labelVerb = request.verb == HelperVerb::run || request.verb == HelperVerb::stop ||
                           request.verb == HelperVerb::revoke;
    const bool approval = request.verb == HelperVerb::approve || request.verb == HelperVerb::revoke;
    if (!IPCCodec::isValidId(request.id) || (request.label && !IPCCodec::isValidLabel(*request.label))) {
        return false;
    }
    if (labelVerb && !request.label) {
        return false;
    }
    if (request.verb == HelperVerb::begin && request.label.has_value() == request.spec.has_value()) {
        return false;
    }
    if (request.spec) {
        try {
            request.spec->validate();
        } catch (...) {
            return false;
        }
    }
    if (approval != request.nonce.has_value() || approval != request.authorization.has_value() ||
        (request.verb == HelperVerb::approve) != request.specSha256.has_value()) {
        return false;
    }
    return !request.authorization || request.authorization->size() == HelperCodec::authorizationBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const HelperParseResult parsed = HelperCodec::parse(line);
    if (const HelperError* error = parsed.ifError()) {
        const bool tooLarge = size > HelperCodec::maxRequestBytes;
        if (error->message.empty() || (error->code == HelperErrorCode::tooLarge) != tooLarge ||
            (!tooLarge && error->code != HelperErrorCode::badRequest)) {
            std::abort();
        }
    } else {
        const HelperRequest& request = parsed.request();
        if (!keepsTheShape(request)) {
            std::abort();
        }
        const HelperParseResult again = HelperCodec::parse(HelperCodec::encode(request));
        if (!again.ok() || !(again.request() == request)) {
            std::abort();
        }
    }

    const HelperDecodeResult decoded = HelperCodec::decode(line);
    if (decoded.ok()) {
        const HelperResponse& response = decoded.response();
        if (response.error && response.result) {
            std::abort();
        }
        const std::string encoded = HelperCodec::encode(response);
        // Only a result holding a number JSON cannot write gives no line.
        if (!encoded.empty()) {
            const HelperDecodeResult back = HelperCodec::decode(encoded);
            if (!back.ok() || !(back.response() == response)) {
                std::abort();
            }
        }
    } else if (decoded.error().code != HelperErrorCode::badRequest) {
        std::abort();
    }
    return 0;
}
