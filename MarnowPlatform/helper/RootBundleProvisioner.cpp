/*
 * Turns a provisioning plan into one privileged shell command, runs it and reduces the result to
 * success, cancelled or failed. provision() only moves the work to another thread; provisionNow()
 * does it in order: build the command, choose the argument vector, run it, judge the outcome. A
 * plan that cannot be built ends the work before anything runs. The seams replace the uids, the
 * path prefix and the runner, so the same path can be followed without starting a process.
 */
#include "MarnowPlatform/helper/RootBundleProvisioner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "MarnowPlatform/process/CStringVector.hpp"
#include "core/Product.hpp"
#include "core/text/UTF8.hpp"

// POSIX leaves this declaration to the program; spawnAndWait() passes the environment on to the
// child.
extern char** environ;

namespace marnow {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::string trimmed(std::string text) {
    // The character arrives as unsigned char because isspace is undefined for negative values,
    // which bytes above 0x7F have where char is signed.
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    return text.substr(start);
}

// The bytes as UTF-8, each byte that does not begin a well-formed sequence
// replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length: 0xE2 >> 4 is 0xE, so 3. A text that ends in E2 82 is one
        // byte short of that, so E2 is replaced; 82 begins no sequence, gets length 0 and is
        // replaced as well, which makes two U+FFFD.
        const std::size_t length = c < 0x80           ? 1
                                   : (c >> 5) == 0x6  ? 2
                                   : (c >> 4) == 0xE  ? 3
                                   : (c >> 3) == 0x1E ? 4
                                                      : 0;
        if (length != 0 && i + length <= bytes.size() && isWellFormedUTF8(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

AppleScriptRootBundleProvisioner::AppleScriptRootBundleProvisioner(PinProvider pinProvider, Seams seams)
    : pinProvider_(std::move(pinProvider)), seams_(std::move(seams)) {}

std::vector<std::string> AppleScriptRootBundleProvisioner::privilegedArgv(const std::string& command,
                                                                          std::uint32_t euid) {
    // The command stays a single argument in both forms, so only the shell that runs it interprets
    // its spaces and quotes.
    if (euid == 0) {
        return {"/bin/sh", "-c", command};
    }
    return {kPkexec, "/bin/sh", "-c", command};
}

std::optional<RootProvisionError> AppleScriptRootBundleProvisioner::judge(const RunOutcome& outcome,
                                                                          bool throughPkexec) {
    if (!outcome.status) {
        return RootProvisionError::failed(outcome.startError);
    }
    const int status = *outcome.status;
    if (status == 0) {
        return std::nullopt;
    }
    const std::string text = trimmed(repairedUTF8(outcome.standardError));
    if (throughPkexec && status == kPkexecDismissed) {
        return RootProvisionError::cancelled();
    }
    // Status 127 through pkexec skips this search, so a refusal whose text happens to contain
    // "cancel" is still reported as failed. With status 1, "Request Cancelled" is lowered first
    // and counts as cancelled.
    if (!(throughPkexec && status == kPkexecNotAuthorized) &&
        (text.find("-128") != std::string::npos || lowered(text).find("cancel") != std::string::npos)) {
        return RootProvisionError::cancelled();
    }
    if (!text.empty()) {
        return RootProvisionError::failed(text);
    }
    return RootProvisionError::failed(std::string(throughPkexec ? "pkexec" : "the provisioning command") +
                                      " exited with status " + std::to_string(status));
}

AppleScriptRootBundleProvisioner::RunOutcome AppleScriptRootBundleProvisioner::spawnAndWait(
    const std::vector<std::string>& argv) {
    RunOutcome outcome;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor
    // 2 does not inherit the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    CStringVector arguments;
    for (const std::string& argument : argv) {
        arguments.add(argument);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // itself, which is why errno is not used below.
    const int error =
        ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, arguments.pointers(), environ);
    // The parent's write end has to be closed before the read loop, or the pipe would never report
    // end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        outcome.startError = std::strerror(error);
        return outcome;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Reading goes on past the cap and drops the rest, because a child facing a full pipe
        // would block and never exit. The size is tested before the append, so the text can reach
        // 65535 + 4096 bytes.
        if (outcome.standardError.size() < 65536) {
            outcome.standardError.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.startError = std::strerror(errno);
            return outcome;
        }
    }
    // A child killed by signal 9 gives 137. Signal numbers start at 1, so a death by signal cannot
    // look like pkexec's 126 or 127.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

std::optional<RootProvisionError> AppleScriptRootBundleProvisioner::provisionNow(
    const std::string& bundlePath) const {
    const std::optional<std::string> pin = pinProvider_ ? pinProvider_() : std::nullopt;
    const std::uint32_t owner = seams_.ownerUid ? *seams_.ownerUid : ::getuid();
    const auto planned = RootHelperProvisioningPlan::buildShellCommand(
        bundlePath, Product::displayName, Product::supportDirName, pin, owner,
        [](const std::string& path) {
            // stat follows links and the next check uses lstat, so a dangling link counts as
            // absent here and as a link there.
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0;
        },
        [](const std::string& path) {
            struct stat info {};
            return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        },
        seams_.rootPrefix);
    if (const RootProvisionError* error = std::get_if<RootProvisionError>(&planned)) {
        return *error;
    }
    // One uid value decides both the argument vector and how its status is read; if the two
    // differed, 126 and 127 would be misjudged.
    const std::uint32_t euid = seams_.euid ? *seams_.euid : ::geteuid();
    const std::vector<std::string> argv = privilegedArgv(std::get<std::string>(planned), euid);
    const RunOutcome outcome = seams_.run ? seams_.run(argv) : spawnAndWait(argv);
    return judge(outcome, euid != 0);
}

std::future<std::optional<RootProvisionError>> AppleScriptRootBundleProvisioner::provision(
    std::string bundlePath) {
    // The task works on its own copy, so the provisioner may be destroyed while it runs. The pin
    // provider and the runner are called on that thread too, and an exception from them comes out
    // of the future's get(). Destroying the future waits for the task.
    return std::async(std::launch::async, [self = *this, bundlePath = std::move(bundlePath)] {
        return self.provisionNow(bundlePath);
    });
}

}  // namespace marnow
