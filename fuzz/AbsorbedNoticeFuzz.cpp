// absorbed.json is read at every daemon start from the support folder, where
// any program of the user can write. Any bytes either read as no notices or
// as notices that write back to a file reading as the same notices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/daemon/AbsorbedNotice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto notices = marnow::AbsorbedNoticeFile::decode(bytes);
    if (!notices.empty() &&
        marnow::AbsorbedNoticeFile::decode(marnow::AbsorbedNoticeFile::encode(notices)) != notices) {
        std::abort();
    }
    return 0;
}
