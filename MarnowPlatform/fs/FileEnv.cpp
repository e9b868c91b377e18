#include "MarnowPlatform/fs/FileEnv.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace marnow {

FileEnv& FileEnv::system() noexcept {
    static FileEnv real;
    return real;
}

int FileEnv::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int FileEnv::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}

ssize_t FileEnv::read(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

off_t FileEnv::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}

ssize_t FileEnv::write(int fd, const void* buffer, std::size_t size) {
    return ::write(fd, buffer, size);
}

int FileEnv::fsync(int fd) {
    return ::fsync(fd);
}

int FileEnv::close(int fd) {
    return ::close(fd);
}

int FileEnv::fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}

int FileEnv::lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}

int FileEnv::mkdir(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}

int FileEnv::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int FileEnv::renameat2(const char* from, const char* to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

int FileEnv::link(const char* from, const char* to) {
    return ::link(from, to);
}

int FileEnv::unlink(const char* path) {
    return ::unlink(path);
}

int FileEnv::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

std::chrono::steady_clock::time_point FileEnv::steadyNow() {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point FileEnv::wallNow() {
    return std::chrono::system_clock::now();
}

void FileEnv::sleepFor(std::chrono::microseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace marnow
