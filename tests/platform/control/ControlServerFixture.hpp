// Shared fixture of the control server tests: a private support folder, a
// manual clock, captured logs, and servers that are stopped (and whose
// connection threads have ended) before the next test begins.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/control/ControlTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

// Builds servers on request and hands the test plain references, while the servers vector owns
// them until TearDown stops and destroys them. They share one clock, and controlLines and
// countLines filter what the sink captured. config() reads socketPath when it is called, so a test
// that wants another path assigns it first.
class ControlServerFixture : public ::testing::Test {
  protected:
    ControlServerConfig config() const { return ControlServerConfig(socketPath, ::getuid()); }

    // The server is built but not started. Its reference stays valid as more are added, since a
    // growing vector moves only the unique_ptrs, not the servers.
    ControlServer& makeServer(const ControlServerConfig& cfg,
                              std::shared_ptr<ControlHandler> handler = echoHandler(),
                              ControlServer::PeerCheck peerCheck = ControlServer::systemPeerCheck,
                              ControlServer::AppPeerCheck appPeerCheck = {}) {
        servers.push_back(std::make_unique<ControlServer>(cfg, std::move(handler), std::move(peerCheck),
                                                          std::move(appPeerCheck), clock));
        return *servers.back();
    }

    ControlServer& startServer(const ControlServerConfig& cfg,
                               std::shared_ptr<ControlHandler> handler = echoHandler(),
                               ControlServer::PeerCheck peerCheck = ControlServer::systemPeerCheck,
                               ControlServer::AppPeerCheck appPeerCheck = {}) {
        ControlServer& server =
            makeServer(cfg, std::move(handler), std::move(peerCheck), std::move(appPeerCheck));
        server.start();
        return server;
    }

    // Log lines of the control category.
    std::vector<std::string> controlLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : sink->entries()) {
            if (entry.category == "control") {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }
    // Only a whole message counts, so a longer line that merely contains the text is not a match.
    int countLines(const std::string& line) const {
        int count = 0;
        for (const auto& message : controlLines()) {
            count += message == line ? 1 : 0;
        }
        return count;
    }

    void TearDown() override {
        for (auto& server : servers) {
            // A test may have stopped the server already or never started it, so stop() has to
            // accept both.
            server->stop();
            EXPECT_TRUE(eventually([&] { return server->openConnections() == 0; }));
        }
        servers.clear();
    }

    // Order matters: socketPath is built from dir and scopedSink from sink, and destruction in
    // reverse drops the servers first and the folder last.
    TempDir dir{"marnow-ctl"};
    std::string socketPath = dir.file("run/control.sock");
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scopedSink{sink};
    std::shared_ptr<ManualControlClock> clock = std::make_shared<ManualControlClock>();
    std::vector<std::unique_ptr<ControlServer>> servers;
};

}  // namespace marnow::test
