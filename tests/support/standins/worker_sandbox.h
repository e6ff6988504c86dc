#pragma once
// A sandbox laid out as an installed program folder for whole-program worker tests:
// the real worker beside stand-ins for the monitor and the service, a log ini, and
// helpers to run the worker, read the log and the stand-ins' records. Everything the
// test started in the sandbox is ended by pid when it goes.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/sandbox.h"

extern char** environ;

namespace workertest {

inline std::string buildDir() {
    const char* dir = std::getenv("KESTROVAN_BUILD_DIR");
    return dir ? dir : KESTROVAN_BUILD_DIR;
}

inline bool copyProgram(const std::string& from, const std::string& to) {
    std::string command = "cp '" + from + "' '" + to + "' && chmod 755 '" + to + "'";
    return std::system(command.c_str()) == 0;
}

// Counts the non-overlapping occurrences of a text.
inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class WorkerSandbox {
public:
    // programFolder is relative to the sandbox root; blanks in it are welcome.
    explicit WorkerSandbox(const std::string& programFolder = "Program Files/Tarvik")
        : folder_(sandbox_.path(programFolder)) {
        std::string command = "mkdir -p '" + folder_ + "' '" + sandbox_.path("log") + "'";
        ok_ = std::system(command.c_str()) == 0;
        sandbox_.writeLogIni(sandbox_.path("log/Kestrovan.log"));
        ok_ = ok_ && copyProgram(buildDir() + "/bin/TarvikKestrovanWorker", worker());
        std::string standin = buildDir() + "/tests-bin/kestrovan-standin";
        ok_ = ok_ && copyProgram(standin, folder_ + "/TarvikKestrovanMonitor");
        ok_ = ok_ && copyProgram(standin, folder_ + "/TarvikKestrovan");
    }
    ~WorkerSandbox() { endEverything(); }
    WorkerSandbox(const WorkerSandbox&) = delete;
    WorkerSandbox& operator=(const WorkerSandbox&) = delete;

    bool ready() const { return ok_; }
    const testsupport::Sandbox& sandbox() const { return sandbox_; }
    std::string path(const std::string& relative) const { return sandbox_.path(relative); }
    const std::string& folder() const { return folder_; }
    std::string worker() const { return folder_ + "/TarvikKestrovanWorker"; }
    std::string standinPath() const { return buildDir() + "/tests-bin/kestrovan-standin"; }

    // Starts a program of the sandbox with the arguments; its pid, or -1.
    int start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "") const {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }
    int startWorker(const std::vector<std::string>& args) const { return start(worker(), args); }
    // Runs the worker to its end; its exit status.
    int run(const std::vector<std::string>& args, const std::string& cwd = "") const {
        return testsupport::waitChild(start(worker(), args, cwd));
    }

    std::string log() const {
        std::string text;
        for (const auto& name : testsupport::listDir(sandbox_.path("log")))
            text += testsupport::readFile(sandbox_.path("log/" + name));
        return text;
    }
    bool waitLog(const std::string& text, size_t count = 1, int timeoutMs = 15000) const {
        return waitUntil([&] { return countOf(log(), text) >= count; }, timeoutMs);
    }
    // The record of a stand-in, by the name it runs under.
    std::string records(const std::string& name) const {
        return testsupport::readFile(sandbox_.path("standins/" + name + ".txt"));
    }
    bool waitRecord(const std::string& name, const std::string& text, size_t count = 1, int timeoutMs = 15000) const {
        return waitUntil([&] { return countOf(records(name), text) >= count; }, timeoutMs);
    }

    // Pids of the sandbox's processes with this program name.
    std::vector<uint32_t> pidsOf(const char* name) const {
        std::vector<platform::ProcessEntry> all;
        std::vector<uint32_t> pids;
        platform::listProcesses(&all);
        for (const auto& p : all) {
            if (p.pid != platform::processId() && platform::sameProgramName(p.name.c_str(), name, true))
                pids.push_back(p.pid);
        }
        return pids;
    }
    bool waitGone(const char* name, int timeoutMs = 10000) const {
        return waitUntil([&] { return pidsOf(name).empty(); }, timeoutMs);
    }

    // Ends, by pid, every process of the sandbox's scope except this test itself.
    void endEverything() const {
        for (int round = 0; round < 3; ++round) {
            std::vector<platform::ProcessEntry> all;
            platform::listProcesses(&all);
            bool any = false;
            for (const auto& p : all) {
                if (p.pid == platform::processId()) continue;
                kill(static_cast<pid_t>(p.pid), SIGKILL);
                any = true;
            }
            if (!any) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    testsupport::Sandbox sandbox_;
    std::string folder_;
    bool ok_ = false;
};

}  // namespace workertest
