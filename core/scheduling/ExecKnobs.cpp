/*
 * Translates the exec priorities to the platform's numbers and back. The way back tries each class
 * through rawQoS(), so the numbers are written down once: 0x11 gives utility, 0x12 gives nothing.
 */
#include "core/scheduling/ExecKnobs.hpp"

namespace marnow {

std::uint32_t rawQoS(QoSClass qos) noexcept {
    switch (qos) {
        case QoSClass::background:
            return 0x09;
        case QoSClass::utility:
            return 0x11;
        case QoSClass::defaultClass:
            return 0x15;
        case QoSClass::userInitiated:
            return 0x19;
    }
    // Reached when qos holds no named enumerator.
    return 0x15;
}

std::optional<QoSClass> qosClassFromRawQoS(std::uint32_t value) noexcept {
    for (QoSClass qos :
         {QoSClass::background, QoSClass::utility, QoSClass::defaultClass, QoSClass::userInitiated}) {
        if (rawQoS(qos) == value)
            return qos;
    }
    return std::nullopt;
}

std::int32_t iopol(IOPolicy policy) noexcept {
    return policy == IOPolicy::throttle ? 3 : 0;
}

}  // namespace marnow
