#include "MarnowPlatform/fs/FileError.hpp"

#include "MarnowPlatform/fs/PathText.hpp"

namespace marnow {

std::string_view fileCallName(FileCall call) noexcept {
    switch (call) {
        case FileCall::open:
            return "open";
        case FileCall::create:
            return "create";
        case FileCall::fstat:
            return "fstat";
        case FileCall::read:
            return "read";
        case FileCall::write:
            return "write";
        case FileCall::fsync:
            return "fsync";
        case FileCall::close:
            return "close";
        case FileCall::chmod:
            return "chmod";
        case FileCall::rename:
            return "rename";
    }
    return "open";
}

std::string FileError::text() const {
    std::string reason;
    switch (problem) {
        case FileProblem::system:
            reason = errnoText(error);
            break;
        case FileProblem::notRegularFile:
            reason = error != 0 ? errnoText(error) : "not a regular file";
            break;
        case FileProblem::overCap:
            reason = "longer than allowed";
            break;
    }
    return std::string(fileCallName(call)) + " " + path + ": " + reason;
}

}  // namespace marnow
