// marnow-keychain: the command that stores a job's secrets in the user's
// login keychain (the file keychain of this platform), so that a job file can
// name them by account ({"keychain": "<account>"}) instead of holding them.
//
//   marnow-keychain add -a ACCOUNT [-s SERVICE] [-l LABEL] [-T PATH]...
//   marnow-keychain find -a ACCOUNT [-s SERVICE]
//   marnow-keychain delete -a ACCOUNT [-s SERVICE]
//   marnow-keychain lock | unlock | default-keychain
// Every verb also takes --keychain PATH (default: the login keychain).
//
// add reads the secret from standard input (without echo on a terminal),
// never from the command line, where other users could see it in the
// process list; one final newline is dropped. The item's access list names
// the installed marnowd unless -T paths are given. find shows an item's
// attributes and access list, never its data.
//
// Exit status: 0 done, 44 no such item, 2 wrong usage, 1 anything else.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/linux/FileKeychain.hpp"
#include "core/Product.hpp"

namespace {

using namespace marnow;

constexpr int kUsage = 2;
constexpr int kNotFound = 44;

const char* const kUsageText =
    "usage: marnow-keychain add -a ACCOUNT [-s SERVICE] [-l LABEL] [-T PATH]... [--keychain PATH]\n"
    "       marnow-keychain find -a ACCOUNT [-s SERVICE] [--keychain PATH]\n"
    "       marnow-keychain delete -a ACCOUNT [-s SERVICE] [--keychain PATH]\n"
    "       marnow-keychain lock | unlock | default-keychain [--keychain PATH]\n"
    "add reads the secret from standard input. SERVICE defaults to com.tandry.quillon, the service\n"
    "that job environments are resolved under; the access list names the installed marnowd unless\n"
    "-T gives the programs that may read the item.\n";

struct Options {
    std::string verb;
    std::string account;
    std::string service = std::string(Product::bundleId);
    std::optional<std::string> label;
    std::vector<std::string> trusted;
    std::optional<std::string> keychain;
};

int usage(const std::string& problem) {
    std::cerr << "marnow-keychain: " << problem << "\n" << kUsageText;
    return kUsage;
}

int fail(const std::string& what, OSStatus status, const std::string& problem) {
    std::cerr << "marnow-keychain: " << what << ": " << keychainStatusText(status);
    if (!problem.empty()) {
        std::cerr << ": " << problem;
    }
    std::cerr << "\n";
    return status == KeychainStatus::itemNotFound ? kNotFound : 1;
}

std::optional<std::string> readSecret() {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool quiet = false;
    if (terminal) {
        // Echo goes off before the prompt is shown, and neither change of the
        // settings discards input (TCSANOW): a secret typed as soon as the
        // prompt appears, or before, is neither shown nor lost.
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios hidden = saved;
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet = ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0;
        }
        std::cerr << "secret for the new item: " << std::flush;
    }
    std::string secret;
    if (terminal) {
        std::getline(std::cin, secret);
        if (quiet) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        }
        std::cerr << "\n";
    } else {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            secret.append(buffer, static_cast<std::size_t>(n));
            if (secret.size() > 1024 * 1024) {
                return std::nullopt;
            }
        }
        if (!secret.empty() && secret.back() == '\n') {
            secret.pop_back();
        }
    }
    return secret;
}

int run(const Options& options) {
    std::string path;
    if (options.keychain) {
        path = *options.keychain;
    } else {
        const auto home = LoginKeychain::passwdHome();
        if (!home) {
            std::cerr << "marnow-keychain: nothing was done: your home folder is unknown\n";
            return 1;
        }
        path = LoginKeychain::loginPath(*home);
    }
    if (options.verb == "default-keychain") {
        std::cout << path << "\n";
        return 0;
    }
    const FileKeychain keychain(path, ::getuid());
    std::string problem;

    if (options.verb == "lock" || options.verb == "unlock") {
        const OSStatus status = keychain.setLocked(options.verb == "lock", &problem);
        return status == 0 ? 0 : fail("the keychain was not " + options.verb + "ed", status, problem);
    }
    if (options.account.empty()) {
        return usage("-a ACCOUNT is required");
    }
    if (options.verb == "add") {
        LegacyKeychain calls;
        std::vector<std::string> identities;
        const std::vector<std::string> paths =
            options.trusted.empty() ? std::vector<std::string>{KeychainLedgerKey::installedExecutables()[1]}
                                    : options.trusted;
        for (const auto& trustedPath : paths) {
            std::optional<TrustedApplication> app;
            if (calls.trustedApplication(trustedPath, app) != 0 || !app) {
                std::cerr
                    << "marnow-keychain: the item was not added: " << trustedPath
                    << " is not an executable file (install Marnow first, or name the programs with -T)\n";
                return 1;
            }
            identities.push_back(app->identity);
        }
        const OSStatus created = keychain.create(&problem);
        if (created != 0) {
            return fail("the item was not added", created, problem);
        }
        auto secret = readSecret();
        if (!secret) {
            std::cerr
                << "marnow-keychain: the item was not added: the secret could not be read from standard "
                   "input (at most 1 MiB)\n";
            return 1;
        }
        const std::string label = options.label.value_or(options.account);
        const GenericPasswordItem item{options.service, options.account, label, std::move(*secret),
                                       KeychainAccess::trusting(label, identities)};
        const OSStatus status = keychain.add(item, &problem);
        if (status == KeychainStatus::duplicateItem) {
            std::cerr << "marnow-keychain: the item was not added: an item for account " << options.account
                      << " and service " << options.service << " exists; delete it first\n";
            return 1;
        }
        return status == 0 ? 0 : fail("the item was not added", status, problem);
    }
    if (options.verb == "find") {
        GenericPasswordItem item;
        const OSStatus status = keychain.copyItem(options.service, options.account, item, &problem);
        if (status != 0) {
            return fail("no item was found", status, problem);
        }
        std::cout << "keychain: " << path << "\nservice: " << item.service << "\naccount: " << item.account
                  << "\nlabel: " << item.label << "\naccess: " << item.access.description << "\n";
        for (const auto& entry : item.access.entries) {
            std::cout << "  entry:";
            for (const auto& name : entry.authorizations) {
                std::cout << " " << name;
            }
            std::cout << "\n    applications:";
            if (!entry.applications) {
                std::cout << " any\n";
                continue;
            }
            for (const auto& app : *entry.applications) {
                std::cout << " " << app;
            }
            std::cout << "\n";
        }
        return 0;
    }
    if (options.verb == "delete") {
        const OSStatus status = keychain.remove(options.service, options.account, &problem);
        return status == 0 ? 0 : fail("the item was not deleted", status, problem);
    }
    return usage("unknown verb " + options.verb);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << kUsageText;
        return args.empty() ? kUsage : 0;
    }
    Options options;
    options.verb = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "-h" || option == "--help") {
            std::cout << kUsageText;
            return 0;
        }
        if (i + 1 >= args.size()) {
            return usage("unknown option or missing value: " + option);
        }
        const std::string& value = args[++i];
        if (option == "-a") {
            options.account = value;
        } else if (option == "-s") {
            options.service = value;
        } else if (option == "-l") {
            options.label = value;
        } else if (option == "-T") {
            options.trusted.push_back(value);
        } else if (option == "--keychain") {
            options.keychain = value;
        } else {
            return usage("unknown option " + option);
        }
    }
    if (options.verb == "add" || options.verb == "find" || options.verb == "delete" ||
        options.verb == "lock" || options.verb == "unlock" || options.verb == "default-keychain") {
        return run(options);
    }
    return usage("unknown verb " + options.verb);
}
