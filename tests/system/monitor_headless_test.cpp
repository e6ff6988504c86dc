// The monitor headless, with the real service and worker in a sandbox: tray icon and
// balloons, the menu by state, commands and instructions, the About box, debug mode
// and screenshots, all through the main window's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Channel.h"
#include "KestrovanMonitor/monitor_process.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/rootstore.h"
#include "service_client.h"
#include "support/sandbox.h"

using monitortest::MonitorProcess;
using monitortest::ShellState;
using monitortest::waitUntil;

namespace {

constexpr uint32_t kStop = 61001, kStart = 61002, kRestart = 61003, kAbout = 61004;
constexpr uint32_t kDebugOn = 61005, kSystemHint = 61011, kScreenshots = 61012, kDebugOff = 61015;
constexpr uint32_t kTrad = 61007, kEnglish = 61008, kSimp = 61010, kJapanese = 61013, kQuit = 40003;

class MonitorHeadless : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        sandbox.writeLogIni(sandbox.path("log/Kestrovan.log"));
        ASSERT_TRUE(platform::makeFolders(sandbox.path("log").c_str()));
    }
    std::string log() const { return monitortest::sandboxLog(sandbox); }
    bool waitLog(const std::string& text, int timeoutMs = 10000) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, timeoutMs);
    }
    std::string configText() const {
        return testsupport::readFile(sandbox.path("ProgramData/TarvikKestrovan/TarvikKestrovanConfig"));
    }
    std::string iniPath() const { return platform::knownFolder(platform::KnownFolder::UserTemp) + "/TarvikKestrovan.ini"; }
    std::string desktop() const { return platform::knownFolder(platform::KnownFolder::Desktop); }
    // The argument of the one service running now, once there is one.
    std::string serviceArgument() const {
        std::string argument;
        waitUntil([&] {
            auto pids = monitortest::programPids("TarvikKestrovan");
            if (pids.size() != 1) return false;
            auto args = monitortest::processArguments(pids[0]);
            if (args.size() < 2) return false;
            argument = args[1];
            return true;
        });
        return argument;
    }
    size_t balloonCount(const std::string& text) const {
        size_t n = 0;
        for (const auto& b : monitortest::readShellState(sandbox).balloons) n += b == text;
        return n;
    }

    testsupport::Sandbox sandbox;
};

TEST_F(MonitorHeadless, StopStartAndRestartWithTheirBalloonsAndIcons) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));
    EXPECT_EQ(serviceArgument(), "0");
    ShellState state = monitor.state();
    ASSERT_EQ(state.tray.size(), 1u);
    EXPECT_EQ(state.tray[0].tip, "TarvikKestrovan");
    EXPECT_EQ(state.tray[0].icon, 104);

    monitor.commandSync(kStop);
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned off"));
    EXPECT_TRUE(waitUntil([&] { return monitor.state().icon() == 105; }));
    EXPECT_TRUE(monitortest::programPids("TarvikKestrovan").empty());
    EXPECT_TRUE(waitLog("Click Kestrovan Stop"));
    monitortest::letKeeperSettle();

    monitor.commandSync(kStart);
    EXPECT_TRUE(waitUntil([&] { return balloonCount("TarvikKestrovan turned on") == 2; }));
    EXPECT_EQ(serviceArgument(), "0");
    EXPECT_TRUE(waitUntil([&] { return monitor.state().icon() == 104; }));

    monitor.commandSync(kRestart);
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan already restarted"));
    EXPECT_EQ(serviceArgument(), "0");
    // The restart's stop shows no balloon: still the one of the Stop command.
    EXPECT_EQ(balloonCount("TarvikKestrovan turned off"), 1u);
    EXPECT_EQ(monitor.quit(), 0);
    EXPECT_TRUE(monitortest::programPids("TarvikKestrovan").empty());
    EXPECT_TRUE(waitUntil([] { return monitortest::programPids("TarvikKestrovanWorker").empty(); }));
    EXPECT_TRUE(monitor.state().tray.empty());
}

TEST_F(MonitorHeadless, MenuFollowsServiceStateAndDebugMode) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));

    ShellState menu = monitor.menu();
    EXPECT_EQ(menu.commands(), (std::vector<uint32_t>{kStop, kRestart, kSystemHint, kAbout, kQuit}));
    std::vector<std::string> layout;
    for (const auto& line : menu.menu) layout.push_back(line.kind + ":" + line.text + (line.checked ? "*" : ""));
    EXPECT_EQ(layout, (std::vector<std::string>{"item:Stop", "item:Restart", "submenu:Language", "subitem:TradChinese",
                                                "subitem:English*", "subitem:Japanese", "subitem:SimpChinese",
                                                "item:System hint*", "item:About", "separator:", "item:Quit"}));

    monitor.commandSync(kStop);
    ASSERT_TRUE(waitUntil([&] { return monitor.state().icon() == 105; }));
    EXPECT_EQ(monitor.menu().commands(), (std::vector<uint32_t>{kStart, kSystemHint, kAbout, kQuit}));

    monitor.commandSync(kDebugOn);
    menu = monitor.menu();
    EXPECT_EQ(menu.commands(), (std::vector<uint32_t>{kStart, kSystemHint, kAbout, kScreenshots, kDebugOff, kQuit}));
    ASSERT_NE(menu.entry(kScreenshots), nullptr);
    EXPECT_FALSE(menu.entry(kScreenshots)->checked);
    monitor.commandSync(kScreenshots);
    EXPECT_TRUE(monitor.menu().entry(kScreenshots)->checked);
    EXPECT_EQ(configText(), "isScreenShot=true\r\nsilentmode=false\r\nautocheckupdate=true\r\n");
}

TEST_F(MonitorHeadless, SystemHintSilencesServiceBalloonsAndIsWritten) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));
    EXPECT_EQ(configText(), "isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n");

    monitor.commandSync(kSystemHint);
    EXPECT_EQ(configText(), "isScreenShot=false\r\nsilentmode=true\r\nautocheckupdate=true\r\n");
    EXPECT_FALSE(monitor.menu().entry(kSystemHint)->checked);

    // Silent: neither the restart's balloon nor a stop balloon, and the restart notice
    // waits for the next started balloon that is shown.
    size_t before = monitor.state().balloons.size();
    monitor.commandSync(kRestart);
    EXPECT_EQ(serviceArgument(), "0");
    monitor.commandSync(kStop);
    EXPECT_TRUE(waitUntil([&] { return monitor.state().icon() == 105; }));
    EXPECT_EQ(monitor.state().balloons.size(), before);

    monitor.commandSync(kSystemHint);
    EXPECT_EQ(configText(), "isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n");
    monitor.commandSync(kStart);
    EXPECT_TRUE(monitor.waitBalloon("TarvikKestrovan already restarted"));
    EXPECT_EQ(balloonCount("TarvikKestrovan turned on"), 1u);
}

TEST_F(MonitorHeadless, LanguageSwitchShowsItsBalloonAndRenamesTheMenu) {
    MonitorProcess monitor(sandbox, {"LANG=zh_TW.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan 已啟動"));
    EXPECT_TRUE(waitLog("Language: Language_TradChinese"));
    ShellState menu = monitor.menu();
    EXPECT_EQ(menu.entry(kStop)->text, "停止");
    EXPECT_TRUE(menu.entry(kTrad)->checked);

    struct Case {
        uint32_t command;
        const char* balloon;
        const char* stopText;
    };
    const Case cases[] = {
        {kEnglish, "Switch toEnglish", "Stop"},
        {kJapanese, "に切り替え日本語", "停止する"},
        {kSimp, "切换至简体中文", "停止"},
        {kTrad, "切換至繁體中文", "停止"},
    };
    for (const Case& c : cases) {
        monitor.commandSync(c.command);
        EXPECT_TRUE(monitor.state().hasBalloon(c.balloon)) << c.balloon;
        menu = monitor.menu();
        EXPECT_EQ(menu.entry(kStop)->text, c.stopText) << c.balloon;
        EXPECT_TRUE(menu.entry(c.command)->checked) << c.balloon;
    }
    // Also in silent mode, and the language is never written.
    monitor.commandSync(kSystemHint);
    monitor.commandSync(kEnglish);
    EXPECT_EQ(balloonCount("Switch toEnglish"), 2u);
    EXPECT_EQ(configText().find("anguage"), std::string::npos);
}

TEST_F(MonitorHeadless, LocaleDecidesTheLanguageAtStart) {
    struct Case {
        const char* lang;
        const char* logLine;
        const char* quitText;
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "Language: Language_Japan", "中止"},
        {"de_DE.UTF-8", "Language (default): Language_English", "Quit"},
        {"zh_CN.UTF-8", "Language: Language_SimpChinese", "退出"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(sandbox.path("log/Kestrovan.log"), "");
        MonitorProcess monitor(sandbox, {std::string("LANG=") + c.lang, "LC_ALL=", "LC_CTYPE="});
        ASSERT_TRUE(monitor.waitReady()) << c.lang;
        EXPECT_TRUE(waitLog(c.logLine)) << c.lang;
        ShellState menu = monitor.menu();
        ASSERT_NE(menu.entry(kQuit), nullptr) << c.lang;
        EXPECT_EQ(menu.entry(kQuit)->text, c.quitText) << c.lang;
        EXPECT_EQ(monitor.quit(), 0);
    }
}

TEST_F(MonitorHeadless, InstructionsAreComparedExactly) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));
    const char* window = "TarvikKestrovanMonitor.exe";

    sendIPCMsgWin("MonitorTest", window, "KestrovanInstruction_StartNow");
    EXPECT_TRUE(waitLog("Receive unknow instruction: KestrovanInstruction_StartNow"));
    EXPECT_TRUE(waitLog("Receive unknow message: "));

    sendIPCMsgWin("MonitorTest", window, "KestrovanInstruction_Stop");
    EXPECT_TRUE(waitUntil([&] { return monitor.state().icon() == 105; }));
    monitortest::letKeeperSettle();
    sendIPCMsgWin("MonitorTest", window, "KestrovanInstruction_MonitorStart");
    EXPECT_TRUE(waitUntil([&] { return monitor.state().icon() == 104; }));
    EXPECT_EQ(serviceArgument(), "0");
    EXPECT_TRUE(waitLog("Receive COPYDATA message: KestrovanInstruction_MonitorStart"));

    // A block that is not a sealed message is refused.
    std::string junk = "From=\"x\"";
    platform::CopyData copy{0, static_cast<uint32_t>(junk.size() + 1), junk.c_str()};
    platform::sendMessage(monitor.window(), platform::WM_COPYDATA, 0, reinterpret_cast<int64_t>(&copy));
    EXPECT_TRUE(waitLog("Verify KestrovanMessage fail"));

    sendIPCMsgWin("MonitorTest", window, "KestrovanInstruction_Suicide");
    EXPECT_EQ(monitor.waitExit(20000), 0);
    EXPECT_TRUE(monitortest::programPids("TarvikKestrovan").empty());
}

TEST_F(MonitorHeadless, AboutBoxKeySequenceAndDebugMode) {
    monitortest::writeFileMakingFolders(sandbox.path("ProgramData/TarvikKestrovan/Card/DisplayName.txt"), "Kestrovan Card");
    monitortest::writeFileMakingFolders(sandbox.path("ProgramData/TarvikKestrovan/Card/Version.txt"), "2.1.0");
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));
    testsupport::writeFile(sandbox.path("log/Kestrovan.log"), "");

    monitor.trayClick(platform::WM_LBUTTONDBLCLK);
    ASSERT_TRUE(waitUntil([&] { return monitor.state().boxOpen; }));
    monitor.trayClick(platform::WM_LBUTTONDBLCLK);  // ignored while the box is open
    ShellState state = monitor.state();
    EXPECT_EQ(state.boxes, 1u);
    EXPECT_EQ(state.boxCaption, "TarvikKestrovan Monitor");
    EXPECT_EQ(state.boxText.find("Kestrovan Card Version:2.1.0 \n"), 0u) << state.boxText;
    EXPECT_NE(state.boxText.find("Copyright"), std::string::npos);
    EXPECT_EQ(state.boxText.find("1.0.23.0510"), std::string::npos);
    ASSERT_NE(platform::findWindow(nullptr, "TarvikKestrovan Monitor"), 0u);

    // The start of sequence 1, then sequence 2 in full.
    monitortest::typeKeys(sandbox, {"24", "23", "24", "51", "5A", "50", "57", "4B", "54"});
    ASSERT_TRUE(waitUntil([&] { return monitor.state().hasBalloon("Turn on debug mode"); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return !monitor.state().boxOpen; }));
    EXPECT_FALSE(testsupport::readFile(iniPath()).empty());
    EXPECT_NE(log().find("User pressed: 5A"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(iniPath()),
              "[TarvikKestrovan]\nLog File=" + desktop() + "/KestrovanLog/TarvikKestrovan.txt\nLog Level=5");

    // Reopened, the box carries the versions.
    monitor.trayClick(platform::WM_LBUTTONDBLCLK);
    ASSERT_TRUE(waitUntil([&] { return monitor.state().boxOpen && monitor.state().boxes == 2; }));
    state = monitor.state();
    EXPECT_EQ(state.boxText.find("Kestrovan Card Version:2.1.0 \n"), 0u);
    EXPECT_NE(state.boxText.find("1.0.23.0510"), std::string::npos);
    EXPECT_NE(state.boxText.find("1.0.20.0309"), std::string::npos);
    platform::postMessage(platform::findWindow(nullptr, "TarvikKestrovan Monitor"), platform::WM_CLOSE, 0, 0);
    EXPECT_TRUE(waitUntil([&] { return !monitor.state().boxOpen; }));
}

TEST_F(MonitorHeadless, KeysWithoutAnAboutBoxDoNothing) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    monitor.command(kAbout);
    ASSERT_TRUE(waitUntil([&] { return monitor.state().boxOpen; }));
    platform::postMessage(platform::findWindow(nullptr, "TarvikKestrovan Monitor"), platform::WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return !monitor.state().boxOpen; }));
    testsupport::writeFile(sandbox.path("log/Kestrovan.log"), "");
    monitortest::typeKeys(sandbox, {"51", "5A", "50", "57", "4B", "54"});
    // The recogniser is idle; the hotkey thread is not armed: nobody reads the keys.
    platform::sleepMs(1500);
    EXPECT_EQ(monitor.state().keysServed, 0u);
    EXPECT_EQ(log().find("User pressed: "), std::string::npos);
    EXPECT_EQ(testsupport::readFile(iniPath()), "");
}

TEST_F(MonitorHeadless, DebugToggleWritesTheIniAndFlipsTheServiceLogging) {
    // No shared ini: nothing logs until debug mode is on.
    std::remove(sandbox.path("Windows/TarvikKestrovan.ini").c_str());
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    // Its channel window comes early in its start-up; the pulse must find the whole
    // start-up over, the watcher included, which starts right after the ports: a TLS
    // connection (answered, or closed for want of a form) says they are up.
    int curlCode = -1;
    ASSERT_TRUE(waitUntil([&] {
        curlCode = servicetest::send(servicetest::Request{}).curlCode;
        return curlCode == 0 || curlCode == 52;
    }, 15000)) << "curl code " << curlCode;
    platform::sleepMs(300);
    std::string serviceLog = desktop() + "/KestrovanLog";
    auto logText = [&] {
        std::string text;
        for (const auto& name : testsupport::listDir(serviceLog)) text += testsupport::readFile(serviceLog + "/" + name);
        return text;
    };

    monitor.commandSync(kDebugOn);
    EXPECT_TRUE(monitor.state().hasBalloon("Turn on debug mode"));
    EXPECT_NE(testsupport::readFile(iniPath()), "");
    EXPECT_TRUE(waitUntil([&] { return logText().find("[TarvikKestrovan][Normal] Log state: Enable") != std::string::npos; }));

    monitor.commandSync(kDebugOff);
    EXPECT_TRUE(monitor.state().hasBalloon("Turn off debug mode"));
    EXPECT_FALSE(testsupport::readFile(iniPath()).size() > 0);
    EXPECT_TRUE(waitUntil([&] { return logText().find("[TarvikKestrovan][Normal] Log state: Disable") != std::string::npos; }));
    EXPECT_EQ(monitor.quit(), 0);

    // The next start is not in debug mode: no debug entries in its menu.
    MonitorProcess again(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(again.waitReady());
    EXPECT_EQ(again.menu().entry(kDebugOff), nullptr);
}

TEST_F(MonitorHeadless, PrintScreenWritesOnePngPerPress) {
    monitortest::writeFileMakingFolders(sandbox.path("ProgramData/TarvikKestrovan/TarvikKestrovanConfig"),
                           "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=true\r\n");
    MonitorProcess monitor(sandbox, {"LANG=zh_TW.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    // Held for two seconds: one capture.
    monitortest::typeKeys(sandbox, {"2C 2000"});
    ASSERT_TRUE(waitUntil([&] { return monitor.state().keysServed == 1; }, 15000));
    ShellState state = monitor.state();
    EXPECT_EQ(state.captures, 1u);
    const std::string prefix = desktop() + "/TarvikKestrovan 螢幕截圖 ";
    EXPECT_EQ(state.capturePath.rfind(prefix, 0), 0u) << state.capturePath;
    EXPECT_EQ(state.capturePath.size(), prefix.size() + std::string("2024-01-15 13-55-47.png").size());
    EXPECT_EQ(testsupport::readFile(state.capturePath).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(monitor.waitBalloon("已成功輸出 " + state.capturePath + " 至桌面"));

    // A second press in another second writes a second file.
    platform::sleepMs(1100);
    monitortest::typeKeys(sandbox, {"2C"});
    ASSERT_TRUE(waitUntil([&] { return monitor.state().captures == 2; }, 15000));
    EXPECT_NE(monitor.state().capturePath, state.capturePath);
    size_t pngs = 0;
    for (const auto& name : testsupport::listDir(desktop())) pngs += name.size() > 4 && name.substr(name.size() - 4) == ".png";
    EXPECT_EQ(pngs, 2u);
}

TEST_F(MonitorHeadless, PrintScreenIsIgnoredWhileDisarmed) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    monitortest::typeKeys(sandbox, {"2C"});
    platform::sleepMs(1000);
    EXPECT_EQ(monitor.state().captures, 0u);
    EXPECT_EQ(monitor.state().keysServed, 0u);
}

TEST_F(MonitorHeadless, FirstStartForAUserGivesTheRootsToItsBrowsersOnce) {
    std::string database = platform::rootStoreNssDatabase();
    auto userDatabaseHolds = [&] {
        std::string out = sandbox.path("nss.txt");
        return std::system(("certutil -L -d 'sql:" + database + "' > '" + out + "' 2>&1").c_str()) == 0 &&
               monitortest::countOf(testsupport::readFile(out), "kestrovan-root-") == 2;
    };
    {
        MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
        ASSERT_TRUE(monitor.waitReady());
        EXPECT_TRUE(waitLog("Import root CA for: " + database));
        EXPECT_TRUE(waitUntil(userDatabaseHolds, 20000)) << log();
        EXPECT_TRUE(waitLog("Root CA store took the roots: user database " + database, 20000));
        EXPECT_EQ(monitor.quit(), 0);
    }
    // The user took the roots out again: the next start leaves that alone.
    ASSERT_EQ(std::system(("certutil -D -d 'sql:" + database + "' -n \"$(certutil -L -d 'sql:" + database +
                           "' | grep -o 'kestrovan-root-[0-9a-f]*' | head -1)\"").c_str()),
              0);
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    ASSERT_TRUE(monitor.waitBalloon("TarvikKestrovan turned on"));
    EXPECT_EQ(monitortest::countOf(log(), "Import root CA for: "), 1u);
    EXPECT_EQ(monitor.quit(), 0);
}

TEST_F(MonitorHeadless, AScreenshotOrLogFolderThatCannotBeWrittenIsReportedAsAFailure) {
    monitortest::writeFileMakingFolders(sandbox.path("ProgramData/TarvikKestrovan/TarvikKestrovanConfig"),
                                        "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=true\r\n");
    // A file where the desktop folder should be: nothing can be written there.
    std::string blocked = desktop();
    ASSERT_TRUE(platform::removeEmptyFolder(blocked.c_str()));
    testsupport::writeFile(blocked, "not a folder");
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());

    monitortest::typeKeys(sandbox, {"2C"});
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& b : monitor.state().balloons) {
            if (b.rfind("Output TarvikKestrovan Screenshots ", 0) == 0) return true;
        }
        return false;
    }, 15000)) << log();
    for (const auto& b : monitor.state().balloons) {
        if (b.rfind("Output ", 0) == 0) {
            EXPECT_NE(b.find(".png to desktop failed"), std::string::npos) << b;
        }
    }
    EXPECT_TRUE(waitLog("[Warning] Screenshot fail: "));

    monitor.commandSync(kDebugOn);
    EXPECT_TRUE(monitor.waitBalloon("Debug mode is on, but KestrovanLog could not be written")) << log();
    // No ini file that would send the programs' logs nowhere.
    EXPECT_EQ(platform::pathKind(iniPath().c_str()), platform::PathKind::Missing);
}

}  // namespace
