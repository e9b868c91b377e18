// A job program for the launch tests and the launch benchmark (never
// installed). It reports the state it started in, one "key=value" line each,
// on standard output:
//   pid, sid, pgid, sigblk and sigign (hexadecimal masks from
//   /proc/self/status), fds (open descriptors, comma-separated), cwd, nice,
//   ioprio (raw ioprio_get value) and policy (sched_getscheduler).
// With --wait it then waits for a signal; with --stamp it prints only
// "started=<CLOCK_MONOTONIC nanoseconds>" taken before main ran.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

long long startedNanos = 0;

__attribute__((constructor(101))) void markStart() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    startedNanos = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string statusField(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

std::string openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    const int own = ::dirfd(dir);
    std::string list;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) {
            continue;
        }
        list += (list.empty() ? "" : ",") + name;
    }
    ::closedir(dir);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--stamp") {
        std::printf("started=%lld\n", startedNanos);
        return 0;
    }
    char cwd[4096] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        std::strcpy(cwd, "?");
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    std::cout << "pid=" << ::getpid() << "\n"
              << "sid=" << ::getsid(0) << "\n"
              << "pgid=" << ::getpgrp() << "\n"
              << "sigblk=" << statusField("SigBlk") << "\n"
              << "sigign=" << statusField("SigIgn") << "\n"
              << "fds=" << openDescriptors() << "\n"
              << "cwd=" << cwd << "\n"
              << "nice=" << nice << "\n"
              << "ioprio=" << ::syscall(SYS_ioprio_get, 1, 0) << "\n"
              << "policy=" << ::sched_getscheduler(0) << "\n"
              << "ready=1" << std::endl;
    if (mode == "--wait") {
        for (;;) {
            ::pause();
        }
    }
    return 0;
}
