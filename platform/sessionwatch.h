#pragma once
// The desktop session manager's view of this user's session (locked, unlocked,
// switched away, back, ended), handed to every window of this process that asked for
// session notifications (registerSessionNotification) as WM_WTSSESSION_CHANGE, with
// the change code in wParam and the session number in lParam.
//
// The watcher starts with the first registration. Without a session manager to reach
// it stays silent: one failure is reported (platform/error.h) and nothing else
// happens; programs of the session scope can still send the messages themselves.

namespace platform {

enum class SessionWatchState {
    Idle,         // no window asked yet
    Connecting,   // looking for the bus and the session
    Watching,     // subscribed: changes are delivered from here on
    Unavailable,  // no bus, no session manager or no session; the failure was reported
    Ended,        // the session itself was removed (after a WTS_SESSION_LOGOFF)
};

SessionWatchState sessionWatchState();

}  // namespace platform
