#include "MarnowPlatform/helper/HelperPidFile.hpp"

#include <unistd.h>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"

namespace marnow {

std::optional<FileError> HelperPidFile::write() const {
    ReplaceOptions options;
    options.mode = 0644;
    options.setMode = true;
    return replaceFile(std::to_string(pid_) + "\n", path_, options).error;
}

bool HelperPidFile::remove() const noexcept {
    try {
        const FileRead read = readRegularFile(path_, 64, Links::refuse);
        if (!read || read.bytes != std::to_string(pid_) + "\n") {
            return false;
        }
        return ::unlink(path_.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace marnow
