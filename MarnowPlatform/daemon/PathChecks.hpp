// PathChecks: the daemon's questions about job paths (does something exist
// there?) and its memory of the paths that do not answer.
//
// exist() asks through the volume calls (VolumeCalls.hpp, one stat per
// path through DaemonDependencies' statPath), never on the executor: a path
// on a volume that stopped answering (a network mount whose server is gone)
// can hold its call for as long as the volume is away. Each path is asked at
// most once at a time: a question about a path whose call is on its way
// waits for that call. A call that has not returned within
// config.pathCheckTimeout of when it began makes its path notAnswering, and
// its path (or a path on a mount found silent) answers so at once, without
// a call, for as long as that call has not returned; nothing else waits for
// it.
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
    ~PathChecks();
    PathChecks(const PathChecks&) = delete;
    PathChecks& operator=(const PathChecks&) = delete;

    // One answer per path, in the order given. Honours the awaiting
    // coroutine's cancellation (operation_aborted).
    asio::awaitable<std::vector<Answer>> exist(std::vector<std::string> paths);

    void silent(const std::string& path, Use use);
    void answering(const std::string& path, Use use);
    // The paths that do not answer now (reported, and still silent for the
    // volume calls), with the wall time they stopped.
    std::map<std::string, Date> notAnswering() const;

  private:
    struct Batch;
    // A call on its way, and who waits for it.
    struct Call {
        std::vector<std::pair<std::shared_ptr<Batch>, std::size_t>> waiting;
    };
    struct Silence {
        Date since;
        std::set<Use> uses;
    };

    // What one call found: the path exists, is absent, or does not answer
    // (refused without a call, or past its time-out).
    enum class Found { exists, absent, refused, timedOut };

    void call(const std::string& path);
    void answered(const std::string& path, Found found);
    // A call that outlived its time-out came back.
    void cameBack(const std::string& path, Found found);

    Daemon& daemon_;
    std::map<std::string, Call> calls_;
    std::map<std::string, Silence> silent_;
};

}  // namespace marnow
