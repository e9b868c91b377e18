/* A preload library for the exec shim's tests (never installed). Loaded into
 * a process, it appends that process's executable path to the file named by
 * MARNOW_PRELOAD_MARKER, so a test can tell which programs loaded it. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker(void) {
    const char* marker = getenv("MARNOW_PRELOAD_MARKER");
    if (marker == NULL || marker[0] == '\0') {
        return;
    }
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) {
        n = 0;
    }
    exe[n++] = '\n';
    int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, exe, (size_t)n);
        (void)written;
        close(fd);
    }
}
