#include "core/scheduling/ExecKnobs.hpp"

namespace marnow {

std::string_view rawValue(QoSClass qos) noexcept {
    switch (qos) {
        case QoSClass::background:
            return "background";
        case QoSClass::utility:
            return "utility";
        case QoSClass::defaultClass:
            return "default";
        case QoSClass::userInitiated:
            return "userInitiated";
    }
    return "default";
}

std::optional<QoSClass> qosClassFromRawValue(std::string_view raw) noexcept {
    for (QoSClass qos :
         {QoSClass::background, QoSClass::utility, QoSClass::defaultClass, QoSClass::userInitiated}) {
        if (rawValue(qos) == raw)
            return qos;
    }
    return std::nullopt;
}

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

std::string_view rawValue(IOPolicy policy) noexcept {
    return policy == IOPolicy::throttle ? "throttle" : "standard";
}

std::optional<IOPolicy> ioPolicyFromRawValue(std::string_view raw) noexcept {
    if (raw == "standard")
        return IOPolicy::standard;
    if (raw == "throttle")
        return IOPolicy::throttle;
    return std::nullopt;
}

std::int32_t iopol(IOPolicy policy) noexcept {
    return policy == IOPolicy::throttle ? 3 : 0;
}

}  // namespace marnow
