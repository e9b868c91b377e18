// What the owner sees before approving a job file: the review block of the
// exact bytes (what the job would run, with every risky part marked), the
// one-line approval statement that goes with the owner's password, and the
// rules they share (dangerous environment names, interpreters, dot
// components, visible forms). The control tool prints these texts and the
// app's approval sheet shows them: one text for both.
//
// reviewText(file): a key-value block titled with the label:
//   sha256, dialog hashes, program, runs as, schedule, "enabled  no — it
//   stays off after approval" for a job written off, argv[i] (shell-quoted,
//   cut at 1000 characters), dir, stdout, stderr, env <name> (a literal shell-
//   quoted and cut, "DANGEROUS" after a dangerous name; a Keychain reference;
//   a secret-looking literal is never shown), "warning <key>" rows for text
//   that is not ASCII, and "invalid" with the problems of an invalid file.
//   Keys and values are escaped to one line (SafeText); `cut` names each
//   value that was cut ("argv[1] (500 chars)").
// statement(file): "Marnow: approve job sha256 <12> · prog-hash <12> ·
//   argv-hash <12> · args <n> [· runs-as <x>] [· inline-script] [· env-flags
//   A,B] · label "<label>" (or label-hash) · program "<visible>" [· argv-rest
//   "<visible>" ...] · END"; refused (with the reason) when the program path
//   has a "." or ".." component, which such a line cannot show honestly.
//
// Pure; the two tables are built once on first use; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/JobReview.hpp"

namespace marnow {

struct ApprovalReview {
    ApprovalReview() = delete;

    struct Text {
        std::string text;              // the block, ending with a line feed
        std::vector<std::string> cut;  // "argv[1] (500 chars)" ...
    };
    // The one-line approval statement, or why it cannot be built.
    struct Statement {
        std::string text;
        bool refused = false;
    };

    // The display name and ": ", the start of every owner-presence reason.
    static const std::string& promptPrefix();
    static Text reviewText(const OnDisk& file);
    static Statement statement(const OnDisk& file);

    static bool isDangerousEnvName(std::string_view name);
    static bool isInterpreter(std::string_view argument);
    static bool hasInlineScript(const std::vector<std::string>& argv);
    static bool hasDotComponent(std::string_view path);
    // 1 to 64 ASCII letters, digits, ".", "_" and "-".
    static bool isPlainLabel(std::string_view label);
    // Every character outside printable ASCII as "\u{hex}", a blank as
    // U+2423, backslash and quote escaped.
    static std::string visible(std::string_view text);
    // "contains non-ASCII: U+00E9 LATIN SMALL LETTER E WITH ACUTE at position
    // 3; ... (+n more)"; nothing for ASCII text.
    static std::optional<std::string> nonASCIINote(std::string_view text);
    // The value, or its first 1000 characters and "…(n more chars)", noting
    // "key (n chars)" in `cut`.
    static std::string cutForDisplay(std::string_view value, std::string_view key,
                                     std::vector<std::string>& cut);
    // The first 12 hexadecimal characters of the SHA-256 of `text`.
    static std::string shortHash(std::string_view text);
    // The SHA-256 of the elements, each as its length, ":" and itself.
    static std::string argvHash(const std::vector<std::string>& argv);
    // The value as it would be typed in a POSIX shell.
    static std::string shellQuoted(std::string_view value);
};

}  // namespace marnow
