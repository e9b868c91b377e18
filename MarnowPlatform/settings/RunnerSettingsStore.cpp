#include "MarnowPlatform/settings/RunnerSettingsStore.hpp"

#include <utility>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/SupportLayout.hpp"

namespace marnow {

RunnerSettingsStore::RunnerSettingsStore(std::string_view supportDir)
    : RunnerSettingsStore(supportDir, std::make_shared<LocalStateFileSystem>()) {}

RunnerSettingsStore::RunnerSettingsStore(std::string_view supportDir,
                                         std::shared_ptr<StateFileSystem> fileSystem)
    : path_(SupportLayout(std::string(supportDir)).settingsFile()), fs_(std::move(fileSystem)) {}

RunnerSettings RunnerSettingsStore::load() const {
    std::optional<std::string> data;
    try {
        data = fs_->read(path_);
    } catch (const std::exception& error) {
        throw RunnerSettingsStoreError::io("cannot read " + path_ + ": " + error.what());
    }
    if (!data) {
        return RunnerSettings::defaults();
    }
    return RunnerSettings::decode(*data);
}

void RunnerSettingsStore::save(const RunnerSettings& settings) const {
    const std::string bytes = settings.encoded();

    const std::size_t slash = path_.find_last_of('/');
    const std::string folder = path_.substr(0, slash);
    const std::string name = path_.substr(slash + 1);
    std::string temporary;
    try {
        temporary = folder + "/." + name + "." + UUID::random().string() + ".tmp";
        fs_->createDirectory(folder);
        fs_->write(bytes, temporary);
        fs_->rename(temporary, path_);
    } catch (const std::exception& error) {
        if (!temporary.empty()) {
            try {
                fs_->remove(temporary);
            } catch (const std::exception&) {
                // The write already failed; a temporary file that cannot be
                // removed either changes nothing for the caller.
            }
        }
        throw RunnerSettingsStoreError::io("cannot write " + path_ + ": " + error.what());
    }
}

}  // namespace marnow
