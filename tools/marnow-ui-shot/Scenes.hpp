// The scenes marnow-ui-shot can render. A scene names the view it shows,
// the size of the window (the sheet's size), the job it shows by default,
// how to fill a support folder with fixtures when no live folder is given,
// and how to build its sessions over a support folder.
//
// Adding a scene: one entry in scenes() (Scenes.cpp); when the scene needs
// a live daemon, a preparation in live_scenes.py that ui-shots.sh runs.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <string>
#include <vector>

#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui::shot {

// The sessions of one scene and what the view is given.
struct Built {
    // The view's QML type in Marnow.UI.
    QString view;
    // The view's required properties (the sessions).
    QVariantMap properties;
    // True once every session has published what the view shows.
    std::function<bool()> published;
    // When set, run on the view once it has published and settled (to
    // scroll it, say), before the picture is taken.
    std::function<void(QObject* view)> arrange = nullptr;
    // The picture is the whole screen (the scene's window at the top left,
    // with whatever other windows it made), not the window alone.
    bool wholeScreen = false;
    // How long to let other programs draw before the picture is taken.
    int settleMilliseconds = 0;
};

struct Scene {
    std::string name;
    QSize size;
    std::string label;
    std::function<void(const test::SupportFixture&, const std::string& logFolder)> fixture;
    // Makes the sessions (parented to `owner`); throws a std::exception
    // with the reason when it cannot.
    std::function<Built(QObject* owner, const std::string& supportDir, const std::string& label, bool live)>
        build;
};

const std::vector<Scene>& scenes();

}  // namespace marnow::ui::shot
