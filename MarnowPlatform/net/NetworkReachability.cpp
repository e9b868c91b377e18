#include "MarnowPlatform/net/NetworkReachability.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "MarnowPlatform/net/SocketConnect.hpp"
#include "MarnowPlatform/net/TCPProbe.hpp"

#ifndef MARNOW_NETWORK_PROBE_URL
#define MARNOW_NETWORK_PROBE_URL "https://captive.apple.com/hotspot-detect.html"
#endif

namespace marnow {
namespace {

using net::Deadline;

struct ProbeURL {
    std::string host;       // without brackets
    std::string authority;  // for the Host header, as written
    std::uint16_t port = 443;
    std::string target;  // path and query
};

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<ProbeURL> parseURL(const std::string& url) {
    const std::string scheme = "https://";
    if (url.size() <= scheme.size() || lowercase(url.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    const std::string rest = url.substr(scheme.size());
    const std::size_t end = rest.find_first_of("/?#");
    ProbeURL parsed;
    parsed.authority = rest.substr(0, end);
    if (parsed.authority.empty() || parsed.authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string portText;
    if (parsed.authority.front() == '[') {
        const std::size_t close = parsed.authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        parsed.host = parsed.authority.substr(1, close - 1);
        const std::string after = parsed.authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = parsed.authority.rfind(':');
        parsed.host = parsed.authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = parsed.authority.substr(colon + 1);
        }
    }
    if (parsed.host.empty()) {
        return std::nullopt;
    }
    if (!portText.empty()) {
        if (!allDigits(portText) || portText.size() > 5 || std::stoul(portText) == 0 ||
            std::stoul(portText) > 65535) {
            return std::nullopt;
        }
        parsed.port = static_cast<std::uint16_t>(std::stoul(portText));
    }
    std::string target = end == std::string::npos ? "" : rest.substr(end);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.front() != '/') {
        target = "/" + target;
    }
    // Never let the URL add lines to the request.
    if (target.find_first_of(" \r\n") != std::string::npos ||
        parsed.authority.find_first_of(" \r\n") != std::string::npos) {
        return std::nullopt;
    }
    parsed.target = target;
    return parsed;
}

enum class Parse { needMore, done, bad };

using Response = NetworkReachability::Response;

std::optional<std::size_t> hexSize(const std::string& line) {
    const std::string digits = line.substr(0, line.find(';'));
    std::size_t value = 0;
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    for (const char c : digits) {
        const int digit =
            std::isxdigit(static_cast<unsigned char>(c)) != 0
                ? (std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(c) - 'a' + 10)
                : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::size_t>(digit);
    }
    return value;
}

Parse decodeChunked(const std::string& raw, bool eof, std::string& body) {
    std::size_t at = 0;
    std::string decoded;
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            return eof ? Parse::bad : Parse::needMore;
        }
        const std::optional<std::size_t> size = hexSize(raw.substr(at, lineEnd - at));
        if (!size) {
            return Parse::bad;
        }
        if (*size == 0) {
            body = std::move(decoded);
            return Parse::done;
        }
        const std::size_t dataStart = lineEnd + 2;
        if (raw.size() < dataStart + *size + 2) {
            return eof ? Parse::bad : Parse::needMore;
        }
        if (raw.compare(dataStart + *size, 2, "\r\n") != 0) {
            return Parse::bad;
        }
        decoded.append(raw, dataStart, *size);
        at = dataStart + *size + 2;
    }
}

// Parses what has arrived so far; done once the status and, for a 200, the
// whole body are known.
Parse parseResponse(const std::string& raw, bool eof, Response& out) {
    const std::size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return eof ? Parse::bad : Parse::needMore;
    }
    const std::size_t statusEnd = raw.find("\r\n");
    const std::string statusLine = raw.substr(0, statusEnd);
    // "HTTP/1.1 200 OK"
    if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ' ||
        !allDigits(statusLine.substr(9, 3)) || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        return Parse::bad;
    }
    out.status = std::stoi(statusLine.substr(9, 3));
    if (out.status != 200) {
        return Parse::done;
    }
    bool chunked = false;
    std::optional<std::size_t> contentLength;
    std::size_t at = statusEnd + 2;
    while (at < headerEnd) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        const std::string line = raw.substr(at, lineEnd - at);
        at = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return Parse::bad;
        }
        const std::string name = lowercase(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "transfer-encoding") {
            chunked = lowercase(value).find("chunked") != std::string::npos;
        } else if (name == "content-length") {
            if (!allDigits(value) || value.size() > 12) {
                return Parse::bad;
            }
            contentLength = std::stoull(value);
        }
    }
    const std::string rawBody = raw.substr(headerEnd + 4);
    if (chunked) {
        return decodeChunked(rawBody, eof, out.body);
    }
    if (contentLength) {
        if (rawBody.size() >= *contentLength) {
            out.body = rawBody.substr(0, *contentLength);
            return Parse::done;
        }
        return eof ? Parse::bad : Parse::needMore;
    }
    if (eof) {
        out.body = rawBody;
        return Parse::done;
    }
    return Parse::needMore;
}

bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, net::pollMillis(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The TLS library, opened on the first HTTPS check rather than linked: a
// daemon that never checks the network (the check is off, or every job
// waits on nothing) then never maps libssl and libcrypto, which cost more
// than a megabyte of resident memory in every marnowd just by being loaded.
// Only the declarations come from the OpenSSL headers; every call goes
// through these pointers. Opened once and kept for the life of the process.
#define MARNOW_STRINGIFY_VALUE(x) #x
#define MARNOW_STRINGIFY(x) MARNOW_STRINGIFY_VALUE(x)

struct TLSLibrary {
    decltype(&::ERR_clear_error) clearErrors = nullptr;
    decltype(&::TLS_client_method) clientMethod = nullptr;
    decltype(&::SSL_CTX_new) contextNew = nullptr;
    decltype(&::SSL_CTX_free) contextFree = nullptr;
    decltype(&::SSL_CTX_ctrl) contextControl = nullptr;
    decltype(&::SSL_CTX_set_verify) contextSetVerify = nullptr;
    decltype(&::SSL_CTX_set_options) contextSetOptions = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) contextDefaultVerifyPaths = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) contextLoadVerifyLocations = nullptr;
    decltype(&::SSL_new) sslNew = nullptr;
    decltype(&::SSL_free) sslFree = nullptr;
    decltype(&::SSL_set_fd) setFD = nullptr;
    decltype(&::SSL_get0_param) parameters = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) setExpectedAddress = nullptr;
    decltype(&::SSL_ctrl) control = nullptr;
    decltype(&::SSL_set1_host) setExpectedHost = nullptr;
    decltype(&::SSL_connect) connect = nullptr;
    decltype(&::SSL_get_verify_result) verifyResult = nullptr;
    decltype(&::SSL_write) write = nullptr;
    decltype(&::SSL_read) read = nullptr;
    decltype(&::SSL_get_error) error = nullptr;

    // The library, or null when it cannot be opened or lacks a function:
    // then every HTTPS check fails, as it would without a network.
    static const TLSLibrary* get() {
        static std::once_flag once;
        static TLSLibrary library;
        static bool loaded = false;
        std::call_once(once, [] { loaded = library.load(); });
        return loaded ? &library : nullptr;
    }

  private:
    bool load() {
        void* handle = ::dlopen("libssl.so." MARNOW_STRINGIFY(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return false;
        }
        bool complete = true;
        const auto bind = [&](auto& function, const char* name) {
            void* symbol = ::dlsym(handle, name);
            complete = complete && symbol != nullptr;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
        bind(clearErrors, "ERR_clear_error");
        bind(clientMethod, "TLS_client_method");
        bind(contextNew, "SSL_CTX_new");
        bind(contextFree, "SSL_CTX_free");
        bind(contextControl, "SSL_CTX_ctrl");
        bind(contextSetVerify, "SSL_CTX_set_verify");
        bind(contextSetOptions, "SSL_CTX_set_options");
        bind(contextDefaultVerifyPaths, "SSL_CTX_set_default_verify_paths");
        bind(contextLoadVerifyLocations, "SSL_CTX_load_verify_locations");
        bind(sslNew, "SSL_new");
        bind(sslFree, "SSL_free");
        bind(setFD, "SSL_set_fd");
        bind(parameters, "SSL_get0_param");
        bind(setExpectedAddress, "X509_VERIFY_PARAM_set1_ip_asc");
        bind(control, "SSL_ctrl");
        bind(setExpectedHost, "SSL_set1_host");
        bind(connect, "SSL_connect");
        bind(verifyResult, "SSL_get_verify_result");
        bind(write, "SSL_write");
        bind(read, "SSL_read");
        bind(error, "SSL_get_error");
        return complete;
    }
};

// Waits as OpenSSL asks after a call that could not finish; false when the
// call failed for good or time ran out.
bool retry(const TLSLibrary& tls, SSL* ssl, int result, int fd, Deadline deadline) {
    switch (tls.error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return waitFor(fd, POLLIN, deadline);
        case SSL_ERROR_WANT_WRITE:
            return waitFor(fd, POLLOUT, deadline);
        default:
            return false;
    }
}

bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::optional<Response> httpsGet(const ProbeURL& url, const std::string& trusted, Deadline deadline,
                                 std::size_t maxBytes) {
    const TLSLibrary* library = TLSLibrary::get();
    if (library == nullptr) {
        return std::nullopt;
    }
    const TLSLibrary& tls = *library;
    tls.clearErrors();
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(tls.contextNew(tls.clientMethod()),
                                                                    tls.contextFree);
    if (!context) {
        return std::nullopt;
    }
    tls.contextControl(context.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    tls.contextSetVerify(context.get(), SSL_VERIFY_PEER, nullptr);
    tls.contextSetOptions(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    tls.contextControl(context.get(), SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    const int loaded = trusted.empty()
                           ? tls.contextDefaultVerifyPaths(context.get())
                           : tls.contextLoadVerifyLocations(context.get(), trusted.c_str(), nullptr);
    if (loaded != 1) {
        return std::nullopt;
    }

    const SocketCloser socket{
        net::connectTCP(url.host, url.port, deadline - std::chrono::steady_clock::now(), deadline)};
    if (socket.fd < 0) {
        return std::nullopt;
    }
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls.sslNew(context.get()), tls.sslFree);
    if (!ssl || tls.setFD(ssl.get(), socket.fd) != 1) {
        return std::nullopt;
    }
    if (isAddressLiteral(url.host)) {
        if (tls.setExpectedAddress(tls.parameters(ssl.get()), url.host.c_str()) != 1) {
            return std::nullopt;
        }
    } else if (tls.control(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                           const_cast<char*>(url.host.c_str())) != 1 ||
               tls.setExpectedHost(ssl.get(), url.host.c_str()) != 1) {
        return std::nullopt;
    }

    for (int result; (result = tls.connect(ssl.get())) != 1;) {
        if (!retry(tls, ssl.get(), result, socket.fd, deadline)) {
            return std::nullopt;
        }
    }
    if (tls.verifyResult(ssl.get()) != X509_V_OK) {
        return std::nullopt;
    }

    const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.authority +
                                "\r\nUser-Agent: marnowd\r\nAccept: */*\r\nCache-Control: no-cache\r\n"
                                "Connection: close\r\n\r\n";
    for (int result;
         (result = tls.write(ssl.get(), request.data(), static_cast<int>(request.size()))) <= 0;) {
        if (!retry(tls, ssl.get(), result, socket.fd, deadline)) {
            return std::nullopt;
        }
    }

    std::string raw;
    Response response;
    char buffer[16 * 1024];
    for (;;) {
        const int result = tls.read(ssl.get(), buffer, sizeof buffer);
        bool eof = false;
        if (result > 0) {
            raw.append(buffer, static_cast<std::size_t>(result));
            if (raw.size() > maxBytes) {
                return std::nullopt;
            }
        } else if (tls.error(ssl.get(), result) == SSL_ERROR_ZERO_RETURN) {
            eof = true;
        } else if (!retry(tls, ssl.get(), result, socket.fd, deadline)) {
            return std::nullopt;
        } else {
            continue;
        }
        switch (parseResponse(raw, eof, response)) {
            case Parse::done:
                return response;
            case Parse::bad:
                return std::nullopt;
            case Parse::needMore:
                if (eof) {
                    return std::nullopt;
                }
                break;
        }
    }
}

}  // namespace

const std::string& NetworkReachability::probeURL() {
    static const std::string url = MARNOW_NETWORK_PROBE_URL;
    return url;
}

bool NetworkReachability::check(double timeout) {
    return check(Target{probeURL(), {}}, timeout);
}

bool NetworkReachability::check(const Target& target, double timeout) {
    return TCPProbe::boundedReachable(timeout, [target](double limit) {
        // A peer that closes early must not end the process through SIGPIPE;
        // this worker thread is ours, so its mask is ours to set.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        const Deadline deadline = std::chrono::steady_clock::now() + net::seconds(limit);
        const std::optional<ProbeURL> url = parseURL(target.url);
        if (!url) {
            return false;
        }
        const std::optional<Response> response =
            httpsGet(*url, target.trustedCertificates, deadline, maxResponseBytes);
        return response && response->status == 200 && response->body.find("Success") != std::string::npos;
    });
}

std::optional<NetworkReachability::Response> NetworkReachability::get(const Target& target, double timeout,
                                                                      std::size_t maxBytes) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    const Deadline deadline = std::chrono::steady_clock::now() + net::seconds(timeout);
    std::optional<Response> response;
    if (const std::optional<ProbeURL> url = parseURL(target.url)) {
        response = httpsGet(*url, target.trustedCertificates, deadline, maxBytes);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return response;
}

}  // namespace marnow
