#include "MarnowPlatform/daemon/PathChecks.hpp"

#include <sys/stat.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

asio::awaitable<std::vector<PathChecks::Answer>> PathChecks::exist(std::vector<std::string> paths,
                                                                   Until until) {
    Daemon& d = daemon_;
    VolumeCalls& volumes = d.pools().volumes();
    std::vector<Answer> answers(paths.size(), Answer::notAnswering);
    // The paths known not to answer are told at once, without a call.
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (volumes.silent(paths[i])) {
            silent(paths[i], Use::check);
            if (until == Until::firstNotAnswering) {
                break;
            }
        } else {
            asked.push_back(i);
        }
    }
    if (asked.empty()) {
        co_return answers;
    }
    std::vector<std::string> rest;
    for (const std::size_t i : asked) {
        rest.push_back(paths[i]);
    }
    // What the hop found so far, also when one call keeps it from returning.
    struct Progress {
        std::mutex mutex;
        std::vector<Found> found;
    };
    auto progress = std::make_shared<Progress>();
    std::weak_ptr<Daemon> weak = d.weak_from_this();
    auto checking = volumes.run<std::vector<Found>>(
        [stat = d.deps().statPath, rest, progress, until](VolumeCalls::Scope& scope) {
            std::vector<Found> found;
            for (const auto& path : rest) {
                Found one = Found::refused;
                if (scope.enter(path)) {
                    struct stat st {};
                    one = stat(path, st) == 0 ? Found::exists : Found::absent;
                }
                found.push_back(one);
                {
                    const std::lock_guard lock(progress->mutex);
                    progress->found.push_back(one);
                }
                if (one == Found::refused && until == Until::firstNotAnswering) {
                    break;
                }
            }
            return found;
        },
        [weak, rest](std::vector<Found> found) {
            // A call that outlived its time-out came back: its path answers.
            if (auto self = weak.lock()) {
                for (std::size_t i = 0; i < found.size() && i < rest.size(); ++i) {
                    if (found[i] != Found::refused) {
                        self->pathChecks().answering(rest[i], Use::check);
                    }
                }
            }
        });
    HopResult<std::vector<Found>> result = co_await std::move(checking);
    if (!result.value && result.silentPath.empty()) {
        co_return answers;  // cannot happen: the stat throws nothing
    }
    if (!result.value) {
        // The call on one path outlived its time-out: it does not answer, and
        // the paths after it were not asked; those before it answered.
        {
            const std::lock_guard lock(progress->mutex);
            result.value = progress->found;
        }
        std::size_t hung = result.value->size();
        for (std::size_t k = 0; k < rest.size(); ++k) {
            if (rest[k] == result.silentPath) {
                hung = k;  // the call may have come back since: its answer came too late
                break;
            }
        }
        if (hung < rest.size()) {
            result.value->resize(std::min(result.value->size(), hung));
            silent(rest[hung], Use::check);
        }
    }
    for (std::size_t k = 0; k < asked.size() && k < result.value->size(); ++k) {
        const std::string& path = paths[asked[k]];
        switch ((*result.value)[k]) {
            case Found::exists:
                answers[asked[k]] = Answer::exists;
                answering(path, Use::check);
                break;
            case Found::absent:
                answers[asked[k]] = Answer::absent;
                answering(path, Use::check);
                break;
            case Found::refused:
                silent(path, Use::check);
                break;
        }
    }
    co_return answers;
}

void PathChecks::silent(const std::string& path, Use use) {
    auto [it, added] = silent_.try_emplace(path, Silence{daemon_.now(), {}});
    it->second.uses.insert(use);
    if (added) {
        daemon_.log().error("path.notAnswering", {{"path", path}});
    }
}

void PathChecks::answering(const std::string& path, Use use) {
    const auto found = silent_.find(path);
    if (found == silent_.end() || found->second.uses.erase(use) == 0 || !found->second.uses.empty()) {
        return;
    }
    const double seconds = std::max(0.0, daemon_.now() - found->second.since);
    silent_.erase(found);
    daemon_.log().info(
        "path.answering",
        {{"path", path}, {"seconds", std::to_string(static_cast<std::int64_t>(std::trunc(seconds)))}});
}

std::map<std::string, Date> PathChecks::notAnswering() const {
    std::map<std::string, Date> out;
    for (const auto& [path, silence] : silent_) {
        out.emplace(path, silence.since);
    }
    return out;
}

}  // namespace marnow
