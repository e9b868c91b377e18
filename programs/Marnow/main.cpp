// Marnow: the desktop app.
//
//   Marnow --agent-status | --register-agent | --unregister-agent
//       acts on the background scheduler's registration without any window
//       (AgentCommands.hpp): one line on standard output, then the exit
//       status (0; 2 while the agent waits for approval; 1 on failure). The
//       first of them in argument order counts; no display is needed.
//   Marnow --help | -h
//       prints this usage; no display is needed.
//   Marnow [anything else]
//       installs the process-wide ledger signer, then runs the app
//       (MarnowApp.hpp) until the owner quits it; exit status 0. Without a
//       graphical session (no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM or
//       -platform) it says so and exits 1 instead of letting Qt abort.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "MarnowUI/model/AgentCommands.hpp"
#include "MarnowUI/qml/QmlSupport.hpp"
#include "MarnowUI/sessions/AppLocale.hpp"
#include "core/Product.hpp"
#include "programs/Marnow/MarnowApp.hpp"

namespace {

int runAgentCommand(int argc, char** argv, marnow::ui::AgentCommands::Command command) {
    using marnow::ui::AgentCommands;
    QCoreApplication app(argc, argv);
    marnow::ui::useCNumericLocale();
    // Nothing here opens a pane: the commands never ask for Login Items.
    const auto registration = marnow::ui::AgentRegistration::production([] {});
    const AgentCommands::Result result = AgentCommands::run(command, *registration);
    (void)AgentCommands::writeLine(result.line);
    return result.exitStatus;
}

constexpr const char* kUsage =
    "usage: Marnow [--agent-status | --register-agent | --unregister-agent | --help]\n"
    "\n"
    "Without arguments Marnow opens its window: the job list, settings and the\n"
    "first-start setup of the ledger and the background service. It needs a\n"
    "graphical session.\n"
    "\n"
    "  --agent-status       print the background service's registration:\n"
    "                       enabled, requiresApproval, notRegistered, notFound\n"
    "                       or unknown\n"
    "  --register-agent     register marnowd as the background service\n"
    "  --unregister-agent   remove that registration\n"
    "  --help, -h           print this text\n"
    "\n"
    "The agent commands need no display: one line on standard output; exit\n"
    "status 0, 2 while the registration waits for approval, 1 on failure.\n"
    "At a terminal, marnowctl does everything else (marnowctl help).\n";

bool wantsHelp(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") {
            return true;
        }
    }
    return false;
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether Qt has a display to open the window on (or was told which
// platform to use).
bool hasGraphicalSession(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "-platform" || arguments[i] == "--platform") {
            return true;
        }
    }
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto command = marnow::ui::AgentCommands::find(arguments)) {
        return runAgentCommand(argc, argv, *command);
    }
    if (wantsHelp(arguments)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!hasGraphicalSession(arguments)) {
        std::fputs(
            "Marnow: no graphical session (DISPLAY and WAYLAND_DISPLAY are not set), so no window was "
            "opened. Start Marnow from your desktop, or use marnowctl at a terminal (Marnow --help).\n",
            stderr);
        return 1;
    }

    // Before anything touches the ledger: the key is read on first use.
    (void)marnow::installKeychainLedgerSigner();

    QGuiApplication app(argc, argv);
    marnow::ui::useCNumericLocale();
    marnow::ui::useFusionStyle();
    QGuiApplication::setApplicationName(QString::fromUtf8(
        marnow::Product::displayName.data(), static_cast<qsizetype>(marnow::Product::displayName.size())));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.tandry.quillon"));

    QQmlEngine engine;
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    marnow::ui::installMarnowUi(engine);
    marnow::ui::MarnowApp marnow(marnow::ui::MarnowAppEnvironment::production());
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &marnow,
                     [&marnow](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             marnow.becameActive();
                         }
                     });
    if (!marnow.start(engine)) {
        return 1;
    }
    (void)QGuiApplication::exec();
    return 0;
}
