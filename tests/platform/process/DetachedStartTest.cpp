/*
 * Starts real programs through startDetached and checks that each runs apart from this process,
 * and that a failed start comes back as text naming what failed. The evidence comes from a shell
 * script the fixture writes: it records what it was given and what it inherited in a file. As the
 * program is not a child of the test, there is nothing to wait for, so the test polls for that
 * file instead. The lookup of program names on a search path is checked alongside.
 */
#include "MarnowPlatform/process/DetachedStart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

// Polls every 10 ms for up to ten seconds. The closing full stop marks a complete report; an
// absent or empty file just means another try. The text returned on giving up holds none of the
// recorded fields, so the searches that need a match fail and print it.
std::string readWhenPresent(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string got = text.str();
        if (!got.empty() && got.back() == '.') {
            return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(never written)";
}

class DetachedStartTest : public ::testing::Test {
  protected:
    // The script writes under a temporary name and renames it at the end, so a reader sees either
    // no file or the whole report.
    DetachedStartTest() {
        // Records its arguments, its parent, its session, its working folder
        // and its open descriptors, then a full stop.
        test::writeFile(recorder,
                        "#!/bin/sh\nout=\"$1\"; shift\n"
                        "{ for a in \"$@\"; do echo \"arg:$a\"; done\n"
                        "  echo \"ppid:$(awk '{print $4}' /proc/$$/stat)\"\n"
                        "  echo \"leader:$(awk '{print $6}' /proc/$$/stat)\"\n"
                        "  echo \"pid:$$\"\n"
                        "  echo \"cwd:$(pwd)\"\n"
                        "  echo \"fds:$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"\n"
                        "  printf .; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n",
                        0755);
    }

    // Must be declared before recorder, whose initial value is a path inside this folder.
    test::TempDir dir{"detached"};
    std::string recorder = dir.file("record.sh");
};

TEST_F(DetachedStartTest, TheProgramRunsOutsideThisProcessWithItsArguments) {
    // A descriptor of ours that the program must not inherit.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD takes the lowest free number from 77 up and leaves close-on-exec off, so a plain
    // exec would hand it on. A high, fixed number is easy to find in the report.
    const int leaked = ::fcntl(opened, F_DUPFD, 77);
    ::close(opened);
    ASSERT_EQ(leaked, 77);
    const std::string out = dir.file("out");
    // A space, a shell substitution and an empty string would each come out changed if a shell had
    // parsed the arguments.
    EXPECT_EQ(startDetached({recorder, out, "my script.sh", "$(no shell)", ""}, dir.path()), std::nullopt);
    const std::string got = readWhenPresent(out);
    ::close(leaked);
    EXPECT_NE(got.find("arg:my script.sh\narg:$(no shell)\narg:\n"), std::string::npos) << got;
    // The newline ends the number, so that pid 12 is not found inside 123.
    EXPECT_EQ(got.find("ppid:" + std::to_string(::getpid()) + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("cwd:" + dir.path() + "\n"), std::string::npos) << got;
    // Its own session (a new session's leader is the first shell of it, or
    // the program itself).
    EXPECT_EQ(got.find("leader:" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
    // Our descriptors (without close-on-exec) are not inherited.
    EXPECT_NE(got.find("fds:0 1 2 "), std::string::npos) << got;
    // The list is not compared whole, because a shell may hold its own script open on a higher
    // number.
    EXPECT_EQ(got.find(" 77 "), std::string::npos) << got;
    // Never our child: nothing is left to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(DetachedStartTest, ProgramsAreLookedUpOnPath) {
    EXPECT_EQ(findExecutable("record.sh", "/nonexistent:" + dir.path()), recorder);
    EXPECT_EQ(findExecutable("record.sh", "/nonexistent"), std::nullopt);
    // A name with a slash is returned as it stands, without a search and without a check that it
    // exists.
    EXPECT_EQ(findExecutable("./x/y", "/bin"), "./x/y");
    test::writeFile(dir.file("plain"), "not executable", 0644);
    EXPECT_EQ(findExecutable("plain", dir.path()), std::nullopt);
    EXPECT_EQ(findExecutable("", dir.path()), std::nullopt);
}

TEST_F(DetachedStartTest, FailuresSayWhatWasNotStarted) {
    EXPECT_EQ(startDetached({"marnow-no-such-editor", "/x"}),
              "marnow-no-such-editor: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(startDetached({dir.file("missing"), "/x"}), dir.file("missing") + ": " + std::strerror(ENOENT));
    test::writeFile(dir.file("noexec"), "#!/bin/sh\n", 0644);
    EXPECT_EQ(startDetached({dir.file("noexec")}), dir.file("noexec") + ": " + std::strerror(EACCES));
    // The program is fine here, so the message names the folder that could not be entered.
    EXPECT_EQ(startDetached({recorder, dir.file("never")}, dir.file("gone")),
              "cannot change to " + dir.file("gone") + ": " + std::strerror(ENOENT));
    EXPECT_EQ(startDetached({}), "no program to start");
    // A failed start must not leave a child behind either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace marnow
