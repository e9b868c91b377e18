// list, status and tail through the real control server and socket.
#include <gtest/gtest.h>

#include <thread>

#include "core/json/JSON.hpp"
#include "tests/platform/control/ControlTestSupport.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

using test::keysOf;

JSONValue exchange(test::RawClient& client, const std::string& line) {
    client.send(line + "\n");
    const auto reply = client.readLine();
    EXPECT_TRUE(reply.has_value());
    auto response = IPCResponse::decode(reply.value_or(""));
    EXPECT_TRUE(response && response->ok()) << reply.value_or("");
    return response && response->result ? *response->result : JSONValue();
}

TEST(DaemonControlTest, ListStatusAndTailAnswerWithExactlyTheirKeysOverTheSocket) {
    DaemonHarness h;
    const std::string log = h.supportDir() + "/b.out";
    test::writeFile(log, "one\ntwo\nthree\n");
    h.writeJob("com.t.b", R"("enabled":true,"triggers":{"atStart":true},"stdout":")" + log + R"(")");
    h.writeJob("com.t.a", R"("enabled":false,"triggers":{"interval":300})");
    h.start();

    // The executor runs on its own thread while this one talks to the socket.
    const test::ExecutorThread executor(h.io());

    test::RawClient client(h.supportDir() + "/run/control.sock");
    ASSERT_TRUE(client.connected());

    const auto list = exchange(client, R"({"id":"1","v":1,"verb":"list"})");
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.asArray().size(), 2u);
    EXPECT_EQ(list.asArray()[0].find("label")->asString(), "com.t.a");
    const std::set<std::string> rowKeys{"label",    "enabled",    "runnable",  "phase",
                                        "pid",      "nextDue",    "lastStart", "scheduleAnchor",
                                        "lastExit", "keepNative", "invalid",   "gate"};
    EXPECT_EQ(keysOf(list.asArray()[0]), rowKeys);
    EXPECT_FALSE(list.asArray()[0].find("runnable")->asBool());
    EXPECT_TRUE(list.asArray()[0].find("scheduleAnchor")->isNull());
    EXPECT_EQ(list.asArray()[1].find("phase")->asString(), "running");
    EXPECT_EQ(list.asArray()[1].find("pid")->asInt(), h.launcher().lastPid());

    const auto status = exchange(client, R"({"id":"2","label":"com.t.b","v":1,"verb":"status"})");
    auto statusKeys = rowKeys;
    for (const char* key : {"program", "stdout", "stderr", "interval", "calendarEntries", "keepAlive",
                            "runsAtLoad", "startedAt", "held", "crashLoopLevel", "deferred", "invalidReasons",
                            "lastSkip", "skipCount", "restartPending", "deferKind", "deferReason"}) {
        statusKeys.insert(key);
    }
    EXPECT_EQ(keysOf(status), statusKeys);
    EXPECT_EQ(status.find("program")->asString(), "/bin/true");
    EXPECT_EQ(status.find("startedAt")->asInt(), static_cast<std::int64_t>(test::kBaseWall));

    const auto tail =
        exchange(client, R"({"id":"3","label":"com.t.b","lines":2,"stream":"stdout","v":1,"verb":"tail"})");
    EXPECT_EQ(json::canonical(tail), R"({"lines":["two","three"],"truncated":true})");
    const auto noErr =
        exchange(client, R"({"id":"4","label":"com.t.b","lines":2,"stream":"stderr","v":1,"verb":"tail"})");
    EXPECT_EQ(json::canonical(noErr), R"({"lines":[],"truncated":false})");

    client.send(R"({"id":"5","label":"com.t.none","v":1,"verb":"status"})"
                "\n");
    EXPECT_EQ(client.readLine(),
              test::failureLine("5", IPCErrorCode::unknownLabel, "no job with that label"));
    const auto enable = exchange(client, R"({"id":"6","label":"com.t.b","v":1,"verb":"enable"})");
    EXPECT_EQ(json::canonical(enable), R"({"changed":false,"enabled":true,"label":"com.t.b"})");
}

}  // namespace
}  // namespace marnow
