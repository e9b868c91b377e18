// PathChecks: the daemon's questions about job paths (does something exist
// there?) and its memory of the paths that do not answer.
//
// exist() asks through the volume calls (VolumeCalls.hpp), never on the
// executor: a path on a volume that stopped answering (a network mount whose
// server is gone) can hold its call for as long as the volume is away. The
// paths are asked in order, one stat each through DaemonDependencies'
// statPath, in one hop: a path whose call (or mount) is known not to answer
// answers notAnswering at once, without a call; a call that has not returned
// within config.pathCheckTimeout of when it began makes its path
// notAnswering, and the paths after it in the list are not asked (they
// answer notAnswering too, and are not reported silent). The volume calls
// make no second call for a path whose call has not returned, whoever asks.
//
// A path that does not answer counts for the jobs that name it only. The
// daemon's other users of job paths (the path watchers, the log reads of
// tail) report theirs here too (silent(), answering()): a path goes on the
// list with the first report and off it when no user reports it silent any
// more, logged once each way ("path.notAnswering" {path}, "path.answering"
// {path, seconds}). health names the paths on the list as an alert.
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class Daemon;

class PathChecks {
  public:
    enum class Answer { exists, absent, notAnswering };
    // Who found a path silent: a check of exist(), a path watcher, a log read.
    enum class Use { check, keepAliveWatch, watchPathWatch, logRead };

    explicit PathChecks(Daemon& daemon) : daemon_(daemon) {}
    PathChecks(const PathChecks&) = delete;
    PathChecks& operator=(const PathChecks&) = delete;

    // How far exist() asks: every path, or up to the first that does not
    // answer (a start's gates: the first that does not answer decides, and
    // the paths after it are not asked, so a job that names many dead paths
    // holds one call, not one per path).
    enum class Until { all, firstNotAnswering };

    // One answer per path, in the order given. Honours the awaiting
    // coroutine's cancellation (operation_aborted).
    asio::awaitable<std::vector<Answer>> exist(std::vector<std::string> paths, Until until = Until::all);

    // What one stat found: the path exists, is absent, or was refused
    // without a call.
    enum class Found { exists, absent, refused };

    void silent(const std::string& path, Use use);
    void answering(const std::string& path, Use use);
    // The paths that do not answer now, with the wall time they stopped.
    std::map<std::string, Date> notAnswering() const;

  private:
    struct Silence {
        Date since;
        std::set<Use> uses;
    };

    Daemon& daemon_;
    std::map<std::string, Silence> silent_;
};

}  // namespace marnow
