#include "MarnowPlatform/daemon/ChildSignalSource.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

// In a child process of its own, so that SIGCHLD is blocked in its only
// thread, as the daemon's entry point blocks it in every thread.
TEST(ChildSignalSourceTest, ExitOfAChildWakesTheSourceOnTheIoContext) {
    const int status = test::runInChild([] {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &mask, nullptr);
        asio::io_context io;
        int wakes = 0;
        pid_t reaped = 0;
        ChildSignalSource source(io, [&] {
            ++wakes;
            int st = 0;
            reaped = ::waitpid(-1, &st, WNOHANG);
            io.stop();
        });
        if (!source.start()) {
            return 2;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        io.run_for(std::chrono::seconds(10));
        return wakes >= 1 && reaped == child ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
