// Readable printing of supervisor values in test failures, and a few
// builders shared by the supervisor tests.
#pragma once

#include <ostream>
#include <string>

#include "core/supervisor/Supervisor.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

inline void PrintTo(const SupervisorPhase& phase, std::ostream* os) {
    *os << phase.name();
    if (const auto* q = phase.as<SupervisorPhase::Queued>()) {
        *os << "(since " << formatDouble(q->since.secondsSince1970()) << ", deferred " << q->deferred << ")";
    } else if (const auto* s = phase.as<SupervisorPhase::Starting>()) {
        *os << "(stopPending " << s->stopPending << ")";
    } else if (const auto* r = phase.as<SupervisorPhase::Running>()) {
        *os << "(pid " << r->pid << ", start " << r->startTime.seconds << "." << r->startTime.microseconds
            << ")";
    } else if (const auto* st = phase.as<SupervisorPhase::Stopping>()) {
        *os << "(pid " << st->pid << ", deadline " << formatDouble(st->deadline.secondsSince1970())
            << ", escalated " << st->escalated << ")";
    } else if (const auto* b = phase.as<SupervisorPhase::Backoff>()) {
        *os << "(until " << formatDouble(b->until.secondsSince1970()) << ")";
    } else if (const auto* c = phase.as<SupervisorPhase::CrashLoop>()) {
        *os << "(until " << formatDouble(c->until.secondsSince1970()) << ")";
    }
}

inline void PrintTo(const SupervisorEffect& effect, std::ostream* os) {
    if (const auto* r = effect.as<SupervisorEffect::RequestStart>()) {
        *os << "requestStart(" << rawValue(r->reason) << ")";
    } else if (const auto* s = effect.as<SupervisorEffect::Signal>()) {
        *os << "signal(" << s->pgid << ", " << number(s->signal) << ")";
    } else if (const auto* t = effect.as<SupervisorEffect::ScheduleTimer>()) {
        *os << "scheduleTimer(" << name(t->timer) << ", " << formatDouble(t->after) << ")";
    } else if (const auto* l = effect.as<SupervisorEffect::Log>()) {
        *os << "log(" << rawValue(l->record.level) << " " << l->record.event << " " << l->record.from << "->"
            << l->record.to << " " << rawValue(l->record.disposition) << " \"" << l->record.message << "\")";
    } else if (effect.as<SupervisorEffect::Spawn>() != nullptr) {
        *os << "spawn";
    } else {
        *os << "cancelStartRequest";
    }
}

}  // namespace marnow
