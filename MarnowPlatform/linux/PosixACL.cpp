#include "MarnowPlatform/linux/PosixACL.hpp"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

namespace marnow {

namespace {

// The kernel refuses attribute values above this size.
constexpr std::size_t kMaxAttributeSize = 65536;

const char* attributeName(PosixACLKind kind) noexcept {
    return kind == PosixACLKind::access ? PosixACL::accessAttribute : PosixACL::defaultAttribute;
}

PosixACLFailure failure(int error) {
    return PosixACLFailure{error, std::strerror(error)};  // NOLINT(concurrency-mt-unsafe)
}

bool meansNoACL(int error) noexcept {
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// get(buffer, size) is one getxattr-family call.
PosixACLReadResult readWith(const std::function<ssize_t(void*, std::size_t)>& get) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = get(buffer.data(), buffer.size());
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        const int error = errno;
        if (meansNoACL(error)) {
            return PosixACLAbsent{};
        }
        if (error == EINTR) {
            continue;
        }
        if (error != ERANGE) {
            return failure(error);
        }
        // The list grew or is larger than the first guess: ask its size.
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            const int sizeError = errno;
            return meansNoACL(sizeError) ? PosixACLReadResult{PosixACLAbsent{}} : failure(sizeError);
        }
        if (static_cast<std::size_t>(size) > kMaxAttributeSize) {
            return failure(E2BIG);
        }
        buffer.assign(static_cast<std::size_t>(size) + 64, '\0');
    }
    std::optional<PosixACLData> decoded = PosixACLData::decode(buffer);
    if (!decoded) {
        return PosixACLFailure{0, "malformed ACL data"};
    }
    return std::move(*decoded);
}

}  // namespace

PosixACLReadResult PosixACL::readLink(const std::string& path, PosixACLKind kind) {
    const char* name = attributeName(kind);
    return readWith(
        [&](void* data, std::size_t size) { return ::lgetxattr(path.c_str(), name, data, size); });
}

PosixACLReadResult PosixACL::readDescriptor(int fd, PosixACLKind kind) {
    const char* name = attributeName(kind);
    return readWith([&](void* data, std::size_t size) { return ::fgetxattr(fd, name, data, size); });
}

}  // namespace marnow
