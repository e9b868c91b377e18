// Starting a program that outlives its starter: how the app opens a file in
// the owner's editor.
//
// startDetached(argv, workingDirectory) runs argv[0] (a path, or a name
// looked up on the PATH of this process's environment, as execvp would) with
// the arguments and this process's environment, never through a shell. The
// program runs as the grandchild of a short-lived intermediate process in a
// session of its own, so it is never this process's child: nothing needs to
// reap it, and it keeps running when the app quits. It starts with standard
// input on /dev/null, standard output and error inherited, no other
// descriptor open, an empty signal mask and every signal at its default
// action.
//
// The result is nothing once the program has been executed, or why it could
// not be: "<argv[0]>: <system error text>" for a program that cannot be found
// or run, "cannot change to <folder>: <text>" for a missing working
// directory, "cannot start a process: <text>" when the system refuses a
// process. The starter learns the outcome of exec through a close-on-exec
// pipe, so the answer is certain when it returns.
//
// Blocks only until the program has been executed (or failed to be). Safe
// from any thread; between fork and exec only async-signal-safe calls run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marnow {

std::optional<std::string> startDetached(const std::vector<std::string>& argv,
                                         const std::optional<std::string>& workingDirectory = std::nullopt);

// The executable argv[0] names: a name holding a slash as it stands, else the
// first regular, executable file of that name in the folders of `path` (":"
// separated; an empty entry is the current folder). Nothing when none is.
std::optional<std::string> findExecutable(const std::string& name, const std::string& path);

}  // namespace marnow
