/*
 * Renders a coded error as the two-member object that responses embed.
 */
#include "core/ipc/IPCErrorCode.hpp"

namespace marnow {

JSONValue IPCError::json() const {
    return JSONValue::object({{"code", JSONValue(rawValue(code_))}, {"message", JSONValue(message_)}});
}

}  // namespace marnow
