#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

std::string daemonAtomicWriteTemporaryPath(const std::string& path, const std::string& uuidText) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "/." + name + "." + uuidText + ".tmp";
}

void daemonAtomicWrite(std::string_view data, const std::string& path, FileEnv& env) {
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;
    options.links = Links::follow;
    options.closeMustSucceed = false;
    const Replaced replaced = replaceFile(data, path, options, env);
    if (!replaced.error) {
        return;
    }
    const FileError& error = *replaced.error;
    const char* call = error.call == FileCall::create   ? "create "
                       : error.call == FileCall::rename ? "rename "
                                                        : "write ";
    throw StateFileSystemError(error.error, call + replaced.temporary + ": " + errnoText(error.error));
}

}  // namespace marnow
