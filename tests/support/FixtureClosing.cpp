#include "tests/support/FixtureClosing.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace marnow::test {

namespace {

// What a step posted to an executor's thread tells the closing thread.
struct Ran {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr thrown;
};

}  // namespace

FixtureClosing::~FixtureClosing() {
    close();
}

void FixtureClosing::add(std::string what, std::function<void()> step) {
    steps_.push_back(Step{std::move(what), std::move(step)});
}

void FixtureClosing::onThread(std::string what, Post post, std::function<void()> step,
                              std::chrono::milliseconds limit) {
    add(what, [what, post = std::move(post), step = std::move(step), limit] {
        runPosted(what, post, step, limit);
        // What was posted before the step closed its way (a call's answer
        // posted while the step was queued) runs before this: once it has
        // run, nothing of the fixture is left in the executor's queue.
        runPosted(
            what + " (what it posted before)", post, [] {}, limit);
    });
}

void FixtureClosing::runPosted(const std::string& what, const Post& post, const std::function<void()>& step,
                               std::chrono::milliseconds limit) {
    {
        // Shared with the posted function: should it run after the wait
        // gave up, it touches nothing of this frame.
        auto ran = std::make_shared<Ran>();
        post([ran, step] {
            std::exception_ptr thrown;
            try {
                step();
            } catch (...) {
                thrown = std::current_exception();
            }
            const std::lock_guard lock(ran->mutex);
            ran->done = true;
            ran->thrown = thrown;
            ran->changed.notify_all();
        });
        std::unique_lock lock(ran->mutex);
        if (!ran->changed.wait_for(lock, limit, [&] { return ran->done; })) {
            // Going on would free what the executor's thread may still
            // post into: stop here, where the cause is plain.
            ADD_FAILURE() << "closing " << what << ": the executor's thread did not run the close within "
                          << limit.count() << " ms (gone or stuck); stopping before the fixture is freed";
            std::fprintf(stderr, "FixtureClosing: %s was never closed on its executor's thread; aborting\n",
                         what.c_str());
            std::abort();
        }
        if (ran->thrown) {
            std::rethrow_exception(ran->thrown);
        }
    }
}

void FixtureClosing::waitUntil(std::string what, std::function<bool()> done,
                               std::chrono::milliseconds limit) {
    add(what, [what, done = std::move(done), limit] {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "closing: " << what << " did not end within " << limit.count() << " ms";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

void FixtureClosing::close() {
    while (!steps_.empty()) {
        Step step = std::move(steps_.back());
        steps_.pop_back();
        try {
            step.run();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "closing " << step.what << " threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "closing " << step.what << " threw";
        }
    }
}

}  // namespace marnow::test
