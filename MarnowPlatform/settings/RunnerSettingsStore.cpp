/*
 * Moves one settings object between memory and its file: RunnerSettings does the encoding and
 * decoding, a StateFileSystem does the disk work, and exceptions from the latter are rethrown as
 * RunnerSettingsStoreError with the path added.
 */
#include "MarnowPlatform/settings/RunnerSettingsStore.hpp"

#include <utility>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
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
    // Stands outside the try block so that errors about the content are not reported as a failed
    // read.
    return RunnerSettings::decode(*data);
}

void RunnerSettingsStore::save(const RunnerSettings& settings) const {
    const std::string bytes = settings.encoded();

    try {
        // Cuts the path at its last slash, "/u/settings.json" to "/u"; the folder must exist
        // before the file is written.
        fs_->createDirectory(path_.substr(0, path_.find_last_of('/')));
        fs_->replace(bytes, path_);
    } catch (const std::exception& error) {
        throw RunnerSettingsStoreError::io("cannot write " + path_ + ": " + error.what());
    }
}

}  // namespace marnow
