// Debug mode: the hidden key sequences typed while the About box is shown, and the
// switch that writes or deletes the log ini file and tells the other programs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Holder.h"
#include "Log.h"
#include "Monitor.h"
#include "PelLog.h"
#include "Text.h"
#include "Tool.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace {

constexpr int32_t VK_PRIOR = 0x21;
constexpr int32_t VK_NEXT = 0x22;
constexpr int32_t VK_END = 0x23;
constexpr int32_t VK_HOME = 0x24;
constexpr size_t kHistoryLength = 16;

const int32_t kSequence1[] = {VK_HOME, VK_END, VK_HOME, VK_END, VK_PRIOR, VK_PRIOR,
                              VK_NEXT, VK_NEXT, 'M',    'N',    'N',      'M',      0};
const int32_t kSequence2[] = {'Q', 'Z', 'P', 'W', 'K', 'T', 0};
const int32_t kSequence3[] = {1, 1, 1, 4, 1, 1, 1, 4, 1, 4, 0};

// A plain record: the recogniser thread, detached, reads it until the process is gone,
// so nothing may free it at exit.
constexpr int kCheatCodeCount = 3;
KestrovanCheatCode* cheatCodes[kCheatCodeCount] = {};
std::atomic<int> cheatCodeCount{0};
std::atomic<uint8_t> recogniserStarted{0};

void recogniserThread() {
    std::deque<int32_t> history;
    for (;;) {
        // Asleep until an About box opens (its opening wakes the thread).
        while (!aboutBoxOpen.load()) aboutBoxOpen.wait(0);
        for (int code = 1; code <= 254; ++code) {
            if (!platform::keyIsDown(code)) continue;
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", code);
            logNormal("User pressed: ", hex);
            history.push_back(code);
            while (history.size() > kHistoryLength) history.pop_front();
            while (platform::keyIsDown(code)) platform::sleepMs(50);
            std::vector<int32_t> flat(history.begin(), history.end());
            for (int i = 0; i < cheatCodeCount.load(); ++i) {
                KestrovanCheatCode* cheat = cheatCodes[i];
                if (!historyEndsWith(flat.data(), flat.size(), cheat)) continue;
                history.clear();
                cheat->action();
                break;  // the history is empty now; nothing else can match
            }
        }
        platform::sleepMs(50);
    }
}

void closeAboutBox() {
    platform::WindowHandle box = platform::findWindow(nullptr, kAboutCaption);
    if (box != 0) platform::postMessage(box, platform::WM_CLOSE, 0, 0);
}

void pulseDebugEvent() {
    if (debugEventReady) platform::eventPulse(&debugStatusUpdateEvent);
}

}  // namespace

KestrovanCheatCode* newKestrovanCheatCode(const int32_t* inputCheatCode, int32_t maxCount) {
    if (!inputCheatCode) {
        REPORT_NULL("inputCheatCode");
        return nullptr;
    }
    int32_t length = 0;
    while (length < maxCount && inputCheatCode[length] != 0) {
        if (length >= 63) {
            logError(" Init cheat code error, input too long", "");
            return nullptr;
        }
        ++length;
    }
    auto* cheat = static_cast<KestrovanCheatCode*>(allocZero(sizeof(KestrovanCheatCode)));
    if (!cheat) return nullptr;
    std::memcpy(cheat->codes, inputCheatCode, static_cast<size_t>(length) * sizeof(int32_t));
    cheat->length = length;
    cheat->action = toggleDebugMode;
    return cheat;
}

bool historyEndsWith(const int32_t* history, size_t historyLength, const KestrovanCheatCode* code) {
    if (!code || code->length <= 0 || historyLength < static_cast<size_t>(code->length)) return false;
    const int32_t* tail = history + (historyLength - static_cast<size_t>(code->length));
    return std::memcmp(tail, code->codes, static_cast<size_t>(code->length) * sizeof(int32_t)) == 0;
}

void startCheatCodeRecogniser() {
    if (recogniserStarted.exchange(1)) return;
    for (const int32_t* sequence : {kSequence1, kSequence2, kSequence3}) {
        KestrovanCheatCode* cheat = newKestrovanCheatCode(sequence, 64);
        int count = cheatCodeCount.load();
        if (cheat && count < kCheatCodeCount) {
            cheatCodes[count] = cheat;
            cheatCodeCount.store(count + 1);
        }
    }
    std::thread(recogniserThread).detach();
}

void toggleDebugMode() {
    if (!debugMode.load()) {
        debugModeOn();
    } else {
        debugModeOff();
    }
}

void debugModeOn() {
    debugMode.store(1);
    closeAboutBox();
    // What could not be written is named in the balloon: a debug mode that logs nowhere
    // must not look like one that works.
    std::string failed;
    std::string desktop = platform::knownFolder(platform::KnownFolder::Desktop);
    if (desktop.empty()) {
        // Without a desktop folder the ini file would send every program's log to a
        // folder that is not there: it is not written.
        logWarning("Create log folder fail: ", "KestrovanLog");
        failed = "KestrovanLog";
    } else {
        if (!writeTextFile(logIniPath, logIniText)) {
            logWarning("Write log ini file fail", "");
            failed = logIniPath;
        }
        std::string folder = desktop + "/KestrovanLog";
        logNormal("Try to create: ", folder.c_str());
        if (platform::pathKind(folder.c_str()) != platform::PathKind::Folder && !platform::makeFolders(folder.c_str())) {
            logWarning("Create log folder fail: ", folder.c_str());
            if (failed.empty()) failed = folder;
        }
    }
    setLog(runTag);
    pulseDebugEvent();
    if (failed.empty()) {
        showBalloon(texts.debugOn);
    } else {
        TextHolder balloon(replaceAll(texts.debugOnFailed, "==FileName==", failed.c_str()));
        showBalloon(balloon ? balloon.get() : texts.debugOn);
    }
}

void debugModeOff() {
    debugMode.store(0);
    closeAboutBox();
    platform::removeFile(logIniPath);
    unsetLog();
    pulseDebugEvent();
    showBalloon(texts.debugOff);
}
