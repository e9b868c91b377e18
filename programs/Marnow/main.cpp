// Marnow: the desktop app.
//
//   Marnow --agent-status | --register-agent | --unregister-agent
//       acts on the background scheduler's registration without any window
//       (AgentCommands.hpp): one line on standard output, then the exit
//       status (0; 2 while the agent waits for approval; 1 on failure). The
//       first of them in argument order counts; no display is needed.
//   Marnow [anything else]
//       installs the process-wide ledger signer, then runs the app
//       (MarnowApp.hpp) until the owner quits it; exit status 0.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto command = marnow::ui::AgentCommands::find(arguments)) {
        return runAgentCommand(argc, argv, *command);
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
