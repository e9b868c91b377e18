// marnow-exec: the exec shim through which every job process starts. It
// turns its command line into ShimOptions and hands over to ExecShim::run,
// which prepares the process and replaces it with the job's program.
//
// No logging or signal handling is set up here: the job must start with the
// signal state its spawner gave it. The program is linked statically, so
// nothing that the job's environment names for the dynamic loader
// (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, GCONV_PATH) runs inside it.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MarnowPlatform/launch/ExecShim.hpp"
#include "core/launch/ShimOptions.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    marnow::ShimOptions options;
    try {
        options = marnow::ShimOptions::parse(arguments);
    } catch (const marnow::ShimError& error) {
        const std::string line = "marnow-exec: " + error.description() + "\n";
        while (::write(2, line.data(), line.size()) < 0 && errno == EINTR) {
        }
        return marnow::ExecShim::exitUsage;
    }
    return marnow::ExecShim::run(options);
}
