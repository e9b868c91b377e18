// ExecKnobs: the priorities a job's process gets at exec — its quality-of-
// service class, nice value and disk I/O policy. The governor computes them
// from the job's limits; the launcher hands rawQoS, nice and iopol to the
// exec shim, which applies them to itself before it becomes the job.
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

// The platform's thread quality-of-service classes, lowest first.
enum class QoSClass { background, utility, defaultClass, userInitiated };

// "background", "utility", "default", "userInitiated".
std::string_view rawValue(QoSClass qos) noexcept;
std::optional<QoSClass> qosClassFromRawValue(std::string_view raw) noexcept;
// The platform's class value handed to the shim's --qos option.
std::uint32_t rawQoS(QoSClass qos) noexcept;
// The class whose rawQoS is `value`; absent for any other number.
std::optional<QoSClass> qosClassFromRawQoS(std::uint32_t value) noexcept;

// The disk I/O policy: standard (the default) or throttled.
enum class IOPolicy { standard, throttle };

// "standard", "throttle".
std::string_view rawValue(IOPolicy policy) noexcept;
std::optional<IOPolicy> ioPolicyFromRawValue(std::string_view raw) noexcept;
// The platform's policy value handed to the shim's --iopol option: 0 or 3.
std::int32_t iopol(IOPolicy policy) noexcept;

struct ExecKnobs {
    QoSClass qosClass = QoSClass::defaultClass;
    std::int64_t nice = 0;
    IOPolicy ioPolicy = IOPolicy::standard;

    friend bool operator==(const ExecKnobs&, const ExecKnobs&) = default;
};

}  // namespace marnow
