// RootHelperClient: how the daemon (and later the app) reach the privileged
// helper, so tests can put a fake in its place.
//
// send() performs one exchange and may block for as long as the client's own
// time-out allows (the production client talks to the helper's Unix socket
// with a 5-second limit); callers run it off their executor. It never throws:
// a failure to get an answer is a HelperTransportError, and a refusal by the
// helper is a response carrying an error.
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
