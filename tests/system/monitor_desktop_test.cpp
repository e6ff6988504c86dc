// The monitor on a real X desktop: a private Xvfb server with a bare system tray, the
// mouse and keyboard driven by xdotool. Each step leaves a picture of the screen in
// the folder "monitor_desktop_screens" beside the test's output (or in
// KESTROVAN_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KestrovanMonitor/monitor_process.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "service_client.h"
#include "support/sandbox.h"

using monitortest::MonitorProcess;
using monitortest::waitUntil;

namespace {

constexpr uint32_t kScreenshots = 61012;

// The program's full path when it is on PATH; empty otherwise.
std::string onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + program;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A child that dies with the test, so an aborted test leaves no X server behind.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}, int keepFd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& entry : extraEnv) putenv(const_cast<char*>(entry.c_str()));
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (keepFd < 0) dup2(devNull, STDIN_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

struct TrayIcon {
    int x = 0, y = 0, width = 0, height = 0;
};

// Width and height from a PNG file's header; 0 when it is not a PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& path) {
    std::string png = testsupport::readFile(path);
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto word = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {word(16), word(20)};
}

class MonitorDesktop : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(KESTROVAN_DESKTOP_SHELL)
        GTEST_SKIP() << "the monitor was built without the desktop shell";
#endif
        if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        xvfb_ = onPath("Xvfb");
        xdotool_ = onPath("xdotool");
        trayhost_ = monitortest::buildDir() + "/tests-bin/kestrovan-trayhost";
        if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed";
        if (xdotool_.empty()) GTEST_SKIP() << "xdotool is not installed";
        if (access(trayhost_.c_str(), X_OK) != 0) GTEST_SKIP() << "kestrovan-trayhost was not built";

        sandbox.writeLogIni(sandbox.path("log/Kestrovan.log"));
        ASSERT_TRUE(platform::makeFolders(sandbox.path("log").c_str()));
        const char* screens = std::getenv("KESTROVAN_SCREENSHOT_DIR");
        screens_ = screens && *screens ? screens : (std::filesystem::current_path() / "monitor_desktop_screens").string();
        ASSERT_TRUE(platform::makeFolders(screens_.c_str()));

        ASSERT_TRUE(startDisplay(true));
    }

    // A display of its own, as at a log-in: the server picks a free number and writes
    // it to the pipe; with a tray, the bare tray host docks the icons.
    bool startDisplay(bool withTray) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return false;
        xvfbPid_ = spawn({xvfb_, "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1024x768x24", "-nolisten",
                          "tcp"},
                         {}, pipeFds[1]);
        close(pipeFds[1]);
        std::string number;
        fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        waitUntil([&] {
            char c;
            while (read(pipeFds[0], &c, 1) == 1) {
                if (c == '\n') return true;
                number += c;
            }
            return false;
        }, 15000);
        close(pipeFds[0]);
        EXPECT_FALSE(number.empty()) << "Xvfb did not start";
        if (number.empty()) return false;
        display_ = ":" + number;
        if (!withTray) return true;
        trayStatus_ = sandbox.path("tray-status-" + number);
        trayPid_ = spawn({trayhost_, trayStatus_}, {"DISPLAY=" + display_});
        bool up = waitUntil([&] { return access(trayStatus_.c_str(), F_OK) == 0; });
        EXPECT_TRUE(up) << "no system tray";
        return up;
    }

    // The end of the session: the tray and the X server go.
    void endDisplay() {
        endChild(trayPid_);
        endChild(xvfbPid_);
        trayPid_ = xvfbPid_ = -1;
    }

    void TearDown() override {
        monitor_.reset();
        endDisplay();
        endChild(notifyPid_);
        endChild(busPid_);
    }

    // The monitor with the desktop shell on the test's display, with no session bus
    // unless the test started one, so the icon docks in the tray (the way of the
    // classic panels).
    void startMonitor() {
        std::string bus = busAddress_.empty() ? "unix:path=" + sandbox.path("run/no-session-bus") : busAddress_;
        // The one before goes first: its end takes every program of the sandbox with it.
        monitor_.reset();
        monitor_ = std::make_unique<MonitorProcess>(
            sandbox, std::vector<std::string>{"KESTROVAN_SHELL=desktop", "DISPLAY=" + display_, "LANG=C.UTF-8",
                                              "LC_ALL=", "WAYLAND_DISPLAY=",
                                              // No accessibility bus on a bare X server.
                                              "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=" + bus});
    }

    // A private session bus with the bare notification service on it.
    bool startNotifications() {
        std::string dbus = onPath("dbus-daemon");
        std::string host = monitortest::buildDir() + "/tests-bin/kestrovan-notifyhost";
        if (dbus.empty() || access(host.c_str(), X_OK) != 0) return false;
        platform::makeFolders(sandbox.path("run").c_str());
        busAddress_ = "unix:path=" + sandbox.path("run/session-bus");
        busPid_ = spawn({dbus, "--nofork", "--session", "--address=" + busAddress_});
        if (!waitUntil([&] { return access(sandbox.path("run/session-bus").c_str(), F_OK) == 0; })) return false;
        notices_ = sandbox.path("notices");
        notifyPid_ = spawn({host, notices_}, {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_});
        return waitUntil([&] { return access(notices_.c_str(), F_OK) == 0; });
    }
    std::string notices() const { return testsupport::readFile(notices_); }

    // The service, the monitor and the watchdog of this sandbox are all gone.
    bool systemGone(int timeoutMs = 20000) const {
        return waitUntil([] {
            for (const char* name : {"TarvikKestrovan", "TarvikKestrovanMonitor", "TarvikKestrovanWorker"}) {
                if (!monitortest::programPids(name).empty()) return false;
            }
            return true;
        }, timeoutMs);
    }

    TrayIcon waitTrayIcon() {
        TrayIcon icon;
        waitUntil([&] {
            std::istringstream in(testsupport::readFile(trayStatus_));
            std::string kind, window;
            return static_cast<bool>(in >> kind >> window >> icon.x >> icon.y >> icon.width >> icon.height) &&
                   kind == "icon" && icon.width > 0;
        }, 15000);
        return icon;
    }

    // The mapped top-level windows of the display, one line each.
    std::string windows() const {
        std::string out = sandbox.path("windows.txt");
        std::string command = "DISPLAY=" + display_ + " '" + trayhost_ + "' --windows > '" + out + "'";
        return std::system(command.c_str()) == 0 ? testsupport::readFile(out) : "";
    }
    // The id of the popup menu on screen, empty when none: an override-redirect window
    // of the monitor taller than a balloon (a balloon is one or two lines of text).
    std::string popupMenuWindow() const {
        std::istringstream lines(windows());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string kind, id, name;
            int overrideRedirect = 0, x = 0, y = 0, width = 0, height = 0;
            if (!(in >> kind >> id >> overrideRedirect >> x >> y >> width >> height)) continue;
            std::getline(in >> std::ws, name);
            if (overrideRedirect == 1 && x >= 0 && y >= 0 && height > 100 && name == "TarvikKestrovanMonitor") return id;
        }
        return "";
    }
    bool waitWindow(const std::string& title, bool shown, int timeoutMs = 15000) const {
        return waitUntil([&] { return (windows().find(" " + title + "\n") != std::string::npos) == shown; },
                         timeoutMs);
    }

    bool xdotool(const std::string& arguments) const {
        std::string command = "DISPLAY=" + display_ + " timeout 30 '" + xdotool_ + "' " + arguments;
        return std::system(command.c_str()) == 0;
    }
    // Each key held long enough for the monitor's key scan (50 ms) to see it.
    bool typeSlowly(const std::vector<std::string>& keys) const {
        std::string arguments;
        for (const auto& key : keys) arguments += " keydown " + key + " sleep 0.2 keyup " + key + " sleep 0.2";
        return xdotool(arguments);
    }

    void screenshot(const std::string& name) const {
        std::string path = screens_ + "/" + name + ".png";
        std::string command = "DISPLAY=" + display_ + " '" + trayhost_ + "' --capture '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << path;
    }

    std::string log() const { return monitortest::sandboxLog(sandbox); }
    std::string iniPath() const { return platform::knownFolder(platform::KnownFolder::UserTemp) + "/TarvikKestrovan.ini"; }
    std::string desktop() const { return platform::knownFolder(platform::KnownFolder::Desktop); }

    testsupport::Sandbox sandbox;
    std::unique_ptr<MonitorProcess> monitor_;
    std::string xvfb_, xdotool_, trayhost_, screens_, display_, trayStatus_, busAddress_, notices_;
    pid_t xvfbPid_ = -1, trayPid_ = -1, busPid_ = -1, notifyPid_ = -1;
};

TEST_F(MonitorDesktop, TrayIconAboutBoxAndKeySequence) {
    startMonitor();
    TrayIcon icon = waitTrayIcon();
    ASSERT_GT(icon.width, 0) << "the tray icon never docked";
    // Served, so that the menu below is the one of a running service.
    ASSERT_TRUE(monitor_->waitService());
    screenshot("1-tray-icon");
    std::string centre;

    // A double click that comes while the icon is still settling into the tray finds
    // nothing, and the tray may have moved it since: each try reads where it is now.
    // Another double click is harmless, a second About request being ignored.
    bool boxShown = false;
    for (int attempt = 0; attempt < 5 && !boxShown; ++attempt) {
        icon = waitTrayIcon();
        centre = std::to_string(icon.x + icon.width / 2) + " " + std::to_string(icon.y + icon.height / 2);
        ASSERT_TRUE(xdotool("mousemove " + centre + " sleep 0.3 click --repeat 2 --delay 80 1"));
        boxShown = waitWindow("TarvikKestrovan Monitor", true, 4000);
    }
    ASSERT_TRUE(boxShown) << windows() << log();
    EXPECT_NE(platform::findWindow(nullptr, "TarvikKestrovan Monitor"), 0u);
    screenshot("2-about-box");

    // The menu beside the open box: the box holds up nothing of the tray.
    ASSERT_TRUE(xdotool("mousemove " + centre + " click 3"));
    std::string menu;
    EXPECT_TRUE(waitUntil([&] { return !(menu = popupMenuWindow()).empty(); }, 10000)) << windows();
    platform::sleepMs(300);  // drawn
    screenshot("3-menu-and-about-box");
    ASSERT_TRUE(xdotool("key Escape"));
    EXPECT_TRUE(waitUntil([&] { return windows().find(menu + " ") == std::string::npos; }, 10000)) << windows();

    // Sequence 2, typed while the box is shown, turns debug mode on and closes the box.
    ASSERT_TRUE(typeSlowly({"q", "z", "p", "w", "k", "t"}));
    EXPECT_TRUE(waitWindow("TarvikKestrovan Monitor", false)) << windows();
    EXPECT_TRUE(waitUntil([&] { return !testsupport::readFile(iniPath()).empty(); }));
    EXPECT_NE(log().find("User pressed: 5A"), std::string::npos);
    screenshot("4-debug-mode-on");
    EXPECT_EQ(monitor_->quit(), 0);
}

TEST_F(MonitorDesktop, PrintScreenWritesOnePngPerPress) {
    monitortest::writeFileMakingFolders(sandbox.path("ProgramData/TarvikKestrovan/TarvikKestrovanConfig"),
                                        "isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n");
    startMonitor();
    ASSERT_GT(waitTrayIcon().width, 0) << "the tray icon never docked";
    auto pictures = [&] {
        std::vector<std::string> out;
        for (const auto& name : testsupport::listDir(desktop())) {
            if (name.rfind("TarvikKestrovan Screenshots ", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".png") == 0) {
                out.push_back(desktop() + "/" + name);
            }
        }
        return out;
    };

    // Disarmed, a press writes nothing; armed from the menu while the monitor runs (the
    // hotkey thread asleep on the setting), the next press is served.
    ASSERT_TRUE(xdotool("keydown Print sleep 0.3 keyup Print"));
    platform::sleepMs(1000);
    EXPECT_TRUE(pictures().empty());
    monitor_->commandSync(kScreenshots);

    // Held for a second and a half: one picture.
    ASSERT_TRUE(xdotool("keydown Print sleep 1.5 keyup Print"));
    ASSERT_TRUE(waitUntil([&] { return pictures().size() == 1; }));
    // The balloon comes 1214 ms after the picture; wait it out and change the second.
    platform::sleepMs(2500);
    EXPECT_EQ(pictures().size(), 1u);
    ASSERT_TRUE(xdotool("keydown Print sleep 0.3 keyup Print"));
    ASSERT_TRUE(waitUntil([&] { return pictures().size() == 2; }));
    platform::sleepMs(1500);
    screenshot("5-after-two-screenshots");
    for (const auto& picture : pictures()) {
        EXPECT_EQ(pngSize(picture), (std::pair<uint32_t, uint32_t>{1024, 768})) << picture;
    }
    EXPECT_EQ(monitor_->quit(), 0);
}

}  // namespace

TEST_F(MonitorDesktop, TheEndOfTheDisplayQuitsInOrderAndTheNextLoginHasItsTrayIcon) {
    startMonitor();
    ASSERT_GT(waitTrayIcon().width, 0) << "the tray icon never docked";
    ASSERT_TRUE(monitor_->waitService());
    ASSERT_TRUE(waitUntil([] { return !monitortest::programPids("TarvikKestrovanWorker").empty(); }));
    std::string ended = display_;

    // The log-out: the monitor quits as from its menu, with the service and the watchdog.
    endDisplay();
    EXPECT_EQ(monitor_->waitExit(20000), 0) << log();
    EXPECT_NE(log().find("Display lost: " + ended), std::string::npos) << log();
    EXPECT_TRUE(systemGone()) << log();
    // Nothing brings it back without a display.
    platform::sleepMs(3000);
    EXPECT_TRUE(systemGone(0)) << log();
    EXPECT_EQ(log().find("Reset!"), std::string::npos) << log();

    // The next log-in: a new display, a new monitor, the icon in the tray again.
    ASSERT_TRUE(startDisplay(true));
    startMonitor();
    EXPECT_GT(waitTrayIcon().width, 0) << "no tray icon after the next log-in\n" << log();
    EXPECT_TRUE(monitor_->waitService());
    screenshot("6-next-login");
    EXPECT_EQ(monitor_->quit(), 0);
}

TEST_F(MonitorDesktop, AMonitorKilledWithItsDisplayIsNotBroughtBackHeadless) {
    startMonitor();
    ASSERT_GT(waitTrayIcon().width, 0) << "the tray icon never docked";
    ASSERT_TRUE(monitor_->waitService());
    ASSERT_TRUE(waitUntil([] { return !monitortest::programPids("TarvikKestrovanWorker").empty(); }));
    // A session that ends by killing its programs: the monitor has no time to quit.
    kill(monitor_->pid(), SIGKILL);
    endDisplay();
    EXPECT_TRUE(waitUntil([&] { return log().find("Display is gone: Stop") != std::string::npos; }, 15000)) << log();
    EXPECT_TRUE(systemGone()) << log();
    EXPECT_EQ(log().find("Reset!"), std::string::npos) << log();
}

TEST_F(MonitorDesktop, WithoutATrayTheMonitorSaysOnceHowToReachItsMenu) {
    endDisplay();
    ASSERT_TRUE(startDisplay(false));
    if (!startNotifications()) GTEST_SKIP() << "dbus-daemon or kestrovan-notifyhost missing";
    startMonitor();
    ASSERT_TRUE(monitor_->waitService());
    const std::string notice = "No tray on this desktop shows the TarvikKestrovan icon.";
    ASSERT_TRUE(waitUntil([&] { return notices().find(notice) != std::string::npos; }, 30000)) << notices() << log();
    EXPECT_EQ(monitortest::countOf(log(), "Tray host: none"), 1u) << log();
    EXPECT_EQ(monitortest::countOf(notices(), notice), 1u) << notices();
    // The notice offers the menu as its click.
    EXPECT_NE(notices().find("\tdefault"), std::string::npos) << notices();
    kill(notifyPid_, SIGUSR1);
    std::string menu;
    EXPECT_TRUE(waitUntil([&] { return !(menu = popupMenuWindow()).empty(); }, 10000)) << windows() << notices();
    platform::sleepMs(300);
    screenshot("7-menu-without-a-tray");
    ASSERT_TRUE(xdotool("key Escape"));
    // Nothing more is said about it.
    platform::sleepMs(2000);
    EXPECT_EQ(monitortest::countOf(notices(), notice), 1u) << notices();
    EXPECT_EQ(monitor_->quit(), 0);
}
