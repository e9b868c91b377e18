/*
 * Loads the script behind a job and settles whether its text may be edited. load resolves the job
 * and passes the answer to loadResolved, which branches on its kind and sends files on to
 * loadFile. Results gather in one ScriptLoaded, and an early return hands back what has been
 * gathered so far. The first read-only reason stands: keepTextUnchanged runs last and adds its own
 * only where none is set.
 */
#include "MarnowUI/model/ScriptEditorLoad.hpp"

#include <exception>

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/ScriptEditorTexts.hpp"

namespace marnow::ui {
namespace {

// The reason a failure of the link inspection or the read gives.
std::string failureReason(const std::string& path, const std::exception& error) {
    // The cast is made on a pointer, so an exception of another type gives null and falls through
    // to the path and its what() text.
    if (const auto* failure = dynamic_cast<const ScriptFile::Failure*>(&error)) {
        return DisplayText::plain(ScriptEditorTexts::failureText(*failure), 400);
    }
    return DisplayText::plain(path + ": " + error.what(), 400);
}

// Leaves the source at its default None and the text empty, so the reason is all the caller gets.
ScriptLoaded noScript(std::string reason) {
    ScriptLoaded loaded;
    loaded.readOnlyReason = std::move(reason);
    return loaded;
}

// The platform rule: text the text view would change is not edited here.
void keepTextUnchanged(ScriptLoaded& loaded) {
    // Must run after source and text are filled in, since it judges the text as it stands. A None
    // source holds no text to protect.
    if (loaded.readOnlyReason || std::holds_alternative<ScriptSource::None>(loaded.source.value())) {
        return;
    }
    if (auto reason = ScriptEditorTexts::editorChangesReason(loaded.text)) {
        loaded.readOnlyReason = DisplayText::plain(*reason, 400);
    }
}

}  // namespace

std::string_view ScriptSource::kindName() const noexcept {
    // The numbers follow the order of the alternatives in Case: File is 0, Inline is 1. Reordering
    // the variant would change the names here without a compile error.
    switch (value_.index()) {
        case 0:
            return "file";
        case 1:
            return "inline";
        default:
            return "none";
    }
}

std::string ScriptSource::locationLine() const {
    if (const File* file = as<File>()) {
        return DisplayText::plain(file->path + " (" + std::string(rawValue(file->interpreter.kind)) + ")",
                                  400);
    }
    if (const Inline* code = as<Inline>()) {
        return DisplayText::plain("inline " + std::string(rawValue(code->interpreter.kind)) +
                                      " text in the job file, " + code->fieldPath,
                                  300);
    }
    return "no script";
}

ScriptLoaded ScriptEditorLoad::load(const JobDefinition& job, const ScriptFile& files,
                                    const ScriptResolver& resolver, const ScriptPolicy& policy) {
    return loadResolved(job, resolver.resolve(job), files, policy);
}

ScriptLoaded ScriptEditorLoad::loadResolved(const JobDefinition& job, const ResolvedScript& resolved,
                                            const ScriptFile& files, const ScriptPolicy& policy) {
    ScriptLoaded loaded;
    if (const auto* file = resolved.as<ResolvedScript::File>()) {
        loaded = loadFile(file->path, file->interpreter, files, policy);
    } else if (const auto* code = resolved.as<ResolvedScript::Inline>()) {
        const std::optional<std::int64_t> index = ScriptEditorTexts::argvIndex(code->fieldPath);
        // The range tests must precede the element access: an argv of three elements accepts 0 to
        // 2. Comparing the text then confirms that the index names the very code the resolver
        // returned.
        const bool located = index && *index >= 0 && *index < static_cast<std::int64_t>(job.argv.size()) &&
                             job.argv[static_cast<std::size_t>(*index)] == code->text;
        if (!located) {
            return noScript(DisplayText::plain(
                "the inline script field " + code->fieldPath + " could not be located in the job's argv",
                200));
        }
        loaded.source = ScriptSource(ScriptSource::Inline{code->interpreter, *index, code->fieldPath});
        loaded.text = code->text;
        if (auto warning = ScriptEditorTexts::invisibleCharacterWarning(loaded.text)) {
            loaded.warnings.push_back(std::move(*warning));
        }
    } else if (const auto* module = resolved.as<ResolvedScript::Module>()) {
        return noScript(
            DisplayText::plain("runs a module (-m " + module->name + "), not a script file", 400));
    } else {
        // Relies on None being the one kind left at this point, as the pointer is dereferenced
        // without a test.
        return noScript(DisplayText::plain(resolved.as<ResolvedScript::None>()->reason, 400));
    }
    // loadFile has already made this call for a file; a reason set there makes this one return at
    // once.
    keepTextUnchanged(loaded);
    return loaded;
}

ScriptLoaded ScriptEditorLoad::loadFile(const std::string& path, const ScriptInterpreter& interpreter,
                                        const ScriptFile& files, const ScriptPolicy& policy) {
    ScriptLoaded loaded;
    loaded.source = ScriptSource(ScriptSource::File{path, interpreter});

    std::optional<std::string> target;
    try {
        // No value means that the path is not a link; the code below chooses on this what to read.
        target = files.symlinkTarget(path);
    } catch (const std::exception& error) {
        loaded.readOnlyReason = failureReason(path, error);
        return loaded;
    }

    for (const ScriptWarning& warning : policy.warnings(path, target)) {
        loaded.warnings.push_back(DisplayText::plain(warning.message(), 400));
    }

    // The test for an empty target comes first, because front() on an empty string is undefined.
    if (target && (target->empty() || target->front() != '/')) {
        loaded.readOnlyReason =
            DisplayText::plain(ScriptEditorTexts::refusalText(SaveRefusal::symlink(target)), 400);
        return loaded;
    }
    try {
        // Text and identity are taken from the same snapshot, so they come from a single read.
        ScriptFile::Snapshot snapshot = files.read(target ? *target : path);
        loaded.text = std::move(snapshot.text);
        if (!target) {
            loaded.fileIdentity = snapshot.identity;
        }
    } catch (const std::exception& error) {
        loaded.readOnlyReason = failureReason(path, error);
        return loaded;
    }

    // Judged after the read, so a script that may not be saved is still shown. Both checks are
    // given the path itself and not just the link's target, and the folder is asked about only
    // when the policy does not refuse.
    const SaveVerdict verdict = policy.saveVerdict(path, target);
    if (const SaveRefusal* refusal = verdict.refusal()) {
        loaded.readOnlyReason = DisplayText::plain(ScriptEditorTexts::refusalText(*refusal), 400);
    } else if (const std::optional<SaveRefusal> folder = files.folderRefusal(path)) {
        loaded.readOnlyReason = DisplayText::plain(ScriptEditorTexts::refusalText(*folder), 400);
    }
    // Does not depend on the verdict: a script that is already read only gets this warning too.
    if (auto warning = ScriptEditorTexts::invisibleCharacterWarning(loaded.text)) {
        loaded.warnings.push_back(std::move(*warning));
    }
    keepTextUnchanged(loaded);
    return loaded;
}

}  // namespace marnow::ui
