// The keeper: owns the service process, starts it again when it ends, and gives up
// after eight starts in a row that end on their own.
#include <cstdio>

#include "Channel.h"
#include "Log.h"
#include "Monitor.h"
#include "Tool.h"
#include "platform/clock.h"

void startAction() { requestedState.store(1); }

void stopAction() {
    requestedState.store(2);
    killProcessByName(kServiceFile, kMonitorFile);
}

void restartAction() {
    restartNotice.store(1);
    requestedState.store(3);
    // Held until the kill is over, so the keeper, woken by the end of the process,
    // starts the new service only once the old one is gone.
    keeperHold.store(1);
    killProcessByName(kServiceFile, kMonitorFile);
    keeperHold.store(0);
}

void keeperThread() {
    killProcessByName(kServiceFile, kMonitorFile);
    ipcPausedFlag = &userSwitchedOut;
    startIPCReceiver(kMonitorChannel);
    for (;;) {
        if (userSwitchedOut.load()) {
            while (userSwitchedOut.load()) platform::sleepMs(1000);
            platform::sleepMs(100);
            platform::sweepTrayIcons();
        }
        while (requestedState.load() == 2) platform::sleepMs(100);
        while (keeperHold.load()) platform::sleepMs(100);
        int counter = 0;
        for (;;) {
            logNormal("[Normal]", "Start Kestrovan main program");
            char commandLine[512];
            std::snprintf(commandLine, sizeof commandLine, "%s %d", kServiceFile, counter);
            showServiceStarted();
            runHiddenCommand(commandLine, false);
            platform::sleepMs(100);
            showServiceStopped();
            platform::sleepMs(500);
            if (requestedState.load() != 1) break;
            if (userSwitchedOut.load()) {
                logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
                break;
            }
            if (counter == 7) {
                logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
                return;
            }
            ++counter;
        }
    }
}
