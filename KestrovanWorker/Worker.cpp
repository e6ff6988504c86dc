// The worker's entry: run tag and logging, the per-user command mutex that lets one
// lifecycle command of a user run at a time, the command table, the end of the run.
#include "Worker.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Tool.h"
#include "KestrovanUtil/Version.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"

std::atomic<uint8_t> workerLogOn{0};

namespace {

bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
}

bool startsWithCase(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool needsCommandMutex(const char* command) {
    static const char* const kLifecycle[] = {"-stop", "-allstop", "-start", "-restart", "-monitorstart", "-reset"};
    for (const char* word : kLifecycle) {
        if (equalsIgnoreCase(command, word)) return true;
    }
    return false;
}

// 11 attempts of 200 ms, 500 ms apart: a second lifecycle command waits for the first.
platform::NamedMutex* takeCommandMutex() {
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) platform::sleepMs(500);
        if (platform::NamedMutex* lock = userMutexLock(kWorkerCommandMutex, 200)) return lock;
    }
    return nullptr;
}

void dispatch(WorkerRun* run, const char* command) {
    if (equalsIgnoreCase(command, "-start")) startCommand();
    if (equalsIgnoreCase(command, "-stop")) stopCommand();
    if (equalsIgnoreCase(command, "-restart")) restartCommand();
    // "-monitorstart" does nothing beyond taking and releasing the command mutex.
    if (equalsIgnoreCase(command, "-allstop")) stopArea();
    if (equalsIgnoreCase(command, "-reset")) {
        stopArea();
        startArea();
    }
    if (startsWithCase(command, "-uninstalldetect")) uninstallDetectCommand(run, command);
    if (run->exitCode != 0) return;  // the parameter error ends the run at once
    if (startsWithCase(command, "-delete")) deleteCommand(run, command);
    if (startsWithCase(command, "-KeyToByte")) keyToByteCommand(command);
    if (equalsIgnoreCase(command, "-watchdog")) watchdogCommand(run);
    if (equalsIgnoreCase(command, "-importRootCACert")) importRootCACertCommand(run);
    if (equalsIgnoreCase(command, "-removeRootCACert")) removeRootCACertCommand(run);
}

}  // namespace

int32_t runWorker(const char* commandText) {
    const char* command = commandText ? commandText : "";
    WorkerRun run{};
    {
        TextHolder folder(moduleDirectory());
        if (folder) std::snprintf(run.programFolder, sizeof run.programFolder, "%s", folder.get());
    }
    {
        TextHolder id(newSID());
        std::snprintf(run.runTag, sizeof run.runTag, "KestrovanWorker-%s", id ? id.get() : "");
    }
    workerLogOn.store(setLog(run.runTag) ? 1 : 0);

    char compiled[128];
    std::snprintf(compiled, sizeof compiled, "%s %s", buildDate(), buildTime());
    logNormal("Compile time: ", compiled);
    logNormal("Command: ", command);

    platform::NamedMutex* commandMutex = nullptr;
    bool timedOut = false;
    if (needsCommandMutex(command)) {
        commandMutex = takeCommandMutex();
        if (!commandMutex) {
            logNormal("Get mutex lock time out", "");
            timedOut = true;
        }
    }
    if (!timedOut) dispatch(&run, command);

    // The exit status keeps only the low byte of the code; the log keeps all of it.
    if (run.exitCode != 0) logNormalNumber("Exit code: ", run.exitCode);
    userMutexUnlock(commandMutex);
    // A run that ends with an error keeps the program file.
    if (run.selfDelete && run.exitCode == 0) {
        std::string self = platform::executablePath();
        logNormal("Self delete: ", self.c_str());
        if (!platform::scheduleDelete(self.c_str(), 2000)) logError("Self delete: ", "Fail");
    }
    closeDebugModeEvent();
    return run.exitCode;
}
