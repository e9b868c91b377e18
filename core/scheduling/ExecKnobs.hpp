// ExecKnobs: the priorities a job's process gets at exec — its quality-of-
// service class, nice value and disk I/O policy. The governor computes them
// from the job's limits; the launcher hands rawQoS, nice and iopol to the
// exec shim, which applies them to itself before it becomes the job.
//
// Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/RawValue.hpp"

namespace marnow {

// The platform's thread quality-of-service classes, lowest first.
enum class QoSClass { background, utility, defaultClass, userInitiated };

template <>
struct RawValues<QoSClass> {
    static constexpr std::string_view typeName = "QoSClass";
    static constexpr std::array<std::pair<QoSClass, std::string_view>, 4> cases = {{
        {QoSClass::background, "background"},
        {QoSClass::utility, "utility"},
        {QoSClass::defaultClass, "default"},
        {QoSClass::userInitiated, "userInitiated"},
    }};
};
// The platform's class value handed to the shim's --qos option.
std::uint32_t rawQoS(QoSClass qos) noexcept;
// The class whose rawQoS is `value`; absent for any other number.
std::optional<QoSClass> qosClassFromRawQoS(std::uint32_t value) noexcept;

// The disk I/O policy: standard (the default) or throttled.
enum class IOPolicy { standard, throttle };

template <>
struct RawValues<IOPolicy> {
    static constexpr std::string_view typeName = "IOPolicy";
    static constexpr std::array<std::pair<IOPolicy, std::string_view>, 2> cases = {{
        {IOPolicy::standard, "standard"},
        {IOPolicy::throttle, "throttle"},
    }};
};
// The platform's policy value handed to the shim's --iopol option: 0 or 3.
std::int32_t iopol(IOPolicy policy) noexcept;

struct ExecKnobs {
    QoSClass qosClass = QoSClass::defaultClass;
    std::int64_t nice = 0;
    IOPolicy ioPolicy = IOPolicy::standard;

    friend bool operator==(const ExecKnobs&, const ExecKnobs&) = default;
};

}  // namespace marnow
