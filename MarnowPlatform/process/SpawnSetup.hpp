// SpawnSetup: the posix_spawn file actions and attributes of one spawn,
// destroyed on every way out. The caller adds its own file actions; the child
// always starts with no signal blocked and every signal at its default.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace marnow {

class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actionsReady_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
        if (attributesReady_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 when both were initialised, else ENOMEM.
    int initError() const noexcept { return actionsReady_ && attributesReady_ ? 0 : ENOMEM; }

    // Empties the child's signal mask, resets every signal to its default and
    // sets those flags plus extraFlags (for attributes set beforehand). 0, or
    // the error of the first call that failed.
    int resetSignals(short extraFlags = 0) {
        sigset_t empty;
        sigset_t all;
        ::sigemptyset(&empty);
        ::sigfillset(&all);
        int rc = ::posix_spawnattr_setsigmask(&attributes_, &empty);
        if (rc == 0) {
            rc = ::posix_spawnattr_setsigdefault(&attributes_, &all);
        }
        if (rc == 0) {
            rc = ::posix_spawnattr_setflags(
                &attributes_,
                static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
        }
        return rc;
    }

    posix_spawn_file_actions_t* actions() noexcept { return &actions_; }
    posix_spawnattr_t* attributes() noexcept { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
    const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

}  // namespace marnow
