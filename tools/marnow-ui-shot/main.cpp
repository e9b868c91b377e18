// marnow-ui-shot: one scene of the app, rendered in a real window and saved
// as a PNG picture (development only, never installed).
//
//   marnow-ui-shot --scene S --out F.png [--support-dir D] [--label L]
//   marnow-ui-shot --list
//
// With --support-dir the scene's sessions read that folder (a live one,
// beside a running marnowd); without it the scene writes its fixtures into a
// temporary folder first. The tool waits until the sessions have published
// and the window has drawn them, grabs the window at the scene's size and
// refuses a picture of one colour. Status: 0 saved, 1 failed (the reason on
// standard error), 64 usage. A scene may ask for the whole screen instead of
// its window (its window then lies at the top left).
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "MarnowUI/qml/QmlSupport.hpp"
#include "MarnowUI/sessions/AppLocale.hpp"
#include "tests/support/TestSupport.hpp"
#include "tools/marnow-ui-shot/Scenes.hpp"

namespace {

using marnow::ui::shot::Built;
using marnow::ui::shot::Scene;

struct Options {
    std::string scene;
    std::string out;
    std::optional<std::string> supportDir;
    std::optional<std::string> label;
    bool list = false;
};

int usage(const char* why) {
    std::fprintf(
        stderr,
        "marnow-ui-shot: %s\nusage: marnow-ui-shot --scene S --out F.png [--support-dir D] [--label L]\n"
        "       marnow-ui-shot --list\n",
        why);
    return 64;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "marnow-ui-shot: %s\n", why.c_str());
    return 1;
}

// Processes events until `done` or the deadline; false at the deadline.
bool waitFor(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool oneColour(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The same pictures on every machine: the software renderer, no scaling.
    qputenv("QT_QUICK_BACKEND",
            qgetenv("QT_QUICK_BACKEND").isEmpty() ? "software" : qgetenv("QT_QUICK_BACKEND"));
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        std::optional<std::string> given;
        if (arg == "--list") {
            options.list = true;
            continue;
        }
        if (arg != "--scene" && arg != "--out" && arg != "--support-dir" && arg != "--label") {
            return usage(("unknown argument " + arg).c_str());
        }
        given = value();
        if (!given) {
            return usage((arg + " needs a value").c_str());
        }
        if (arg == "--scene") {
            options.scene = *given;
        } else if (arg == "--out") {
            options.out = *given;
        } else if (arg == "--support-dir") {
            options.supportDir = *given;
        } else {
            options.label = *given;
        }
    }
    if (options.list) {
        for (const Scene& scene : marnow::ui::shot::scenes()) {
            std::printf("%s\n", scene.name.c_str());
        }
        return 0;
    }
    if (options.scene.empty() || options.out.empty()) {
        return usage("--scene and --out are needed");
    }
    const Scene* scene = nullptr;
    for (const Scene& candidate : marnow::ui::shot::scenes()) {
        if (candidate.name == options.scene) {
            scene = &candidate;
        }
    }
    if (scene == nullptr) {
        return usage(("no scene named " + options.scene).c_str());
    }

    QGuiApplication app(argc, argv);
    // The app's ledger signer: it can use the ledger key only where the
    // tool runs in the app's place (live scenes that write job files).
    (void)marnow::installKeychainLedgerSigner();
    marnow::ui::useCNumericLocale();
    marnow::ui::useFusionStyle();

    std::optional<marnow::test::TempDir> temporary;
    std::string supportDir;
    if (options.supportDir) {
        supportDir = *options.supportDir;
    } else {
        temporary.emplace("marnow-ui-shot");
        const marnow::ui::test::SupportFixture fixture(temporary->path());
        try {
            scene->fixture(fixture, temporary->path());
        } catch (const std::exception& error) {
            return fail(std::string("cannot write the fixtures: ") + error.what());
        }
        supportDir = fixture.supportDir();
    }

    QQmlEngine engine;
    marnow::ui::installMarnowUi(engine);
    QObject owner;
    Built built;
    try {
        built = scene->build(&owner, supportDir, options.label.value_or(scene->label),
                             options.supportDir.has_value());
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    QQmlComponent component(&engine);
    component.setData(("import Marnow.UI\n" + built.view + " {}\n").toUtf8(),
                      QUrl(QStringLiteral("shot.qml")));
    QObject* created = component.createWithInitialProperties(built.properties);
    auto* item = qobject_cast<QQuickItem*>(created);
    if (item == nullptr) {
        return fail("the view cannot be made: " + component.errorString().toStdString());
    }
    QQuickWindow window;
    window.setTitle(QString::fromStdString("Marnow: " + scene->name));
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.resize(scene->size);
    window.setMinimumSize(scene->size);
    window.setMaximumSize(scene->size);
    window.setColor(QColor(QStringLiteral("#efefef")));
    item->setParentItem(window.contentItem());
    item->setSize(scene->size);
    window.show();

    int frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; });
    if (!waitFor([&] { return window.isExposed(); }, 10000)) {
        return fail(scene->name + ": the window was never shown (is there a display?)");
    }
    if (!waitFor(built.published, 20000)) {
        return fail(scene->name + ": the sessions did not publish within 20 s");
    }
    // Two frames after publishing: the layout has settled and been drawn.
    int seen = frames;
    window.requestUpdate();
    waitFor([&] { return frames >= seen + 2; }, 2000);
    if (built.arrange) {
        built.arrange(item);
        seen = frames;
        window.requestUpdate();
        waitFor([&] { return frames >= seen + 2; }, 2000);
    }

    if (built.settleMilliseconds > 0) {
        QElapsedTimer settling;
        settling.start();
        waitFor([&] { return settling.elapsed() >= built.settleMilliseconds; },
                built.settleMilliseconds + 1000);
    }

    QImage image = built.wholeScreen ? window.screen()->grabWindow(0).toImage() : window.grabWindow();
    if (image.isNull()) {
        return fail("the window could not be grabbed");
    }
    const QSize expected = built.wholeScreen ? window.screen()->size() : scene->size;
    if (image.size() != expected) {
        return fail("the picture is " + std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                    ", not the " + (built.wholeScreen ? "screen's" : "scene's") + " size");
    }
    if (oneColour(image)) {
        return fail("the picture is all one colour");
    }
    if (!image.save(QString::fromStdString(options.out), "PNG")) {
        return fail("cannot write " + options.out);
    }
    std::printf("%s: %s (%dx%d)\n", scene->name.c_str(), options.out.c_str(), image.width(), image.height());
    delete created;
    return 0;
}
