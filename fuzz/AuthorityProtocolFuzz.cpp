// Any bytes given to the local authority's request parser either fail with a
// coded error (tooLarge exactly above 4,096 bytes, badRequest otherwise,
// never an empty message) or give a request of one of the two shapes whose
// encoding parses back equal. The same bytes read as an answer either give
// nothing or an answer of the protocol's shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/helper/AuthorityProtocol.hpp"

namespace {

using namespace marnow;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto parsed = AuthorityProtocol::parse(line);
    if (const auto* error = std::get_if<AuthorityError>(&parsed)) {
        require(!error->message.empty());
        require(error->code == (size > AuthorityProtocol::maxRequestBytes ? "tooLarge" : "badRequest"));
    } else {
        AuthorityRequest& request = std::get<AuthorityRequest>(parsed);
        require(size <= AuthorityProtocol::maxRequestBytes);
        std::string again;
        if (request.op == AuthorityRequest::Op::release) {
            require(request.auth.size() == AuthorityProtocol::externalFormBytes);
            again = AuthorityProtocol::encodeRelease(request.auth);
        } else {
            require(request.auth.empty());
            again = AuthorityProtocol::encodeAuthorize(request.right, request.user, request.password);
        }
        auto reparsed = AuthorityProtocol::parse(again);
        if (again.size() <= AuthorityProtocol::maxRequestBytes) {
            const auto* back = std::get_if<AuthorityRequest>(&reparsed);
            require(back != nullptr && back->op == request.op && back->right == request.right &&
                    back->user == request.user && back->password == request.password &&
                    back->auth == request.auth);
        }
        request.wipe();
        require(request.password.empty() && request.user.empty());
    }
    if (const auto response = AuthorityProtocol::decodeResponse(line)) {
        require(response->ok == !response->error.has_value());
        require(!response->auth || response->auth->size() == AuthorityProtocol::externalFormBytes);
    }
    return 0;
}
