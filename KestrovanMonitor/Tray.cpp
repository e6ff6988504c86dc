// The monitor's main window: tray icon, balloons, popup menu, About box, the commands
// and the instructions other programs send.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Channel.h"
#include "Holder.h"
#include "Log.h"
#include "Message.h"
#include "Monitor.h"
#include "Text.h"
#include "Tool.h"
#include "platform/clock.h"
#include "platform/process.h"

platform::TrayIconData trayIconData;
platform::WindowHandle mainWindow = 0;

namespace {

uint32_t taskbarCreatedMessage = 0;
std::thread::id uiThread;
std::atomic<uint8_t> quitDone{0};

// Cuts UTF-8 text to at most units UTF-16 code units, never inside a character.
void copyCutUnits(char* to, size_t size, const char* from, size_t units) {
    size_t count = 0, at = 0;
    while (from[at] != '\0') {
        unsigned char lead = static_cast<unsigned char>(from[at]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        size_t needed = length == 4 ? 2 : 1;
        if (count + needed > units || at + length >= size) break;
        count += needed;
        at += length;
    }
    std::memcpy(to, from, at);
    to[at] = '\0';
}

void fillTrayIconData(platform::WindowHandle window) {
    std::memset(&trayIconData, 0, sizeof trayIconData);
    trayIconData.size = sizeof trayIconData;
    trayIconData.window = window;
    trayIconData.id = 0;
    trayIconData.flags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP | platform::NIF_STATE |
                         platform::NIF_INFO;
    trayIconData.callbackMessage = kTrayCallback;
    trayIconData.icon = kIconBase;
    char tip[platform::kTrayTipBytes];
    std::snprintf(tip, sizeof tip, "%s", kProgramName);
    copyCutUnits(trayIconData.tip, sizeof trayIconData.tip, tip, 128);
}

void setServiceIcon(int icon) {
    // The current image is replaced by the other one; the rest of the data stays.
    trayIconData.icon = icon;
    platform::TrayIconData copy = trayIconData;
    platform::shellNotifyIcon(platform::NIM_MODIFY, &copy);
}

void switchLanguage(int32_t language) {
    currentLanguage.store(language);
    buildTextTable(language);
    const char* name = language == Language_TradChinese ? texts.tradChinese
                       : language == Language_English   ? texts.english
                       : language == Language_Japan     ? texts.japanese
                                                        : texts.simpChinese;
    std::string balloon = std::string(texts.switchTo) + name;
    showBalloon(balloon.c_str());
}

void showPopupMenu() {
    platform::PopupMenu menu{};
    using platform::MenuEntryKind;
    if (serviceRunning.load()) {
        platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdStop, false, texts.stop);
        platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdRestart, false, texts.restart);
    } else {
        platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdStart, false, texts.start);
    }
    int32_t language = currentLanguage.load();
    platform::appendMenuEntry(&menu, MenuEntryKind::Submenu, 0, false, texts.language);
    platform::appendSubmenuEntry(&menu, kCmdTradChinese, language == Language_TradChinese, texts.tradChinese);
    platform::appendSubmenuEntry(&menu, kCmdEnglish, language == Language_English, texts.english);
    platform::appendSubmenuEntry(&menu, kCmdJapanese, language == Language_Japan, texts.japanese);
    platform::appendSubmenuEntry(&menu, kCmdSimpChinese, language == Language_SimpChinese, texts.simpChinese);
    platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdSystemHint, !silentmode.load(), texts.systemHint);
    platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdAbout, false, texts.about);
    if (debugMode.load()) {
        platform::appendMenuEntry(&menu, MenuEntryKind::Separator, 0, false, "");
        platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdScreenshots, isScreenShot.load() != 0,
                                  texts.screenshots);
        platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdDebugOff2, false, texts.debugOff);
    }
    platform::appendMenuEntry(&menu, MenuEntryKind::Separator, 0, false, "");
    platform::appendMenuEntry(&menu, MenuEntryKind::String, kCmdQuitMenu, false, texts.quit);
    platform::trackPopupMenu(&menu, mainWindow);
}

void startUpdater() {
    TextHolder folder(moduleDirectory());
    std::string path = std::string(folder ? folder.get() : "") + "/KestrovanUpgrader.exe";
    logNormal("Check Kestrovan: ", path.c_str());
    std::string command = "\"" + path + "\" -checkupdate";
    uint32_t pid = platform::spawnDetached(command.c_str(), false);
    // ShellExecute's last error: 0 when it started, 2 (file not found) otherwise.
    logNormalNumber("ShellExecute error:", pid != 0 ? 0 : 2);
    platform::sleepMs(1000);
}

int64_t onCommand(platform::WindowHandle window, uint64_t wParam, int64_t lParam) {
    uint32_t command = static_cast<uint32_t>(wParam & 0xFFFF);
    switch (command) {
    case kCmdStop:
        logNormal("", "Click Kestrovan Stop");
        stopAction();
        break;
    case kCmdStart:
        logNormal("", "Click Kestrovan Start");
        startAction();
        break;
    case kCmdRestart:
        logNormal("", "Click Kestrovan Restart");
        restartAction();
        break;
    case kCmdAbout:
        logNormal("", "Click ShowMonitorAbout");
        showAboutBox();
        break;
    case kCmdTradChinese: switchLanguage(Language_TradChinese); break;
    case kCmdEnglish: switchLanguage(Language_English); break;
    case kCmdSimpChinese: switchLanguage(Language_SimpChinese); break;
    case kCmdJapanese: switchLanguage(Language_Japan); break;
    case kCmdSystemHint:
        silentmode.store(silentmode.load() ? 0 : 1);
        writeConfigFile();
        break;
    case kCmdScreenshots:
        logNormal("", "Click ScreenCutter");
        isScreenShot.store(isScreenShot.load() ? 0 : 1);
        isScreenShot.notify_all();
        writeConfigFile();
        break;
    case kCmdDebugOn:
    case kCmdDebugOn2:
        logNormal("", "Click startDebugMode");
        debugModeOn();
        break;
    case kCmdDebugOff:
    case kCmdDebugOff2:
        logNormal("", "Click stopDebugMode");
        debugModeOff();
        break;
    case kCmdCheckUpdate: startUpdater(); break;
    case kCmdAutoUpdate:
        autocheckupdate.store(autocheckupdate.load() ? 0 : 1);
        writeConfigFile();
        break;
    case kCmdQuit:
    case kCmdQuitMenu:
        logNormal("", "Click MonitorFinal");
        quitMonitor();
        break;
    default: return platform::defWindowProc(window, platform::WM_COMMAND, wParam, lParam);
    }
    return 0;
}

void onCopyData(const platform::CopyData* copy) {
    KestrovanMessage* message = receiveCopyDataMessage(copy, kMonitorClass);
    if (!message) return;
    const char* instruction = message->Instruction ? message->Instruction : "";
    if (std::strcmp(instruction, kInstructionMonitorStart) == 0 || std::strcmp(instruction, kInstructionStart) == 0) {
        startAction();
    } else if (std::strcmp(instruction, kInstructionStop) == 0) {
        stopAction();
    } else if (std::strcmp(instruction, kInstructionRestart) == 0) {
        restartAction();
    } else if (std::strcmp(instruction, kInstructionSuicide) == 0) {
        quitMonitor();
    } else {
        logNormal("Receive unknow instruction: ", instruction);
        logNormal("Receive unknow message: ", message->Message ? message->Message : "");
    }
    freeKestrovanMessage(message);
}

}  // namespace

void markUiThread() { uiThread = std::this_thread::get_id(); }

void registerTaskbarCreated() { taskbarCreatedMessage = platform::registerWindowMessage(platform::kTaskbarCreatedMessage); }

bool onMainWindowCreate(platform::WindowHandle window) {
    platform::sweepTrayIcons();
    mainWindow = window;
    fillTrayIconData(window);
    platform::TrayIconData copy = trayIconData;
    return platform::shellNotifyIcon(platform::NIM_ADD, &copy);
}

void showBalloon(const char* text) {
    platform::TrayIconData copy = trayIconData;
    copy.flags = platform::NIF_ICON | platform::NIF_TIP | platform::NIF_INFO;
    copyCutUnits(copy.info, sizeof copy.info, text ? text : "", 256);
    platform::shellNotifyIcon(platform::NIM_MODIFY, &copy);
}

void showServiceStarted() {
    serviceRunning.store(1);
    setServiceIcon(kIconRunning);
    if (silentmode.load()) return;
    char balloon[kTextBytes * 2];
    if (restartNotice.load()) {
        std::snprintf(balloon, sizeof balloon, "%s %s", kProgramName, texts.alreadyRestarted);
        restartNotice.store(0);
    } else {
        std::snprintf(balloon, sizeof balloon, "%s %s", kProgramName, texts.turnedOn);
    }
    showBalloon(balloon);
}

void showServiceStopped() {
    serviceRunning.store(0);
    setServiceIcon(kIconStopped);
    if (silentmode.load() || restartNotice.load()) return;
    char balloon[kTextBytes * 2];
    std::snprintf(balloon, sizeof balloon, "%s %s", kProgramName, texts.turnedOff);
    showBalloon(balloon);
}

void showAboutBox() {
    if (aboutBoxOpen.exchange(1)) return;
    aboutBoxOpen.notify_all();
    buildTextTable(currentLanguage.load());
    TextHolder text(duplicateText(debugMode.load() ? texts.aboutLong : texts.aboutShort));
    const std::pair<const char*, const char*> fields[] = {
        {"=KestrovanName=", kProgramName},
        {"=ServerVersion=", kServiceVersion},
        {"=MonitorVersion=", kMonitorVersion},
        {"=Publisher=", kPublisher},
    };
    for (const auto& [needle, value] : fields) {
        if (text) text.reset(replaceAll(text.get(), needle, value));
    }
    clearInstalledComponents();
    listInstalledComponents(copyFolderPath);
    TextHolder components(utf16ToUtf8(installedComponents));
    if (text) text.reset(replaceAll(text.get(), "=InstallerVersion=", components ? components.get() : ""));
    startCheatCodeRecogniser();
    char caption[256];
    std::snprintf(caption, sizeof caption, "%s", kAboutCaption);
    platform::MessageBoxParams params{caption, text ? text.get() : "", kIconBase,
                                      platform::MB_USERICON | platform::MB_SETFOREGROUND};
    platform::messageBoxIndirect(&params);
    aboutBoxOpen.store(0);
}

void quitMonitor() {
    // WM_CLOSE, WM_DESTROY, the menu and the channel may all ask; the first one quits.
    if (quitDone.exchange(1) == 0) {
        stopAction();
        sendSuicideInstruction(kWatchdogName);
        platform::TrayIconData copy = trayIconData;
        platform::shellNotifyIcon(platform::NIM_DELETE, &copy);
        std::memset(&trayIconData, 0, sizeof trayIconData);
        trayIconData.size = sizeof trayIconData;
    }
    if (std::this_thread::get_id() == uiThread) {
        platform::postQuitMessage(0);
    } else if (mainWindow != 0) {
        platform::postMessage(mainWindow, kQuitLoopMessage, 0, 0);
    }
}

int64_t monitorWindowProc(platform::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (taskbarCreatedMessage != 0 && message == taskbarCreatedMessage) {
        platform::TrayIconData copy = trayIconData;
        if (!platform::shellNotifyIcon(platform::NIM_ADD, &copy)) logNormal("Add icon: ", "fail");
        return platform::defWindowProc(window, message, wParam, lParam);
    }
    switch (message) {
    case kTrayCallback:
        if (lParam == platform::WM_LBUTTONDBLCLK) {
            showAboutBox();
            return 0;
        }
        if (lParam == platform::WM_RBUTTONDOWN) {
            showPopupMenu();
            return 0;
        }
        if (lParam == platform::kTrayIconUnseen) {
            // Said once, and shown even in silent mode: without it the user would not
            // know the program runs, nor how to reach its menu.
            logNormal("Tray host: ", "none, the menu is offered through a notice");
            showBalloon(texts.trayUnseen);
            return 0;
        }
        return platform::defWindowProc(window, message, wParam, lParam);
    case kQuitLoopMessage: platform::postQuitMessage(0); return 0;
    case platform::WM_COMMAND: return onCommand(window, wParam, lParam);
    case platform::WM_COPYDATA:
        onCopyData(reinterpret_cast<const platform::CopyData*>(lParam));
        return platform::defWindowProc(window, message, wParam, lParam);
    case platform::WM_CLOSE:
    case platform::WM_DESTROY: quitMonitor(); return 0;
    default: return platform::defWindowProc(window, message, wParam, lParam);
    }
}
