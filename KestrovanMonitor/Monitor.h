#pragma once
// The tray monitor's process-wide state and the entry points its modules call each
// other through. Flags and settings are single bytes or 32-bit words, written by one
// thread and read by others without a lock.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/shell.h"
#include "platform/window.h"

constexpr int32_t Language_TradChinese = 1;
constexpr int32_t Language_English = 2;
constexpr int32_t Language_Japan = 4;
constexpr int32_t Language_SimpChinese = 8;

constexpr const char* kProgramName = "TarvikKestrovan";
constexpr const char* kServiceFile = "TarvikKestrovan.exe";
constexpr const char* kMonitorFile = "TarvikKestrovanMonitor.exe";
constexpr const char* kMonitorClass = "TarvikKestrovanMonitor.exe";
constexpr const char* kWatchdogName = "TarvikKestrovanWatchdog";
constexpr const char* kAboutCaption = "TarvikKestrovan Monitor";
constexpr const char* kServiceVersion = "1.0.23.0510";
constexpr const char* kMonitorVersion = "1.0.20.0309";
constexpr const char* kPublisher = "Tarvik Health Card Services";
constexpr const char* kConfigFileName = "TarvikKestrovanConfig";
constexpr const char* kDebugEventName = "TarvikKestrovan_DEBUG_MODE";

constexpr uint32_t kTrayCallback = platform::WM_USER + 1;
// Ends the message loop when the quit comes from a thread other than the UI thread.
constexpr uint32_t kQuitLoopMessage = platform::WM_USER + 2;

constexpr int kIconBase = 101;
constexpr int kIconRunning = 104;
constexpr int kIconStopped = 105;

// Command identifiers of the main window.
constexpr uint32_t kCmdStop = 61001;
constexpr uint32_t kCmdStart = 61002;
constexpr uint32_t kCmdRestart = 61003;
constexpr uint32_t kCmdAbout = 61004;
constexpr uint32_t kCmdDebugOn = 61005;
constexpr uint32_t kCmdDebugOff = 61006;
constexpr uint32_t kCmdTradChinese = 61007;
constexpr uint32_t kCmdEnglish = 61008;
constexpr uint32_t kCmdSimpChinese = 61010;
constexpr uint32_t kCmdSystemHint = 61011;
constexpr uint32_t kCmdScreenshots = 61012;
constexpr uint32_t kCmdJapanese = 61013;
constexpr uint32_t kCmdDebugOn2 = 61014;
constexpr uint32_t kCmdDebugOff2 = 61015;
constexpr uint32_t kCmdCheckUpdate = 61017;
constexpr uint32_t kCmdAutoUpdate = 61018;
constexpr uint32_t kCmdQuit = 40002;
constexpr uint32_t kCmdQuitMenu = 40003;

// Settings and flags. isScreenShot and aboutBoxOpen have threads asleep on them: whoever
// sets them calls notify_all.
extern std::atomic<uint8_t> isScreenShot;
extern std::atomic<uint8_t> silentmode;
extern std::atomic<uint8_t> autocheckupdate;
extern std::atomic<int32_t> currentLanguage;
extern std::atomic<uint8_t> debugMode;
extern std::atomic<int32_t> requestedState;  // 1 start, 2 stop, 3 restart
extern std::atomic<uint8_t> keeperHold;
extern std::atomic<uint8_t> restartNotice;
extern std::atomic<uint8_t> serviceRunning;
extern std::atomic<uint8_t> userSwitchedOut;
extern std::atomic<uint8_t> aboutBoxOpen;

// Paths and texts built at start.
constexpr size_t kPathBytes = 2048;
extern char runTag[512];
extern char copyFolderPath[kPathBytes];
extern char configFilePath[kPathBytes];
extern char logIniPath[kPathBytes];
extern char logIniText[512];
extern platform::TrayIconData trayIconData;
extern platform::WindowHandle mainWindow;
extern platform::NamedEvent debugStatusUpdateEvent;
extern bool debugEventReady;

// The displayed texts of the current language; one buffer of 512 characters each.
constexpr size_t kTextBytes = 512 * 4;
struct MonitorTexts {
    char start[kTextBytes];
    char stop[kTextBytes];
    char restart[kTextBytes];
    char about[kTextBytes];
    char language[kTextBytes];
    char tradChinese[kTextBytes];
    char english[kTextBytes];
    char japanese[kTextBytes];
    char simpChinese[kTextBytes];
    char systemHint[kTextBytes];
    char screenshots[kTextBytes];
    char debugOff[kTextBytes];
    char debugOn[kTextBytes];
    char quit[kTextBytes];
    char turnedOn[kTextBytes];
    char turnedOff[kTextBytes];
    char alreadyRestarted[kTextBytes];
    char switchTo[kTextBytes];
    char screenshotDone[kTextBytes];
    char version[kTextBytes];
    char aboutShort[kTextBytes];
    char aboutLong[kTextBytes];
    // Beyond the menu's table: failures that the balloons report, and the notice of a
    // desktop without a tray.
    char screenshotFailed[kTextBytes];
    char debugOnFailed[kTextBytes];
    char trayUnseen[kTextBytes];
};
extern MonitorTexts texts;
// Fills the texts from the language; an identifier outside 1, 2, 4, 8 leaves them as they are.
void buildTextTable(int32_t language);
const char* languageIdentifierName(int32_t language);

// Configuration and language (Config.cpp).
int32_t detectLanguage();
int32_t languageFromLocaleName(const char* localeName, bool* isDefault);
void readConfigFile();
void writeConfigFile();

// Tray, menu, About box and window procedure (Tray.cpp).
int64_t monitorWindowProc(platform::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
bool onMainWindowCreate(platform::WindowHandle window);
void registerTaskbarCreated();
void showBalloon(const char* text);
void showServiceStarted();
void showServiceStopped();
void showAboutBox();
void quitMonitor();
void markUiThread();

// Keeper (Keeper.cpp).
void keeperThread();
void stopAction();
void restartAction();
void startAction();

// Debug mode and key sequences (CheatCode.cpp).
struct KestrovanCheatCode {
    int32_t codes[64];
    int32_t length;
    void (*action)();
};
KestrovanCheatCode* newKestrovanCheatCode(const int32_t* inputCheatCode, int32_t maxCount);
// Registers the three sequences and starts the recogniser, once per run.
void startCheatCodeRecogniser();
void toggleDebugMode();
void debugModeOn();
void debugModeOff();
// The recogniser's matching step over a key history, for tests: true when the last
// codes of history equal the sequence.
bool historyEndsWith(const int32_t* history, size_t historyLength, const KestrovanCheatCode* code);

// Screenshots (Screenshot.cpp).
void screenshotThread();
void captureScreenshot();
// "<desktop>/TarvikKestrovan <Screenshots> YYYY-MM-DD HH-MM-SS.png"; false without a
// desktop folder (out then holds the bare file name).
bool screenshotPath(char* out, size_t size);

// Installed component listing (Components.cpp).
constexpr size_t kComponentUnits = 512;
extern char16_t installedComponents[kComponentUnits];
void listInstalledComponents(const char* folder);
void clearInstalledComponents();

// The program (Main.cpp).
int MonitorMain();
