#include "MarnowPlatform/daemon/PathChecks.hpp"

#include <sys/stat.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <optional>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

// The answers one exist() waits for. `finish` completes the wait (once);
// `drop` hands the waiting coroutine to its executor unresumed.
struct PathChecks::Batch {
    std::vector<std::optional<Answer>> answers;
    std::size_t left = 0;
    std::function<void(std::error_code, std::vector<Answer>)> finish;
    std::function<void()> drop;

    void set(std::size_t index, Answer answer) {
        if (answers[index]) {
            return;
        }
        answers[index] = answer;
        if (--left == 0) {
            std::vector<Answer> all;
            all.reserve(answers.size());
            for (const auto& one : answers) {
                all.push_back(*one);
            }
            finish(std::error_code(), std::move(all));
        }
    }
};

PathChecks::~PathChecks() {
    for (auto& [path, call] : calls_) {
        for (auto& [batch, index] : call.waiting) {
            batch->drop();
        }
    }
}

asio::awaitable<std::vector<PathChecks::Answer>> PathChecks::exist(std::vector<std::string> paths) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::vector<Answer>)>(
        [this, paths = std::move(paths)](auto handler) mutable {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto batch = std::make_shared<Batch>();
            batch->finish = [waiting, executor](std::error_code error, std::vector<Answer> answers) {
                if (!*waiting) {
                    return;
                }
                Handler taken = std::move(**waiting);
                waiting->reset();
                asio::post(executor,
                           [taken = std::move(taken), error, answers = std::move(answers)]() mutable {
                               std::move(taken)(error, std::move(answers));
                           });
            };
            batch->drop = [waiting, executor] {
                if (*waiting) {
                    Handler taken = std::move(**waiting);
                    waiting->reset();
                    asio::post(executor, [taken = std::move(taken)]() mutable {});
                }
            };
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Batch>(batch)](asio::cancellation_type) {
                    if (auto cancelled = weak.lock()) {
                        cancelled->finish(asio::error::operation_aborted, {});
                    }
                });
            }
            batch->answers.resize(paths.size());
            batch->left = paths.size();
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // A path (or mount) whose call is out past its time-out
                // answers at once, without a call.
                if (daemon_.pools().volumes().silent(paths[i])) {
                    silent(paths[i], Use::check);
                    batch->set(i, Answer::notAnswering);
                    continue;
                }
                auto found = calls_.find(paths[i]);
                if (found == calls_.end()) {
                    call(paths[i]);
                    found = calls_.find(paths[i]);
                }
                found->second.waiting.emplace_back(batch, i);
            }
            if (paths.empty()) {
                batch->finish(std::error_code(), {});
            }
        },
        asio::use_awaitable);
}

void PathChecks::call(const std::string& path) {
    Daemon& d = daemon_;
    calls_[path];
    // The answer comes on the executor, as a continuation: never inside this
    // call, so the entry made above is there when it comes.
    d.pools().volumes().hop<Found>(
        [stat = d.deps().statPath, path](VolumeCalls::Scope& scope) {
            if (!scope.enter(path)) {
                return Found::refused;
            }
            struct stat st {};
            return stat(path, st) == 0 ? Found::exists : Found::absent;
        },
        [weak = d.weak_from_this(), path](HopResult<Found> result) {
            if (auto self = weak.lock()) {
                self->pathChecks().answered(path, result.value ? *result.value : Found::timedOut);
            }
        },
        [weak = d.weak_from_this(), path](Found found) {
            if (auto self = weak.lock()) {
                self->pathChecks().cameBack(path, found);
            }
        });
}

void PathChecks::answered(const std::string& path, Found found) {
    const auto entry = calls_.find(path);
    if (entry == calls_.end()) {
        return;
    }
    Call call = std::move(entry->second);
    calls_.erase(entry);
    Answer answer = Answer::notAnswering;
    if (found == Found::exists || found == Found::absent) {
        answer = found == Found::exists ? Answer::exists : Answer::absent;
        answering(path, Use::check);
    } else {
        silent(path, Use::check);
    }
    for (auto& [batch, index] : call.waiting) {
        batch->set(index, answer);
    }
}

void PathChecks::cameBack(const std::string& path, Found found) {
    if (found == Found::exists || found == Found::absent) {
        answering(path, Use::check);
    }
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
        // A path reported once stays on the list only while it (or its
        // mount) still does not answer.
        if (daemon_.pools().volumes().silent(path)) {
            out.emplace(path, silence.since);
        }
    }
    return out;
}

}  // namespace marnow
