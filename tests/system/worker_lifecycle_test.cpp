// The worker's lifecycle commands and its watchdog, run as the real program in a
// sandbox beside stand-ins for the monitor and the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Message.h"
#include "KestrovanUtil/Tool.h"
#include "platform/window.h"
#include "support/standins/worker_sandbox.h"

using workertest::countOf;
using workertest::WorkerSandbox;

namespace {

const char* kMonitor = "TarvikKestrovanMonitor";
const char* kService = "TarvikKestrovan";

class WorkerLifecycle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.ready()); }
    // Starts the stand-in monitor through the worker and waits until it holds its mutex.
    void startMonitor() {
        ASSERT_EQ(box.run({"-start"}), 0);
        ASSERT_TRUE(box.waitRecord(kMonitor, "mutex held"));
        ASSERT_TRUE(workertest::waitUntil([] { return platform::findWindow(kMonitorWindowClass, nullptr) != 0; }));
    }
    static constexpr const char* kMonitorWindowClass = "TarvikKestrovanMonitor.exe";
    WorkerSandbox box;
};

TEST_F(WorkerLifecycle, CommandTextMatchesExactlyWithoutRegardToCase) {
    struct Case {
        std::vector<std::string> args;
        bool startsMonitor;
    };
    const Case cases[] = {
        {{}, false},
        {{"-start", "x"}, false},
        {{"-starting"}, false},
        {{"-START"}, true},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.args) text += (text.empty() ? "" : " ") + a;
        SCOPED_TRACE("command \"" + text + "\"");
        EXPECT_EQ(box.run(c.args), 0);
        EXPECT_TRUE(box.waitLog("Command: " + text));
        if (c.startsMonitor) {
            EXPECT_TRUE(box.waitRecord(kMonitor, "mutex held"));
        } else {
            EXPECT_TRUE(box.records(kMonitor).empty());
        }
    }
    EXPECT_EQ(countOf(box.log(), "Compile time: "), 4u);
}

TEST_F(WorkerLifecycle, InstructionsReachARunningMonitor) {
    startMonitor();
    const std::pair<const char*, const char*> cases[] = {
        {"-start", "instruction KestrovanInstruction_Start from KestrovanWorker"},
        {"-restart", "instruction KestrovanInstruction_Restart from KestrovanWorker"},
        {"-stop", "instruction KestrovanInstruction_Stop from KestrovanWorker"},
    };
    for (const auto& [command, line] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(box.run({command}), 0);
        EXPECT_TRUE(box.waitRecord(kMonitor, line));
    }
    // The monitor was never started a second time ("Restart from" must not count).
    EXPECT_EQ(countOf("\n" + box.records(kMonitor), "\nstart "), 1u) << box.records(kMonitor);
    EXPECT_EQ(box.pidsOf(kMonitor).size(), 1u);
}

TEST_F(WorkerLifecycle, RestartWithoutAMonitorStartsOneAndStopWithoutOneOnlyLogs) {
    EXPECT_EQ(box.run({"-stop"}), 0);
    EXPECT_TRUE(box.waitLog("sendIPCMsgWin can't find window TarvikKestrovanMonitor.exe"));
    EXPECT_TRUE(box.records(kMonitor).empty());
    EXPECT_EQ(box.run({"-restart"}), 0);
    EXPECT_TRUE(box.waitRecord(kMonitor, "mutex held"));
    EXPECT_EQ(box.records(kMonitor).find("instruction"), std::string::npos);
}

TEST_F(WorkerLifecycle, AllstopEndsMonitorServiceAndWatchdogOfThisSandboxOnly) {
    // A monitor of another sandbox, started by hand with its own root.
    char other[] = "/tmp/kestrovan-other-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    std::string otherMonitor = std::string(other) + "/TarvikKestrovanMonitor";
    ASSERT_TRUE(workertest::copyProgram(box.standinPath(), otherMonitor));
    std::string otherRoot = std::string("TARVIK_ROOT=") + other;
    char* argv[] = {otherMonitor.data(), nullptr};
    char* envp[] = {otherRoot.data(), nullptr};
    pid_t otherPid = -1;
    ASSERT_EQ(posix_spawn(&otherPid, otherMonitor.c_str(), nullptr, nullptr, argv, envp), 0);

    startMonitor();
    int service = box.start(box.folder() + "/TarvikKestrovan", {});
    int watchdog = box.startWorker({"-watchdog"});
    ASSERT_TRUE(box.waitLog("getMutexLock: Success"));
    ASSERT_TRUE(workertest::waitUntil([] { return platform::findWindow(kWatchdogChannel, nullptr) != 0; }));

    EXPECT_EQ(box.run({"-allstop"}), 0);
    EXPECT_EQ(testsupport::waitChild(watchdog), 0);
    // Asked by its Suicide instruction, then terminated: either may have ended it.
    EXPECT_NE(testsupport::waitChild(service), -1);
    EXPECT_NE(box.records(kService).find("instruction KestrovanInstruction_Suicide"), std::string::npos);
    EXPECT_TRUE(box.waitGone(kMonitor));
    std::string log = box.log();
    EXPECT_NE(log.find("Stop area"), std::string::npos);
    EXPECT_NE(log.find("[KestrovanWorker] KestrovanWorker kill TarvikKestrovanMonitor.exe success"), std::string::npos);
    EXPECT_NE(log.find("[KestrovanWorker] KestrovanWorker kill TarvikKestrovan.exe success"), std::string::npos);
    EXPECT_NE(box.records(kMonitor).find("instruction KestrovanInstruction_Suicide"), std::string::npos);

    // The other sandbox's monitor lives on.
    EXPECT_EQ(waitpid(otherPid, nullptr, WNOHANG), 0);
    kill(otherPid, SIGKILL);
    testsupport::waitChild(otherPid);
    EXPECT_EQ(std::system((std::string("rm -rf '") + other + "'").c_str()), 0);
}

TEST_F(WorkerLifecycle, ResetEndsEverythingAndStartsAMonitorAndAWatchdog) {
    startMonitor();
    int service = box.start(box.folder() + "/TarvikKestrovan", {});
    ASSERT_TRUE(box.waitRecord(kService, "window"));
    auto before = box.pidsOf(kMonitor);
    ASSERT_EQ(before.size(), 1u);

    EXPECT_EQ(box.run({"-reset"}), 0);
    EXPECT_NE(testsupport::waitChild(service), -1);
    std::string log = box.log();
    size_t stop = log.find("Stop area");
    size_t complete = log.find("Reset complete");
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(complete, std::string::npos);
    EXPECT_LT(stop, complete);
    // A new monitor and a new watchdog; the service is the monitor's to start, not the worker's.
    EXPECT_TRUE(box.waitRecord(kMonitor, "mutex held", 2));
    auto after = box.pidsOf(kMonitor);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(box.waitLog("getMutexLock: Success"));
    EXPECT_EQ(countOf(box.records(kService), "start "), 1u);
}

TEST_F(WorkerLifecycle, TwoResetsAtOnceRunOneAfterTheOther) {
    startMonitor();
    int first = box.startWorker({"-reset"});
    int second = box.startWorker({"-reset"});
    EXPECT_EQ(testsupport::waitChild(first), 0);
    EXPECT_EQ(testsupport::waitChild(second), 0);
    std::string log = box.log();
    ASSERT_EQ(countOf(log, "Stop area"), 2u);
    ASSERT_EQ(countOf(log, "Reset complete"), 2u);
    EXPECT_EQ(log.find("Get mutex lock time out"), std::string::npos);
    // The second run's stop area begins only after the first run's start area.
    size_t firstComplete = log.find("Reset complete");
    size_t secondStop = log.find("Stop area", log.find("Stop area") + 1);
    EXPECT_LT(firstComplete, secondStop);
}

TEST_F(WorkerLifecycle, ALifecycleCommandGivesUpWhenTheCommandMutexStaysTaken) {
    platform::NamedMutex* held = userMutexLock("KestrovanWorker", 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(box.run({"-start"}), 0);
    userMutexUnlock(held);
    EXPECT_NE(box.log().find("Get mutex lock time out"), std::string::npos);
    EXPECT_TRUE(box.records(kMonitor).empty());
}

class WorkerWatchdog : public WorkerLifecycle {};

TEST_F(WorkerWatchdog, ASecondWatchdogEndsAtOnceAndSuicideEndsTheFirst) {
    startMonitor();
    int first = box.startWorker({"-watchdog"});
    ASSERT_TRUE(box.waitLog("getMutexLock: Success"));
    EXPECT_EQ(box.run({"-watchdog"}), 0);
    EXPECT_TRUE(box.waitLog("getMutexLock: Fail"));
    // No monitor created the debug event here.
    EXPECT_TRUE(box.waitLog("debugStatusUpdateEvent init failed.", 2));

    ASSERT_TRUE(workertest::waitUntil([] { return platform::findWindow(kWatchdogChannel, nullptr) != 0; }));
    EXPECT_TRUE(sendKestrovanInstruction(kWatchdogChannel, kInstructionSuicide));
    EXPECT_EQ(testsupport::waitChild(first), 0);
    EXPECT_EQ(box.log().find("Monitor is NOT alive"), std::string::npos);
}

TEST_F(WorkerWatchdog, AKilledMonitorIsNoticedAndTheSystemReset) {
    startMonitor();
    int watchdog = box.startWorker({"-watchdog"});
    ASSERT_TRUE(box.waitLog("getMutexLock: Success"));
    auto monitors = box.pidsOf(kMonitor);
    ASSERT_EQ(monitors.size(), 1u);

    auto killed = std::chrono::steady_clock::now();
    kill(static_cast<pid_t>(monitors[0]), SIGKILL);
    ASSERT_TRUE(box.waitLog("Monitor is NOT alive"));
    auto noticed = std::chrono::steady_clock::now();
    std::printf("monitor killed to \"Monitor is NOT alive\": %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed - killed).count()));
    EXPECT_TRUE(box.waitLog("Reset!"));
    EXPECT_EQ(testsupport::waitChild(watchdog), 0);
    EXPECT_TRUE(box.waitLog("Command: -reset"));
    // The reset brings up a new monitor and a new watchdog.
    EXPECT_TRUE(box.waitLog("Reset complete"));
    EXPECT_TRUE(box.waitRecord(kMonitor, "mutex held", 2));
    EXPECT_TRUE(box.waitLog("getMutexLock: Success", 2));
}

}  // namespace
