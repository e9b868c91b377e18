#include "core/store/ReviewSchedule.hpp"

#include "core/scheduling/ScheduleSummary.hpp"

namespace marnow {

std::string reviewScheduleText(const Triggers& triggers) {
    return ScheduleSummary::describe(triggers);
}

}  // namespace marnow
