// The monitor's start-up, in the order the other programs rely on, and its exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "Holder.h"
#include "Log.h"
#include "Monitor.h"
#include "Text.h"
#include "Tool.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/rootstore.h"
#include "platform/signals.h"

std::atomic<uint8_t> isScreenShot{0};
std::atomic<uint8_t> silentmode{0};
std::atomic<uint8_t> autocheckupdate{1};
std::atomic<int32_t> currentLanguage{Language_TradChinese};
std::atomic<uint8_t> debugMode{0};
std::atomic<int32_t> requestedState{1};
std::atomic<uint8_t> keeperHold{0};
std::atomic<uint8_t> restartNotice{0};
std::atomic<uint8_t> serviceRunning{0};
std::atomic<uint8_t> userSwitchedOut{0};
std::atomic<uint8_t> aboutBoxOpen{0};

char runTag[512];
char copyFolderPath[kPathBytes];
char configFilePath[kPathBytes];
char logIniPath[kPathBytes];
char logIniText[512];
platform::NamedEvent debugStatusUpdateEvent;
bool debugEventReady = false;

namespace {

void logEnvironment() {
    uint32_t os = detectOS();
    if (os == 0) return;
    std::string line = std::string(osName(os) ? osName(os) : "") + " " + ((os & kOs64Bit) ? "64 bit" : "32 bit");
    logNormal("Environment: ", line.c_str());
}

void prepareCopyFolder() {
    TextHolder copy(getCopyPath(kProgramName));
    std::snprintf(copyFolderPath, sizeof copyFolderPath, "%s", copy ? copy.get() : "");
    if (copyFolderPath[0] != '\0' && platform::pathKind(copyFolderPath) != platform::PathKind::Folder) {
        std::string parent = copyFolderPath;
        size_t cut = parent.find_last_of(platform::kPathSeparator);
        parent.erase(cut == std::string::npos ? 0 : cut);
        // One level only: the common application data folder itself must be there.
        if (platform::pathKind(parent.c_str()) == platform::PathKind::Folder) platform::makeFolders(copyFolderPath);
    }
    std::string config = std::string(copyFolderPath) + platform::kPathSeparator + kConfigFileName;
    // A path that does not fit names no file rather than a cut one.
    if (config.size() < sizeof configFilePath) std::memcpy(configFilePath, config.c_str(), config.size() + 1);
}

void openDebugEvent() {
    debugEventReady = platform::eventOpen(&debugStatusUpdateEvent, kDebugEventName) ||
                      platform::eventCreate(&debugStatusUpdateEvent, kDebugEventName);
    if (!debugEventReady)
        logWarningNumber("Monitor debugStatusUpdateEvent init failed. ", platform::lastFailureCode());
}

void ensureWatchdog() {
    platform::NamedMutex* watchdog = userMutexLock(kWatchdogName, 500);
    if (!watchdog) return;  // a watchdog holds it: nothing to do
    userMutexUnlock(watchdog);
    hideNOWaitCommand("TarvikKestrovanWorker.exe -watchdog");
}

// The service's roots go to this user's browsers at the user's first start, and again
// when a store has come up that was not served yet (a Firefox profile made since); a
// store on record is left alone, so a root the user took out stays out.
void ensureRootsForUser() {
    std::vector<std::string> served;
    platform::readRootStoreRecord(&served);
    for (const auto& store : platform::rootStoresOfUser()) {
        if (store.kind == platform::RootStoreKind::System) continue;
        bool known = false;
        for (const auto& location : served) known = known || location == store.location;
        if (known) continue;
        logNormal("Import root CA for: ", store.location);
        hideNOWaitCommand("TarvikKestrovanWorker.exe -importRootCACert");
        return;
    }
}

void prepareLogIni() {
    TextHolder temp(getUserTempPath());
    std::string folder = temp ? temp.get() : "";
    if (!folder.empty()) platform::makeFolders(folder.c_str());
    std::snprintf(logIniPath, sizeof logIniPath, "%s%s%s", folder.c_str(), kProgramName, ".ini");
    std::string desktop = platform::knownFolder(platform::KnownFolder::Desktop);
    std::snprintf(logIniText, sizeof logIniText, "[%s]\nLog File=%s/KestrovanLog/%s.txt\nLog Level=5", kProgramName,
                  desktop.c_str(), kProgramName);
}

void ipcFinal() { quitMonitor(); }

// The display went away with the user's session: the monitor quits as from its menu,
// so the service and the watchdog end with it and nothing starts it again headless.
void displayLost() {
    const char* display = std::getenv("DISPLAY");
    logNormal("Display lost: ", display ? display : "");
    quitMonitor();
}

void runMainWindow() {
    platform::WindowHandle running = platform::findWindow(kMonitorClass, nullptr);
    if (running != 0) {
        platform::postMessage(running, kTrayCallback, 0, platform::WM_LBUTTONDBLCLK);
        return;
    }
    if (!platform::registerWindowClass(kMonitorClass, monitorWindowProc)) return;
    platform::WindowHandle window = platform::createWindow(kMonitorClass, "");
    if (window != 0 && !onMainWindowCreate(window)) {
        // The icon was refused: the window is not created.
        platform::destroyWindow(window);
        window = 0;
    }
    if (window != 0) {
        platform::WindowMessage message;
        while (platform::getMessage(&message)) platform::dispatchMessage(&message);
        if (platform::windowExists(window)) platform::destroyWindow(window);
    }
    platform::unregisterWindowClass(kMonitorClass);
}

}  // namespace

int MonitorMain() {
    // A termination signal quits like the menu's Quit, so the service and the watchdog
    // go with the monitor instead of the watchdog taking it for a crash.
    platform::watchTerminationSignals(quitMonitor);
    platform::watchDisplayLoss(displayLost);
    markUiThread();
    registerTaskbarCreated();
    TextHolder sid(newSID());
    std::snprintf(runTag, sizeof runTag, "KestrovanMonitor-%s", sid ? sid.get() : "");
    setLog(runTag);

    platform::NamedMutex* instance = userMutexLock(kMonitorFile, 2000);
    if (instance) {
        logEnvironment();
        currentLanguage.store(detectLanguage());
        buildTextTable(currentLanguage.load());
        prepareCopyFolder();
        listInstalledComponents(copyFolderPath);
        readConfigFile();
        openDebugEvent();
        ensureWatchdog();
        ensureRootsForUser();
        prepareLogIni();
        debugMode.store(fileExists(logIniPath) ? 1 : 0);
        std::thread(screenshotThread).detach();
        std::thread(keeperThread).detach();
        ipcFinalHandler = ipcFinal;
        ipcStartHandler = startAction;
        ipcStopHandler = stopAction;
        ipcRestartHandler = restartAction;
        runMainWindow();
    }

    // Exit sequence.
    if (instance) userMutexUnlock(instance);
    platform::postQuitMessage(0);
    platform::TrayIconData copy = trayIconData;
    copy.size = sizeof copy;
    platform::shellNotifyIcon(platform::NIM_DELETE, &copy);
    std::memset(&trayIconData, 0, sizeof trayIconData);
    trayIconData.size = sizeof trayIconData;
    return 0;
}
