// The QML names of the session types: the sessions library uses Qt Core
// only, so the module declares its types here as foreign types. None but
// the job list's RefreshLoop can be created from QML: the app (and tests and
// the screenshot tool) make the sessions and hand them to the views.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "MarnowUI/sessions/AppUpdater.hpp"
#include "MarnowUI/sessions/ApprovalState.hpp"
#include "MarnowUI/sessions/CredentialsPrompt.hpp"
#include "MarnowUI/sessions/ImportWizardSession.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/JobListSheets.hpp"
#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"
#include "MarnowUI/sessions/SettingsPaneOpener.hpp"
#include "MarnowUI/sessions/SettingsSession.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"

namespace marnow::ui::qml {

// The macros describe the foreign class, not this struct: Q_GADGET lets moc see the declaration,
// QML_FOREIGN redirects the registration, and QML_NAMED_ELEMENT sets the name, which would
// otherwise be this struct's. The same pattern holds for the structs below.
struct LogViewerSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::LogViewerSession)
    QML_NAMED_ELEMENT(LogViewerSession)
    QML_UNCREATABLE("made by the app")
};

// An uncreatable type can still be named in QML, for example as the type of a property that
// receives the session; only writing it as an object fails, with the given text as the reason.
struct ScheduleEditorSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::ScheduleEditorSession)
    QML_NAMED_ELEMENT(ScheduleEditorSession)
    QML_UNCREATABLE("made by the app")
};

// The one entry whose QML name differs from its C++ class: views see the base class under the
// shorter name, so renaming either side means changing this mapping.
struct ValueListModelForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::ValueListModelBase)
    QML_NAMED_ELEMENT(ValueListModel)
    QML_UNCREATABLE("made by the sessions")
};

struct SettingsPaneOpenerForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::SettingsPaneOpener)
    QML_NAMED_ELEMENT(SettingsPaneOpener)
    QML_UNCREATABLE("made by the app")
};

// The reason text names the opener rather than the app, since that is what QML code trying to
// create one is told.
struct ImportWizardSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::ImportWizardSession)
    QML_NAMED_ELEMENT(ImportWizardSession)
    QML_UNCREATABLE("made by its opener")
};

struct OnboardingSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::OnboardingSession)
    QML_NAMED_ELEMENT(OnboardingSession)
    QML_UNCREATABLE("made by the app")
};

struct SettingsSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::SettingsSession)
    QML_NAMED_ELEMENT(SettingsSession)
    QML_UNCREATABLE("made by the app")
};

struct RootHelperSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::RootHelperSession)
    QML_NAMED_ELEMENT(RootHelperSession)
    QML_UNCREATABLE("made by the app")
};

struct CredentialsPromptForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::CredentialsPrompt)
    QML_NAMED_ELEMENT(CredentialsPrompt)
    QML_UNCREATABLE("made by the app")
};

struct ScriptEditorSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::ScriptEditorSession)
    QML_NAMED_ELEMENT(ScriptEditorSession)
    QML_UNCREATABLE("made by the app")
};

// Registering the model gives QML its type and enums; the instance itself still has to be handed
// in from C++.
struct JobListModelForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::JobListModel)
    QML_NAMED_ELEMENT(JobListModel)
    QML_UNCREATABLE("made by the app")
};

struct JobListSheetsForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::JobListSheets)
    QML_NAMED_ELEMENT(JobListSheets)
    QML_UNCREATABLE("made by the app")
};

struct ApprovalStateForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::ApprovalState)
    QML_NAMED_ELEMENT(ApprovalState)
    QML_UNCREATABLE("made by the app")
};

struct AppUpdaterForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::AppUpdater)
    QML_NAMED_ELEMENT(AppUpdater)
    QML_UNCREATABLE("made by the app")
};

struct OwnerApprovalsForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::OwnerApprovals)
    QML_NAMED_ELEMENT(OwnerApprovals)
    QML_UNCREATABLE("made by the app")
};

// A separate registration from OwnerApprovals: each class that QML names needs its own struct,
// even when the two are used together.
struct OwnerApprovalSessionForeign {
    Q_GADGET
    QML_FOREIGN(marnow::ui::OwnerApprovalSession)
    QML_NAMED_ELEMENT(OwnerApprovalSession)
    QML_UNCREATABLE("made by its approval host")
};

// The job list window's refresh loop, made by the window itself.
struct RefreshLoopForeign {
    // Without QML_UNCREATABLE, QML builds this object itself, so RefreshLoop must keep a default
    // constructor; adding the macro here would stop the window from loading.
    Q_GADGET
    QML_FOREIGN(marnow::ui::RefreshLoop)
    QML_NAMED_ELEMENT(RefreshLoop)
};

}  // namespace marnow::ui::qml
