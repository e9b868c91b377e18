// RootHelperClient: how the daemon (and later the app) reach the privileged
// helper, so tests can put a fake in its place. The production client is
// UnixHelperClient (UnixHelperClient.hpp).
//
// send() performs one exchange and blocks for at most about the client's own
// time-out (the production client's connect, write and read are all
// bounded); callers run it on a bounded worker pool and take the result back
// to their executor, as the daemon does. It never throws: a failure to get
// an answer is a HelperTransportError, and a refusal by the helper is a
// response carrying an error.
//
// Implementations must be safe to call from any thread, concurrently.
#pragma once

#include "core/helper/HelperMessages.hpp"

namespace marnow {

class RootHelperClient {
  public:
    virtual ~RootHelperClient() = default;
    virtual HelperExchangeResult send(const HelperRequest& request) = 0;
};

}  // namespace marnow
