// Any bytes given to the control request parser either fail with one coded
// error (tooLarge only above the size limit, badRequest otherwise, never an
// empty message) or give a request whose encoding parses back equal. The
// same bytes read as a response either fail or decode into a response whose
// encoding decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/ipc/IPCCodec.hpp"
#include "core/ipc/IPCResponse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const marnow::IPCParseResult parsed = marnow::IPCCodec::parse(line);
    if (const auto* error = std::get_if<marnow::IPCError>(&parsed)) {
        const bool tooLarge = size > marnow::IPCCodec::maxRequestBytes;
        if (error->message().empty() || (error->code() == marnow::IPCErrorCode::tooLarge) != tooLarge ||
            (!tooLarge && error->code() != marnow::IPCErrorCode::badRequest)) {
            std::abort();
        }
    } else {
        const auto& request = std::get<marnow::IPCRequest>(parsed);
        if (!marnow::IPCCodec::isValidId(request.id) ||
            marnow::ipcVerbNeedsLabel(request.verb) != request.label.has_value() ||
            (request.label && !marnow::IPCCodec::isValidLabel(*request.label)) || request.lines < 1 ||
            request.lines > marnow::IPCRequest::maxTailLines) {
            std::abort();
        }
        const marnow::IPCParseResult again = marnow::IPCCodec::parse(request.encoded());
        if (!std::holds_alternative<marnow::IPCRequest>(again) ||
            !(std::get<marnow::IPCRequest>(again) == request)) {
            std::abort();
        }
    }

    if (const auto response = marnow::IPCResponse::decode(line)) {
        // A success always carries a result and a failure never does.
        if (response->ok() != response->result.has_value()) {
            std::abort();
        }
        const auto again = marnow::IPCResponse::decode(response->encoded());
        if (!again || !(*again == *response)) {
            std::abort();
        }
    }
    return 0;
}
