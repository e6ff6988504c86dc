// Starting, stopping and resetting the monitor, and with it the service. The worker
// never starts the service itself: the monitor's keeper does.
#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Message.h"
#include "KestrovanUtil/Tool.h"
#include "Worker.h"
#include "platform/clock.h"

namespace {

// A running monitor gets the instruction; without one, a new monitor starts the service.
void instructOrStartMonitor(const char* instruction) {
    if (isProcessRunning(kMonitorWindow)) {
        sendKestrovanInstruction(kMonitorWindow, instruction);
    } else {
        hideNOWaitCommand("TarvikKestrovanMonitor.exe");
    }
}

}  // namespace

void startCommand() { instructOrStartMonitor(kInstructionStart); }

void stopCommand() { sendKestrovanInstruction(kMonitorWindow, kInstructionStop); }

void restartCommand() { instructOrStartMonitor(kInstructionRestart); }

void stopArea() {
    logNormal("Stop area", "");
    // The watchdog goes first, so that it does not answer the monitor's end with a reset.
    sendKestrovanInstruction(kWatchdogChannel, kInstructionSuicide);
    platform::sleepMs(500);
    killProcessByName(kMonitorWindow, kWorkerSender);
    killProcessByName(kServiceProgram, kWorkerSender);
}

void startArea() {
    hideNOWaitCommand("TarvikKestrovanMonitor.exe");
    logNormal("Reset complete", "");
    hideNOWaitCommand("TarvikKestrovanWorker.exe -watchdog");
}
