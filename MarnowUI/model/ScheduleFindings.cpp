/*
 * Turns the findings of a schedule check into sentences by matching each finding's code, reading a
 * row number from its path and looking up the value in the model. scheduleFindingTexts walks a
 * list and numbers findings that share code and path; the helpers rebuild the list of subjects
 * from the model and use that number to pick one. The model must therefore be the one the findings
 * were made from, with its rows and conditions unchanged, or a text would quote another value. An
 * empty optional from a helper passes straight through as "no wording".
 */
#include "MarnowUI/model/ScheduleFindings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {
namespace {

using Issue = ScheduleEditorModel::Issue;

constexpr std::size_t kSubjectLength = 80;

// The subject as a text quotes it: one line, at most 80 characters.
std::string cutSubject(std::string_view subject) {
    return DisplayText::plain(subject, kSubjectLength);
}

// The quotation marks go on after the cut, so a long subject still gets its closing mark.
std::string quoted(std::string_view subject) {
    return "\u2018" + cutSubject(subject) + "\u2019";
}

// The row index that follows the first `marker` in `path`.
std::optional<std::size_t> rowNumber(std::string_view path, std::string_view marker) {
    const std::size_t at = path.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // For "calendar[2].hour" and the marker "calendar[" this leaves "2].hour": one digit, value 2.
    const std::string_view rest = path.substr(at + marker.size());
    std::size_t digits = 0;
    // Counting the digits first means a sign or a space right after the marker gives no number.
    // What follows the digits, the closing bracket included, is not checked.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
    // A run of digits too long for size_t is reported as out of range and gives no row, not a
    // wrapped number.
    if (error != std::errc() || end != rest.data() + digits) {
        return std::nullopt;
    }
    return value;
}

// Adds the bounds check that rowNumber leaves out, so callers can index model.calendar with the
// result directly.
std::optional<std::size_t> calendarRow(std::string_view path, const ScheduleEditorModel& model) {
    const auto n = rowNumber(path, "calendar[");
    if (!n || *n >= model.calendar.size()) {
        return std::nullopt;
    }
    return n;
}

// Each occurrence of two spaces becomes one, scanning once from the left.
std::string singleSpaced(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
            out += ' ';
            // Skips the second space of the pair, which is why the result is not compared again:
            // three spaces become two, and four also become two.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Keeps list order and repeats, because repeatedSubjects depends on both.
std::vector<std::string> subjectsOf(const std::vector<ScheduleEditorModel::Condition>& conditions) {
    std::vector<std::string> subjects;
    subjects.reserve(conditions.size());
    for (const auto& condition : conditions) {
        subjects.push_back(condition.subject);
    }
    return subjects;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a suffix longer than the text the subtraction would wrap
    // and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> watchPathText(const Issue& finding, const ScheduleEditorModel& model) {
    const auto n = rowNumber(finding.path, "watchPaths[");
    if (!n) {
        return "A watch path must be a full path starting with /.";
    }
    // The bounds test guards the indexing. A row past the end of the list still gets a text and
    // reads "is not a full path".
    const bool empty = *n < model.watchPaths.size() && model.watchPaths[*n].empty();
    return "Watch path " + std::to_string(*n + 1) + " " + (empty ? "is empty" : "is not a full path") +
           "; it must start with /.";
}

std::optional<std::string> relativePathText(std::size_t occurrence, const ScheduleEditorModel& model) {
    // One finding per distinct relative subject, in ascending order.
    std::set<std::string> relative;
    for (const auto& condition : model.pathConditions) {
        // An empty subject does not start with a slash either, so it counts as relative and sorts
        // first. Subjects "b", "/c", "a", "b" leave the set a, b, and occurrence 1 then quotes b.
        if (!condition.subject.starts_with('/')) {
            relative.insert(condition.subject);
        }
    }
    std::string text = "A keep-alive path condition must be a full path starting with /";
    // An occurrence past the end of the set drops the quoted part and keeps the general sentence.
    if (occurrence < relative.size()) {
        text += " (" + quoted(*std::next(relative.begin(), static_cast<std::ptrdiff_t>(occurrence))) + ")";
    }
    return text + ".";
}

std::optional<std::string> duplicateText(const Issue& finding, std::size_t occurrence,
                                         const ScheduleEditorModel& model) {
    // Only a path ending in "pathState" selects the path conditions; any other path is taken to
    // mean the job conditions.
    const bool paths = endsWith(finding.path, "pathState");
    const std::string kind = paths ? "path" : "job";
    // A subject listed three times fills two entries here, so occurrences 0 and 1 both quote it.
    const std::vector<std::string> repeats =
        repeatedSubjects(subjectsOf(paths ? model.pathConditions : model.jobConditions));
    std::string text = "The keep-alive " + kind + " condition";
    if (occurrence < repeats.size()) {
        text += " for " + quoted(repeats[occurrence]);
    }
    return text + " is listed twice; keep one.";
}

std::optional<std::string> unreachableDateText(const Issue& finding, const ScheduleEditorModel& model) {
    const auto n = calendarRow(finding.path, model);
    if (!n) {
        return std::nullopt;
    }
    const ScheduleEditorModel::CalendarRow& row = model.calendar[*n];
    // Both fields are optional and are dereferenced below; without either there is no date to
    // name.
    if (!row.day || !row.month) {
        return std::nullopt;
    }
    return "Calendar row " + std::to_string(*n + 1) + " asks for day " + std::to_string(*row.day) + " of " +
           monthName(*row.month) + ", which never exists, so it will not run.";
}

}  // namespace

std::vector<std::optional<std::string>> scheduleFindingTexts(const std::vector<Issue>& findings,
                                                             const ScheduleEditorModel& model) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(findings.size());
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const Issue& finding : findings) {
        // The first lookup creates the count at 0. It is raised only after the text is built, so
        // it leaves out the current finding: three findings alike in code and path get 0, 1 and 2.
        std::size_t& occurrence = seen[{finding.code, finding.path}];
        texts.push_back(scheduleFindingText(finding, occurrence, model));
        ++occurrence;
    }
    return texts;
}

std::optional<std::string> scheduleFindingText(const Issue& finding, std::size_t occurrence,
                                               const ScheduleEditorModel& model) {
    const std::string& code = finding.code;
    if (code == "intervalWithAtStart") {
        return "Runs both when the scheduler starts and " + intervalPhrase(model.intervalSeconds) +
               "; the start-up run is usually redundant.";
    }
    if (code == "noTrigger") {
        return std::string(
            "Nothing starts this job. Turn on When the scheduler starts or By hand, or add an interval, a "
            "calendar time, a keep-alive mode or a watch path.");
    }
    if (code == "intervalNotPositive") {
        return std::string("Run every needs a length greater than 0.");
    }
    if (code == "watchPathInvalid") {
        return watchPathText(finding, model);
    }
    if (code == "keepAlivePathNotAbsolute") {
        return relativePathText(occurrence, model);
    }
    if (code == "calendarOutOfRange") {
        return calendarRangeText(finding.path, model);
    }
    if (code == "calendarEntryEmpty") {
        // Uses rowNumber and not calendarRow: this sentence reads nothing from the model, so a row
        // past its end still gets a text.
        const auto n = rowNumber(finding.path, "calendar[");
        if (!n) {
            return std::nullopt;
        }
        return "Calendar row " + std::to_string(*n + 1) +
               " has no time, day or month set, so it runs every minute.";
    }
    if (code == "calendarDateUnreachable") {
        return unreachableDateText(finding, model);
    }
    if (code == "duplicateCondition") {
        return duplicateText(finding, occurrence, model);
    }
    if (code == "conditionSubjectEmpty") {
        return std::string("A keep-alive job condition has no job label.");
    }
    return std::nullopt;
}

std::optional<std::string> calendarRangeText(std::string_view path, const ScheduleEditorModel& model) {
    // The bounds check matters here, because the row is indexed without a further test once the
    // field is known.
    const auto n = calendarRow(path, model);
    if (!n) {
        return std::nullopt;
    }
    // The field name: the last non-empty piece between full stops.
    std::string_view field;
    std::size_t start = 0;
    // "calendar[0].hour" gives the pieces "calendar[0]" and "hour", and the later one wins. Empty
    // pieces are passed over, so a trailing full stop keeps the piece before it.
    while (start <= path.size()) {
        // After the last full stop find returns npos, which min turns into the path's length;
        // start then becomes one more than that length and ends the loop.
        const std::size_t stop = std::min(path.find('.', start), path.size());
        if (stop > start) {
            field = path.substr(start, stop - start);
        }
        start = stop + 1;
    }
    struct Field {
        std::string_view name;
        // A pointer to member lets one loop read whichever of the five optional fields the path
        // names.
        std::optional<std::int64_t> ScheduleEditorModel::CalendarRow::*value;
        const char* word;
        const char* range;
    };
    static constexpr std::array<Field, 5> fields = {{
        {"minute", &ScheduleEditorModel::CalendarRow::minute, "minute", "0 to 59"},
        {"hour", &ScheduleEditorModel::CalendarRow::hour, "hour", "0 to 23"},
        {"day", &ScheduleEditorModel::CalendarRow::day, "day of the month", "1 to 31"},
        {"weekday", &ScheduleEditorModel::CalendarRow::weekday, "day of the week",
         "0 to 7, where 0 and 7 are Sunday"},
        {"month", &ScheduleEditorModel::CalendarRow::month, "month", "1 to 12"},
    }};
    for (const Field& f : fields) {
        if (f.name != field) {
            continue;
        }
        const std::optional<std::int64_t>& value = model.calendar[*n].*f.value;
        // Without a value the sentence would hold two spaces in a row, as in "the hour  is
        // outside"; singleSpaced reduces them to one.
        return singleSpaced("Calendar row " + std::to_string(*n + 1) + ": the " + f.word + " " +
                            (value ? std::to_string(*value) : std::string()) +
                            " is outside the allowed range (" + f.range + ").");
    }
    return std::nullopt;
}

std::string intervalPhrase(std::optional<std::int64_t> seconds) {
    // Stops zero and negative lengths here, so intervalParts is given only positive seconds.
    if (!seconds || *seconds < 1) {
        return "on an interval";
    }
    const auto [count, unit] = ScheduleEditorModel::intervalParts(*seconds);
    const char* word = "second";
    switch (unit) {
        case ScheduleEditorModel::IntervalUnit::seconds:
            word = "second";
            break;
        case ScheduleEditorModel::IntervalUnit::minutes:
            word = "minute";
            break;
        case ScheduleEditorModel::IntervalUnit::hours:
            word = "hour";
            break;
        case ScheduleEditorModel::IntervalUnit::days:
            word = "day";
            break;
    }
    // A count of 1 leaves the number out. The four unit words all form their plural with an s, so
    // one suffix serves them.
    if (count == 1) {
        return std::string("every ") + word;
    }
    return "every " + std::to_string(count) + " " + word + "s";
}

std::string monthName(std::int64_t month) {
    static constexpr std::array<const char*, 12> names = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
    // Guards the index, since month 1 is element 0 and month 12 element 11. Other numbers still
    // give a phrase, so a caller can build its sentence around a wrong month.
    if (month >= 1 && month <= 12) {
        return names[static_cast<std::size_t>(month - 1)];
    }
    return "month " + std::to_string(month);
}

std::vector<std::string> repeatedSubjects(const std::vector<std::string>& subjects) {
    std::set<std::string> seen;
    std::vector<std::string> repeats;
    for (const std::string& subject : subjects) {
        // insert reports false when the string is already in the set, so each occurrence after the
        // first is recorded. Strings are compared exactly, letter case included.
        if (!seen.insert(subject).second) {
            repeats.push_back(subject);
        }
    }
    return repeats;
}

}  // namespace marnow::ui
