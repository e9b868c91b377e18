// inotifywait -m on a folder, as the reference that the real folder watches
// are checked against. Its standard output is read line by line ("EVENTS
// name"); a read gives up after ten seconds without the line it waits for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace marnow::test {

class InotifyWait {
  public:
    explicit InotifyWait(const std::string& folder) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execlp("inotifywait", "inotifywait", "-m", "-e", "create,modify,delete,move,close_write,attrib",
                     "--format", "%e %f", folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~InotifyWait() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    InotifyWait(const InotifyWait&) = delete;
    InotifyWait& operator=(const InotifyWait&) = delete;

    // Whether the watch was set up (inotifywait says so on standard error).
    bool established() {
        return readUntil(err_, errBuffer_,
                         [](const std::string& line) { return line == "Watches established."; });
    }

    // Hands every output line to `stop` until it answers true; false when the
    // output ends or ten seconds pass first.
    bool readOutputUntil(const std::function<bool(const std::string&)>& stop) {
        return readUntil(out_, outBuffer_, stop);
    }

  private:
    bool readUntil(int fd, std::string& pending, const std::function<bool(const std::string&)>& stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                if (stop(line)) {
                    return true;
                }
            }
            pollfd pfd{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > until || ::poll(&pfd, 1, 100) < 0) {
                return false;
            }
            if ((pfd.revents & (POLLIN | POLLHUP)) != 0) {
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    return false;
                }
                pending.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
};

}  // namespace marnow::test
