// ScriptedControlServer: a control socket whose answers a test scripts, one
// step per connection, for every way a daemon can answer or fail to:
//
//   reply(fn)      the response fn builds from the request (its id echoed)
//   success(r)     a success carrying r
//   error(c, m)    an error response with code c and message m
//   garbage(b)     the bytes b (not a response)
//   silence()      reads the request and never answers; the connection stays
//                  open until release() or the end of the server
//   earlyClose()   closes the connection without a word
//
// Steps are taken in order; when they run out each request gets a success
// with an empty object. Every request line is recorded, decoded with the
// protocol's own parser. The server runs on its own thread and listens on
// the path given (made fresh); it serves one connection at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/IPCErrorCode.hpp"
#include "core/ipc/IPCRequest.hpp"
#include "core/ipc/IPCResponse.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow::ui::test {

class ScriptedControlServer {
  public:
    struct Step {
        enum class Kind { reply, garbage, silence, earlyClose };
        Kind kind = Kind::reply;
        std::function<IPCResponse(const IPCRequest&)> respond;
        std::string bytes;
    };

    static Step reply(std::function<IPCResponse(const IPCRequest&)> respond);
    static Step success(JSONValue result = JSONValue::object());
    static Step error(IPCErrorCode code, std::string message);
    static Step garbage(std::string bytes);
    static Step silence();
    static Step earlyClose();

    explicit ScriptedControlServer(std::string socketPath);
    ~ScriptedControlServer();
    ScriptedControlServer(const ScriptedControlServer&) = delete;
    ScriptedControlServer& operator=(const ScriptedControlServer&) = delete;

    const std::string& path() const noexcept { return path_; }
    ScriptedControlServer& then(Step step);
    // The requests received so far, in order; a line the parser refused is
    // recorded with the verb list and the id "<unparsable>".
    std::vector<IPCRequest> requests() const;
    // Closes the connections held open by silence().
    void release();

  private:
    void serve();
    void handle(int fd);

    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<IPCRequest> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace marnow::ui::test
