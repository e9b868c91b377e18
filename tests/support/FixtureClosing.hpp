// FixtureClosing: what a test fixture closes before its members go.
//
// A fixture that owns an executor (an io_context on a thread of its own), a
// pool, or any object that a thread it does not own may call into (a thread
// a BlockingPool let go, a detached thread, a server's thread) must stop
// what posts into it before it is destroyed: the let-go thread may come back
// after the test body ended, and post into an io_context, or touch a member,
// that is gone. Declare a FixtureClosing as the fixture's LAST member, so it
// goes first, and register each closing step when the object it closes is
// made:
//
//     test::TestExecutor executor_;
//     std::shared_ptr<VolumeCalls> calls_;
//     test::FixtureClosing closing_;  // last
//     ...
//     calls_ = VolumeCalls::make(executor_.io(), ...);
//     closing_.onThreadOf(executor_.io(), "the volume calls", [calls = calls_] { calls->close(); });
//
// The steps run once each, the last registered first, when the object goes
// (or earlier, from TearDown(), with close()). A step on an executor's
// thread runs there and is waited for, and so is what was queued on that
// thread before it closed the way in (so a handler posted just before the
// close cannot run after the fixture went); one that never runs (the executor's
// thread is gone or stuck) is a test failure that ends the program at once,
// instead of a use after free later. waitUntil() adds a step that waits for
// what must end first (a thread that still uses a member).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace marnow::test {

class FixtureClosing {
  public:
    // Hands a function to an executor's thread.
    using Post = std::function<void(std::function<void()>)>;

    FixtureClosing() = default;
    ~FixtureClosing();
    FixtureClosing(const FixtureClosing&) = delete;
    FixtureClosing& operator=(const FixtureClosing&) = delete;

    // A step run on the thread that closes the fixture.
    void add(std::string what, std::function<void()> step);
    // A step run through `post` on an executor's thread, and waited for (at
    // most `limit`, in real time).
    void onThread(std::string what, Post post, std::function<void()> step,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The same on the thread that runs `context`: an asio io_context, strand
    // or executor (anything an unqualified post(context, f) reaches). The
    // context must outlive this object: declare it before.
    template <class Context>
    void onThreadOf(Context& context, std::string what, std::function<void()> step,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        onThread(
            std::move(what), [&context](std::function<void()> f) { post(context, std::move(f)); },
            std::move(step), limit);
    }
    // A step that waits (in real time, polling every millisecond, at most
    // `limit`) until `done` holds; a test failure when it never does.
    void waitUntil(std::string what, std::function<bool()> done,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Runs the steps not run yet, the last registered first. A step that
    // throws is a test failure; the others still run.
    void close();
    // Steps registered and not run yet.
    std::size_t open() const noexcept { return steps_.size(); }

  private:
    static void runPosted(const std::string& what, const Post& post, const std::function<void()>& step,
                          std::chrono::milliseconds limit);

    struct Step {
        std::string what;
        std::function<void()> run;
    };
    std::vector<Step> steps_;
};

}  // namespace marnow::test
