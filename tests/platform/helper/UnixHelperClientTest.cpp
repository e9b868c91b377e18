#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "core/helper/HelperCodec.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const HelperRequest kPing("p1", HelperVerb::ping);

// Creates, binds and listens in one go. A failure is recorded with the system's text but does not
// end the test, and the descriptor is returned either way; the caller owns it.
int listenAt(const std::string& path, int backlog = 8) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy has no length check, so the path must be shorter than sun_path; the zeroed address
    // supplies the terminating NUL.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test program, and the error is dropped because a
// client may hang up before the script has written everything.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The first line a connection sends (without its newline).
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    // Reads byte by byte so that nothing after the newline is consumed. End of stream or an error
    // also ends the line, and what came so far is returned.
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// A helper stand-in at a socket path: accepts one connection and hands it to
// the script on its own thread.
class ScriptedHelper {
  public:
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns, even before the accept; the connection waits in the queue.
    ScriptedHelper(const std::string& path, std::function<void(int)> script)
        : listener_(listenAt(path)), thread_([this, script = std::move(script)] {
              const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
              // The accept fails when the destructor shuts the listener down first; the script is
              // then not run.
              if (connection >= 0) {
                  script(connection);
                  ::close(connection);
              }
          }) {}
    ~ScriptedHelper() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept that got no client
        // Waits for the script to return, so a script that loops on a flag must be released before
        // this. Closing the listener comes after the join because the thread may still be using
        // it.
        thread_.join();
        ::close(listener_);
    }

  private:
    // Must stay declared before thread_: members are initialised in this order, and the thread
    // reads the listener at once.
    int listener_;
    std::thread thread_;
};

// The newline is what ends an answer for the client; encode does not add it.
std::string answerLine(const HelperResponse& response) {
    return HelperCodec::encode(response) + "\n";
}

HelperExchangeResult unreachable(const std::string& text) {
    return {HelperTransportError::unreachable(text)};
}

HelperExchangeResult timedOut(const std::string& text) {
    return {HelperTransportError::timedOut(text)};
}

HelperExchangeResult violation(const std::string& text) {
    return {HelperTransportError::protocolViolation(text)};
}

class UnixHelperClientTest : public ::testing::Test {
  protected:
    // Closing a listener leaves its socket file behind, and a second bind to the same path would
    // fail. Tests that need more than one helper therefore append a digit to this path.
    std::string socketPath() const { return dir_.file("helper.sock"); }
    test::TempDir dir_{"marnow-hc"};
};

TEST_F(UnixHelperClientTest, SendsOneLineAndReturnsTheAnswerAlsoARefusal) {
    std::string received;
    const HelperResponse refusal =
        HelperResponse::failure("p1", HelperError(HelperErrorCode::forbidden, "this peer may not run jobs"));
    {
        // received is written on the helper's thread and checked only after the block, when the
        // join has made the write visible.
        ScriptedHelper helper(socketPath(), [&](int fd) {
            received = readLine(fd);
            writeAll(fd, answerLine(refusal));
        });
        const UnixHelperClient client(socketPath(), 5);
        EXPECT_EQ(client.socketPath(), socketPath());
        UnixHelperClient copy = client;
        // The request's id is r1 and the answer's is p1, and the answer is still expected back
        // unchanged. A refusal counts as an answer, not as a transport error.
        EXPECT_EQ(copy.send(HelperRequest("r1", HelperVerb::run, "com.x.job")),
                  HelperExchangeResult{refusal});
    }
    EXPECT_EQ(received, R"({"id":"r1","label":"com.x.job","v":1,"verb":"run"})");
}

TEST_F(UnixHelperClientTest, SocketPathsOfMoreThan103BytesAreRefusedUnopened) {
    // A folder name that makes "<dir>/<name>/h" exactly 103 bytes long.
    const std::string base = dir_.path() + "/";
    // The 2 stands for "/h". With a base of 23 bytes the name gets 103 - 23 - 2 = 78 letters, and
    // 23 + 78 + 2 is 103. The base may have at most 101 bytes, or the unsigned subtraction wraps.
    const std::string folder = base + std::string(103 - base.size() - 2, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path103 = folder + "/h";
    ASSERT_EQ(path103.size(), 103U);
    {
        ScriptedHelper helper(path103, [](int fd) {
            readLine(fd);
            writeAll(fd, answerLine(HelperResponse::success("p1", JSONValue("pong"))));
        });
        EXPECT_EQ(UnixHelperClient::exchange(kPing, path103, 5),
                  HelperExchangeResult{HelperResponse::success("p1", JSONValue("pong"))});
    }
    const int descriptors = test::openDescriptorCount();
    EXPECT_EQ(UnixHelperClient::exchange(kPing, path103 + "4", 5),
              unreachable("socket path is longer than 103 bytes"));
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

// What the connect found is kept beside the system's text: no socket at the
// path, or a socket that nobody listens on any more, both mean that no
// helper runs there.
TEST_F(UnixHelperClientTest, NothingListeningFailsWithTheSystemsTextAndWhatWasThere) {
    using Listener = HelperTransportError::Listener;
    const int descriptors = test::openDescriptorCount();
    EXPECT_EQ(
        UnixHelperClient::exchange(kPing, socketPath(), 5),
        HelperExchangeResult{HelperTransportError::unreachable(std::strerror(ENOENT), Listener::noSocket)});
    ::close(listenAt(socketPath()));
    // The closed listener's socket file is still there, so the connect is refused (ECONNREFUSED)
    // instead of finding no file (ENOENT).
    EXPECT_EQ(UnixHelperClient::exchange(kPing, socketPath(), 5),
              HelperExchangeResult{
                  HelperTransportError::unreachable(std::strerror(ECONNREFUSED), Listener::notListening)});
    EXPECT_EQ(test::openDescriptorCount(), descriptors);
}

TEST_F(UnixHelperClientTest, ASilentHelperRunsIntoTheDeadline) {
    std::atomic<bool> release{false};
    const auto silent = [&](int) {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    {
        // Five seconds of a clock that moves a second per look.
        ScriptedHelper helper(socketPath(), silent);
        std::atomic<int> looks{0};
        const auto start = std::chrono::steady_clock::now();
        // The first look returns start, the second start + 1 s and the sixth start + 5 s, so the
        // limit is passed by counting looks, however little real time has gone by.
        const UnixHelperClient::SteadyNow clock = [&] { return start + looks++ * std::chrono::seconds(1); };
        EXPECT_EQ(UnixHelperClient::exchange(kPing, socketPath(), 5, clock),
                  timedOut("no answer within 5 s"));
        // Must come before the end of the block: the destructor joins a thread that loops until
        // this flag is set.
        release = true;
    }
    release = false;
    {
        // The real clock; whole seconds are shown, the fraction dropped.
        ScriptedHelper helper(socketPath() + "2", silent);
        EXPECT_EQ(UnixHelperClient::exchange(kPing, socketPath() + "2", 0.3),
                  timedOut("no answer within 0 s"));
        release = true;
    }
}

TEST_F(UnixHelperClientTest, AConnectToAFullListenQueueIsBoundedToo) {
    // A listener that never accepts, its queue filled by other clients.
    const int listener = listenAt(socketPath(), 0);
    std::vector<int> queued;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        // Non-blocking, so that a full queue is reported at once as EAGAIN; a blocking connect
        // would wait here for good, as nobody accepts.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath().data(), socketPath().size());
        const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
        full = result != 0 && errno == EAGAIN;
    }
    // Without a full queue the exchange below would connect, wait for an answer and end with the
    // very same text, so the connect's own limit would go untested.
    ASSERT_TRUE(full);
    EXPECT_EQ(UnixHelperClient::exchange(kPing, socketPath(), 0.3), timedOut("no answer within 0 s"));
    for (const int fd : queued) {
        ::close(fd);
    }
    ::close(listener);
}

TEST_F(UnixHelperClientTest, AnAnswerSentBeforeTheRequestWasReadStillCounts) {
    // A request far larger than the socket buffers: the helper answers and
    // closes without reading it, so the client's write fails (EPIPE or
    // ECONNRESET) and the answer is read all the same.
    const HelperRequest huge("big", HelperVerb::run, std::string(4 << 20, 'x'));
    // The scripts below never read, so the 4 MiB request cannot be sent in full before the
    // connection closes.
    const HelperResponse answer =
        HelperResponse::failure("big", HelperError(HelperErrorCode::tooLarge, "request is too large"));
    {
        ScriptedHelper helper(socketPath(), [&](int fd) { writeAll(fd, answerLine(answer)); });
        EXPECT_EQ(UnixHelperClient::exchange(huge, socketPath(), 5), HelperExchangeResult{answer});
    }
    // No answer at all: the send error is what is reported.
    {
        ScriptedHelper helper(socketPath() + "2", [](int) {});
        const HelperExchangeResult result = UnixHelperClient::exchange(huge, socketPath() + "2", 5);
        ASSERT_NE(result.transportError(), nullptr);
        EXPECT_EQ(result.transportError()->kind, HelperTransportError::Kind::unreachable);
        // Which of the two errors the system gives is not fixed, so either one passes.
        EXPECT_TRUE(result.transportError()->text ==
                        "could not send the request: " + std::string(std::strerror(EPIPE)) ||
                    result.transportError()->text ==
                        "could not send the request: " + std::string(std::strerror(ECONNRESET)))
            << result.transportError()->text;
    }
}

TEST_F(UnixHelperClientTest, AnswersAreJoinedCutAtTheNewlineAndLimitedToOneMebibyte) {
    const HelperResponse pong = HelperResponse::success("p1", JSONValue::object({{"pong", true}}));
    // A success line of exactly `size` bytes.
    const auto lineOf = [](std::size_t size) {
        // The frame is 23 bytes long and the filler goes in before its last two characters,
        // between the quotes. For 1,048,576 bytes that makes 1,048,553 letters, which is the
        // maxResponseBytes - 23 expected below. A size under 23 would wrap.
        const std::string frame = R"({"ok":true,"result":""})";
        std::string line = frame;
        line.insert(line.size() - 2, size - frame.size(), 'r');
        return line;
    };
    struct Case {
        const char* name;
        std::function<void(int)> script;
        HelperExchangeResult result;
    };
    const Case cases[] = {
        {"split over several reads, bytes after the newline ignored",
         [&](int fd) {
             readLine(fd);
             const std::string line = answerLine(pong);
             // Sends 7 bytes at a time with a pause between, so the client has to join several
             // reads into one line.
             for (std::size_t at = 0; at < line.size(); at += 7) {
                 writeAll(fd, line.substr(at, 7));
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
             // The answer's own newline has already ended the exchange, so neither this second
             // answer nor the text after it may change the result. The client may have hung up by
             // now, which writeAll tolerates.
             writeAll(fd, "{\"ok\":false}\ntrailing");
         },
         {pong}},
        {"a line of exactly 1 MiB",
         [&](int fd) {
             readLine(fd);
             // The newline is not counted: a line of exactly the limit plus its newline is still
             // accepted.
             writeAll(fd, lineOf(UnixHelperClient::maxResponseBytes) + "\n");
         },
         {HelperResponse{std::nullopt, JSONValue(std::string(UnixHelperClient::maxResponseBytes - 23, 'r')),
                         std::nullopt}}},
        {"one byte more",
         [&](int fd) {
             readLine(fd);
             writeAll(fd, lineOf(UnixHelperClient::maxResponseBytes + 1) + "\n");
         },
         violation("response too large")},
        {"far more without a newline",
         [&](int fd) {
             readLine(fd);
             // Three times the limit and no newline: the client has to give up on size alone,
             // without waiting for the end of the line.
             writeAll(fd, std::string(3 << 20, ' '));
         },
         violation("response too large")},
        {"a bare newline",
         [&](int fd) {
             readLine(fd);
             writeAll(fd, "\n");
         },
         violation("the helper's answer is not a response")},
        {"an error without a message",
         [&](int fd) {
             readLine(fd);
             writeAll(fd, "{\"ok\":false,\"error\":{\"code\":\"refused\"}}\n");
         },
         violation("the helper's error is malformed")},
        {"closed without answering",
         [&](int fd) {
             readLine(fd);
             // The stream ends before a newline, so the fragment is not judged as an answer: the
             // result is unreachable, not a protocol violation.
             writeAll(fd, "{\"ok\":true");
         },
         unreachable("the helper closed the connection without answering")},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = socketPath() + std::to_string(n++);
        ScriptedHelper helper(path, c.script);
        EXPECT_EQ(UnixHelperClient::exchange(kPing, path, 5), c.result) << c.name;
    }
}

TEST(HelperTransportError, DescriptionFollowsTheErrorTextConvention) {
    EXPECT_EQ(HelperTransportError::unreachable("No such file or directory").description(),
              R"(unreachable("No such file or directory"))");
    // Quotes and line breaks inside the text come out as backslash escapes, which keeps a
    // description on one line.
    EXPECT_EQ(HelperTransportError::protocolViolation("a \"quoted\"\nline").description(),
              R"(protocolViolation("a \"quoted\"\nline"))");
    EXPECT_EQ(HelperTransportError::timedOut("no answer within 5 s").description(),
              R"(timedOut("no answer within 5 s"))");
}

}  // namespace
}  // namespace marnow
