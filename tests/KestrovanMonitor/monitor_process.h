#pragma once
// Whole-program support for the monitor's tests: the real monitor started headless in
// the test's sandbox, its shell state file read back, and clicks sent as the window
// messages a tray would send.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/window.h"
#include "support/sandbox.h"

extern char** environ;

namespace monitortest {

constexpr uint32_t kTrayCallback = platform::WM_USER + 1;

inline std::string buildDir() {
    const char* dir = std::getenv("KESTROVAN_BUILD_DIR");
    return dir && *dir ? dir : KESTROVAN_BUILD_DIR;
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

struct MenuLine {
    std::string kind;  // "item", "separator", "submenu", "subitem"
    uint32_t command = 0;
    bool checked = false;
    std::string text;
};

struct TrayLine {
    uint64_t window = 0;
    uint32_t id = 0;
    int icon = 0;
    std::string tip;
};

// The headless shell's state file, parsed.
struct ShellState {
    std::vector<TrayLine> tray;
    std::vector<std::string> balloons;
    uint32_t menus = 0;
    std::vector<MenuLine> menu;
    bool boxOpen = false;
    uint32_t boxes = 0;
    std::string boxCaption;
    std::string boxText;
    uint32_t captures = 0;
    std::string capturePath;
    uint64_t keysServed = 0;

    bool hasBalloon(const std::string& text) const {
        for (const auto& b : balloons) {
            if (b == text) return true;
        }
        return false;
    }
    int icon() const { return tray.empty() ? -1 : tray.front().icon; }
    std::vector<uint32_t> commands() const {
        std::vector<uint32_t> out;
        for (const auto& m : menu) {
            if (m.kind == "item") out.push_back(m.command);
        }
        return out;
    }
    const MenuLine* entry(uint32_t command) const {
        for (const auto& m : menu) {
            if ((m.kind == "item" || m.kind == "subitem") && m.command == command) return &m;
        }
        return nullptr;
    }
};

inline std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

inline ShellState readShellState(const testsupport::Sandbox& sandbox) {
    ShellState state;
    std::string text = testsupport::readFile(sandbox.path("run/shell/headless-state"));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> f = fields(text.substr(start, end - start));
        start = end + 1;
        const std::string& kind = f[0];
        if (kind == "tray" && f.size() >= 5) {
            state.tray.push_back(TrayLine{std::stoull(f[1]), static_cast<uint32_t>(std::stoul(f[2])), std::stoi(f[3]),
                                          unescape(f[4])});
        } else if (kind == "balloon" && f.size() >= 3) {
            state.balloons.push_back(unescape(f[2]));
        } else if (kind == "menu" && f.size() >= 2) {
            state.menus = static_cast<uint32_t>(std::stoul(f[1]));
        } else if ((kind == "item" || kind == "subitem") && f.size() >= 4) {
            state.menu.push_back(MenuLine{kind, static_cast<uint32_t>(std::stoul(f[1])), f[2] == "1", unescape(f[3])});
        } else if (kind == "separator" || kind == "submenu") {
            state.menu.push_back(MenuLine{kind, 0, false, f.size() > 1 ? unescape(f[1]) : ""});
        } else if (kind == "box" && f.size() >= 5) {
            state.boxOpen = true;
            state.boxes = static_cast<uint32_t>(std::stoul(f[1]));
            state.boxCaption = unescape(f[3]);
            state.boxText = unescape(f[4]);
        } else if (kind == "capture" && f.size() >= 3) {
            state.captures = static_cast<uint32_t>(std::stoul(f[1]));
            state.capturePath = unescape(f[2]);
        } else if (kind == "keys" && f.size() >= 2) {
            state.keysServed = std::stoull(f[1]);
        }
    }
    return state;
}

// Writes a file of the sandbox, making its folders first.
inline void writeFileMakingFolders(const std::string& path, const std::string& text) {
    platform::makeFolders(path.substr(0, path.find_last_of('/')).c_str());
    testsupport::writeFile(path, text);
}

// The keeper looks at the request 600 ms after the service has ended; a Start that
// comes sooner continues the run of starts (next counter) instead of beginning one.
inline void letKeeperSettle() { platform::sleepMs(700); }

// Appends key presses for the headless shell ("51" or "2C 3000": hex code, held ms).
inline void typeKeys(const testsupport::Sandbox& sandbox, const std::vector<std::string>& presses) {
    std::string path = sandbox.path("run/shell/headless-keys");
    std::string text = testsupport::readFile(path);
    for (const auto& press : presses) text += press + "\n";
    testsupport::writeFile(path, text);
}

// Every log file of the sandbox's log folder, joined.
inline std::string sandboxLog(const testsupport::Sandbox& sandbox) {
    std::string text;
    for (const auto& name : testsupport::listDir(sandbox.path("log"))) text += testsupport::readFile(sandbox.path("log/" + name));
    return text;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Pids of the sandbox's processes running the program, the test itself left out.
inline std::vector<uint32_t> programPids(const char* name) {
    std::vector<platform::ProcessEntry> list;
    std::vector<uint32_t> pids;
    if (!platform::listProcesses(&list)) return pids;
    for (const auto& entry : list) {
        if (entry.pid != platform::processId() && platform::sameProgramName(entry.name.c_str(), name, false)) {
            pids.push_back(entry.pid);
        }
    }
    return pids;
}

// The command-line arguments of a process, split at the NULs.
inline std::vector<std::string> processArguments(uint32_t pid) {
    std::string raw = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class MonitorProcess {
public:
    // Starts the monitor of the build (or the given program file) in the current
    // sandbox, headless unless the extra "NAME=value" entries choose KESTROVAN_SHELL.
    explicit MonitorProcess(const testsupport::Sandbox& sandbox, std::vector<std::string> extraEnv = {},
                            std::string program = "")
        : sandbox_(sandbox) {
        if (program.empty()) program = buildDir() + "/bin/TarvikKestrovanMonitor";
        // An extra entry replaces the inherited one of its name: with two, the
        // program would see only the first (the test runner's LANG, say).
        bool shellChosen = false;
        for (const auto& extra : extraEnv) shellChosen = shellChosen || extra.rfind("KESTROVAN_SHELL=", 0) == 0;
        if (!shellChosen) extraEnv.insert(extraEnv.begin(), "KESTROVAN_SHELL=headless");
        auto overridden = [&](const char* entry) {
            for (const auto& extra : extraEnv) {
                size_t nameLength = extra.find('=');
                if (std::strncmp(entry, extra.c_str(), nameLength + 1) == 0) return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!overridden(*e)) env.emplace_back(*e);
        }
        for (auto& extra : extraEnv) env.push_back(extra);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        pid_ = pid;
    }
    ~MonitorProcess() {
        if (running()) quit();
        if (running()) {
            kill(pid_, SIGKILL);
            waitExit(5000);
        }
        // Whatever the monitor started and left behind in this sandbox goes too, the
        // watchdog first so that it cannot bring a monitor back.
        for (const char* name : {"TarvikKestrovanWorker", "TarvikKestrovanMonitor", "TarvikKestrovan"}) {
            for (uint32_t pid : programPids(name)) platform::terminateProcess(pid);
        }
    }
    MonitorProcess(const MonitorProcess&) = delete;
    MonitorProcess& operator=(const MonitorProcess&) = delete;

    int pid() const { return pid_; }
    bool running() {
        if (exitCode_ >= 0 || pid_ <= 0) return false;
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == 0) return true;
        exitCode_ = got == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : 255;
        return false;
    }
    // Exit code once ended within the time, -1 otherwise.
    int waitExit(int timeoutMs) {
        waitUntil([&] { return !running(); }, timeoutMs);
        return running() ? -1 : exitCode_;
    }
    platform::WindowHandle window() const { return platform::findWindow("TarvikKestrovanMonitor.exe", nullptr); }
    // Waits until the main window exists and the tray icon is there.
    bool waitReady(int timeoutMs = 15000) {
        return waitUntil([&] { return window() != 0 && !readShellState(sandbox_).tray.empty(); }, timeoutMs);
    }
    // Waits until the keeper's service answers on its channel window.
    bool waitService(int timeoutMs = 15000) {
        return waitUntil([] { return platform::findWindow("TarvikKestrovan.exe", nullptr) != 0; }, timeoutMs);
    }
    void command(uint32_t id) { platform::postMessage(window(), platform::WM_COMMAND, id, 0); }
    // A command sent and finished: its procedure has returned.
    void commandSync(uint32_t id) { platform::sendMessage(window(), platform::WM_COMMAND, id, 0); }
    void trayClick(int64_t mouseMessage) { platform::postMessage(window(), kTrayCallback, 0, mouseMessage); }
    // Opens the menu and returns its state once shown.
    ShellState menu() {
        uint32_t before = readShellState(sandbox_).menus;
        trayClick(platform::WM_RBUTTONDOWN);
        waitUntil([&] { return readShellState(sandbox_).menus > before; });
        return readShellState(sandbox_);
    }
    ShellState state() const { return readShellState(sandbox_); }
    bool waitBalloon(const std::string& text, int timeoutMs = 10000) {
        return waitUntil([&] { return readShellState(sandbox_).hasBalloon(text); }, timeoutMs);
    }
    int quit(int timeoutMs = 20000) {
        platform::postMessage(window(), platform::WM_CLOSE, 0, 0);
        return waitExit(timeoutMs);
    }

private:
    const testsupport::Sandbox& sandbox_;
    int pid_ = -1;
    int exitCode_ = -1;
};

}  // namespace monitortest
