// Any bytes given as a job-notes file either fail with a message or give notes
// that write and read back equal; any bytes as a label give a display name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/notes/JobNotes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)marnow::JobNotes::fallbackName(text);
    try {
        const auto notes = marnow::JobNotes::decode(text);
        if (!(marnow::JobNotes::decode(notes.encode()) == notes)) {
            std::abort();
        }
        for (const auto& [label, note] : notes.entries) {
            (void)marnow::JobNotes::displayName(label, &note);
        }
    } catch (const marnow::JobNotesError& error) {
        if (error.message().empty()) {
            std::abort();
        }
    }
    return 0;
}
