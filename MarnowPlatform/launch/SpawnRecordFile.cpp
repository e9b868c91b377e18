#include "MarnowPlatform/launch/SpawnRecordFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"

namespace marnow {

namespace {

StateFileSystemError failure(int error, const char* call, const std::string& path) {
    return StateFileSystemError(error, std::string(call) + " " + path + ": " + errnoText(error));
}

}  // namespace

std::string SpawnRecordFile::temporaryPath(const std::string& path) {
    return temporaryNameFor(path, TemporaryName::hiddenFixed);
}

std::optional<SpawnRecord> SpawnRecordFile::read(const std::string& path) {
    const FileRead file = readRegularFile(path, maxBytes);
    return file ? SpawnRecord::decode(file.bytes) : std::nullopt;
}

void SpawnRecordFile::write(const SpawnRecord& record, const std::string& path) {
    const std::string bytes = record.encoded();
    std::string failedAt;
    if (const int error = createDirectories(parentFolder(path), 0700, &failedAt); error != 0) {
        throw failure(error, "mkdir", failedAt);
    }
    // One fixed temporary name per record (temporaryPath), reused.
    ReplaceOptions options;
    options.temporary = TemporaryName::hiddenFixed;
    options.links = Links::follow;
    options.syncFolder = false;
    const Replaced replaced = replaceFile(bytes, path, options);
    if (replaced.error) {
        const FileError& error = *replaced.error;
        const std::string call(error.call == FileCall::create ? "open" : fileCallName(error.call));
        throw failure(error.error, call.c_str(), error.path);
    }
}

}  // namespace marnow
