// The watchdog: keeps an eye on the monitor's single-instance mutex and resets the
// system when the monitor is gone without quitting properly, unless its desktop
// session has ended with it.
#include <string>
#include <thread>

#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Tool.h"
#include "Worker.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/folders.h"
#include "platform/mutex.h"
#include "platform/shell.h"

namespace {

// Set by session notifications instead of ending the watchdog.
std::atomic<uint8_t> sessionPaused{0};
char watcherTag[512];

// Each pulse of the monitor's debug event flips the watchdog's logging.
void debugWatcher() {
    for (;;) {
        platform::NamedEvent* event = debugModeEvent();
        if (!event) return;
        if (!platform::eventWait(event, -1)) {
            // The event's file went away with its owner; nothing more will pulse it.
            platform::sleepMs(1000);
            continue;
        }
        if (workerLogOn.load()) {
            unsetLog();
            workerLogOn.store(0);
        } else {
            setLog(watcherTag);
            workerLogOn.store(1);
        }
        platform::sleepMs(100);
    }
}

}  // namespace

void watchdogCommand(WorkerRun* run) {
    std::snprintf(watcherTag, sizeof watcherTag, "%s", run->runTag);
    if (!openDebugModeEvent()) {
        logError("debugStatusUpdateEvent init failed.", "");
    } else {
        std::thread(debugWatcher).detach();
    }

    platform::NamedMutex* watchdogLock = userMutexLock(kWatchdogMutex, 500);
    if (!watchdogLock) {
        logNormal("getMutexLock: ", "Fail");
        return;
    }
    logNormal("getMutexLock: ", "Success");

    // No final handler: a Suicide instruction ends the watchdog through the channel.
    ipcPausedFlag = &sessionPaused;
    startIPCReceiver(kWatchdogChannel);

    // One handle for every look: each second's try is then a single call.
    platform::NamedMutex monitorLock{};
    const std::string monitorName = platform::userName() + "_" + kMonitorWindow;
    for (;;) {
        if (!monitorLock.open) platform::mutexOpen(&monitorLock, monitorName.c_str());
        if (monitorLock.open && platform::mutexWait(&monitorLock, 0) == platform::WaitResult::Acquired) {
            platform::mutexClose(&monitorLock);
            break;
        }
        platform::sleepMs(1000);
    }
    logNormal("Monitor is NOT alive", "");
    // A monitor that went with its desktop session (killed at logout before it could
    // quit) is not brought back without a display: the rest of the system goes too.
    if (platform::sessionDisplayGone()) {
        logNormal("Display is gone: ", "Stop");
        hideNOWaitCommand("TarvikKestrovanWorker.exe -allstop");
        userMutexUnlock(watchdogLock);
        return;
    }
    logNormal("Reset!", "");
    hideNOWaitCommand("TarvikKestrovanWorker.exe -reset");
    userMutexUnlock(watchdogLock);
}
