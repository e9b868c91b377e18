// The GUI thread is the app's main actor: sessions, their list adapters and
// the job editor live there, and every public member of theirs starts with
// requireMainThread(), which stops the program with the member's name when
// called from any other thread (in every build, not only with assertions
// on: a session touched from a pool thread is a data race waiting to show).
//
// The application's thread is the thread of QCoreApplication::instance();
// without an application object there is no GUI thread, which also stops.
#pragma once

namespace marnow::ui {

void requireMainThread(const char* member);

}  // namespace marnow::ui
