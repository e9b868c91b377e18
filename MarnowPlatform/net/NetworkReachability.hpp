// NetworkReachability: does the network reach the internet now, without a
// captive portal in the way? The daemon's wait for the network at start asks
// it every 2 seconds until it succeeds or the wait runs out.
//
// One HTTPS GET of the probe page over a fresh connection (OpenSSL, peer
// certificate and host name verified against the system's trust store), with
// nothing kept between calls: no cookies, no cache, no credentials, no
// redirects followed. True only for status 200 with "Success" somewhere in
// the body, so a portal's own login page is false. The probe URL is a build
// setting (CMake cache variable MARNOW_NETWORK_PROBE_URL).
//
// The whole request, name resolution included, runs on a worker thread; the
// caller waits at most the time-out plus a quarter second. Every failure is
// false; nothing is logged or thrown. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace marnow {

struct NetworkReachability {
    NetworkReachability() = delete;

    // Seconds one check may take.
    static constexpr double attemptTimeout = 3.0;
    // Bodies larger than this are not read to the end; the check is false.
    static constexpr std::size_t maxResponseBytes = 1 << 20;

    // The probe page, fixed at build time.
    static const std::string& probeURL();

    static bool check(double timeout = attemptTimeout);

    // Where a check goes and what it trusts: an https URL, and a file of
    // trusted certificates in PEM (empty: the system's trust store).
    struct Target {
        std::string url;
        std::string trustedCertificates;
    };
    static bool check(const Target& target, double timeout);

    // One GET of an https URL over the same verified connection (the
    // updater's feed and archive): the status and the body, or nothing for
    // any failure, a bad URL or a response of more than `maxBytes`. Blocks
    // the calling thread for at most `timeout` seconds.
    struct Response {
        int status = 0;
        std::string body;
    };
    static std::optional<Response> get(const Target& target, double timeout, std::size_t maxBytes);
};

}  // namespace marnow
