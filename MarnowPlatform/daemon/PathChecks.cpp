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
        cancelTimer(call.deadline);
        for (auto& [batch, index] : call.waiting) {
            batch->drop();
        }
    }
}

asio::awaitable<std::vector<PathChecks::Answer>> PathChecks::exist(BlockingPool& pool,
                                                                   std::vector<std::string> paths) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::vector<Answer>)>(
        [this, &pool, paths = std::move(paths)](auto handler) mutable {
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
                auto found = calls_.find(paths[i]);
                if (found != calls_.end() && found->second.silent) {
                    batch->set(i, Answer::notAnswering);
                    continue;
                }
                if (found == calls_.end()) {
                    call(pool, paths[i]);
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

void PathChecks::call(BlockingPool& pool, const std::string& path) {
    Daemon& d = daemon_;
    Call& call = calls_[path];
    call.pool = &pool;
    call.ticket = d.pools().offload(
        pool,
        [stat = d.deps().statPath, path] {
            struct stat st {};
            return stat(path, st) == 0;
        },
        [&d, path](bool exists) { d.pathChecks().answered(path, exists); });
    call.deadline = d.after(DaemonClock::roundedUpMilliseconds(d.config().pathCheckTimeout),
                            [path](Daemon& self) { self.pathChecks().timedOut(path); });
}

void PathChecks::answered(const std::string& path, bool exists) {
    const auto found = calls_.find(path);
    if (found == calls_.end()) {
        return;
    }
    Call call = std::move(found->second);
    calls_.erase(found);
    cancelTimer(call.deadline);
    if (call.silent) {
        answering(path, Use::check);
    }
    for (auto& [batch, index] : call.waiting) {
        batch->set(index, exists ? Answer::exists : Answer::absent);
    }
}

void PathChecks::timedOut(const std::string& path) {
    const auto found = calls_.find(path);
    if (found == calls_.end() || found->second.silent) {
        return;
    }
    Call& call = found->second;
    call.deadline.reset();
    call.silent = true;
    call.pool->overdue(call.ticket);
    const auto waiting = std::move(call.waiting);
    call.waiting.clear();
    silent(path, Use::check);
    for (const auto& [batch, index] : waiting) {
        batch->set(index, Answer::notAnswering);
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
        out.emplace(path, silence.since);
    }
    return out;
}

}  // namespace marnow
