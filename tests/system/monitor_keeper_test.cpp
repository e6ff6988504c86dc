// The monitor's keeper with real processes: restart counting, the killed service,
// session lock and unlock, and the single instance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "KestrovanMonitor/monitor_process.h"
#include "platform/fs.h"
#include "service_client.h"
#include "support/sandbox.h"

using monitortest::MonitorProcess;
using monitortest::waitUntil;

namespace {

class MonitorKeeper : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        sandbox.writeLogIni(sandbox.path("log/Kestrovan.log"));
        ASSERT_TRUE(platform::makeFolders(sandbox.path("log").c_str()));
    }
    std::string log() const { return monitortest::sandboxLog(sandbox); }
    bool waitLog(const std::string& text, int timeoutMs = 15000) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, timeoutMs);
    }
    // The one running service once there is one, with its argument.
    uint32_t servicePid(std::string* argument, uint32_t notPid = 0) const {
        uint32_t found = 0;
        waitUntil([&] {
            auto pids = monitortest::programPids("TarvikKestrovan");
            if (pids.size() != 1 || pids[0] == notPid) return false;
            auto args = monitortest::processArguments(pids[0]);
            if (args.size() < 2) return false;
            *argument = args[1];
            found = pids[0];
            return true;
        });
        return found;
    }
    void sendSessionChange(const char* channelClass, uint32_t code) {
        platform::WindowHandle window = platform::findWindow(channelClass, nullptr);
        ASSERT_NE(window, 0u) << channelClass;
        platform::sendMessage(window, platform::WM_WTSSESSION_CHANGE, code, 0);
    }

    testsupport::Sandbox sandbox;
};

TEST_F(MonitorKeeper, ServiceThatEndsAtOnceIsStartedEightTimes) {
    // A copy of the monitor with a service beside it that notes its argument and ends.
    std::string bin = sandbox.path("bin");
    ASSERT_TRUE(platform::makeFolders(bin.c_str()));
    std::string monitorCopy = bin + "/TarvikKestrovanMonitor";
    ASSERT_TRUE(platform::copyFile((monitortest::buildDir() + "/bin/TarvikKestrovanMonitor").c_str(), monitorCopy.c_str()));
    chmod(monitorCopy.c_str(), 0755);
    std::string argsFile = sandbox.path("service-arguments");
    testsupport::writeFile(bin + "/TarvikKestrovan", "#!/bin/sh\necho \"$1\" >> '" + argsFile + "'\n");
    chmod((bin + "/TarvikKestrovan").c_str(), 0755);

    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"}, monitorCopy);
    ASSERT_TRUE(waitLog("Restart main program too many times, shutdown Keeper", 30000));
    EXPECT_EQ(testsupport::readFile(argsFile), "0\n1\n2\n3\n4\n5\n6\n7\n");
    platform::sleepMs(1500);
    EXPECT_EQ(testsupport::readFile(argsFile), "0\n1\n2\n3\n4\n5\n6\n7\n");
    EXPECT_EQ(monitortest::countOf(log(), "Restart main program too many times, shutdown Keeper"), 1u);
    EXPECT_EQ(monitortest::countOf(log(), "Start Kestrovan main program"), 8u);
    EXPECT_EQ(monitor.state().icon(), 105);
    // The monitor stays; its menu still offers Start, which nothing serves any more.
    EXPECT_TRUE(monitor.running());
    EXPECT_EQ(monitor.menu().commands().front(), 61002u);
}

TEST_F(MonitorKeeper, KilledServiceIsStartedAgainWithTheNextCounter) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    std::string argument;
    uint32_t first = servicePid(&argument);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(argument, "0");
    ASSERT_TRUE(monitor.waitService());
    platform::terminateProcess(first);
    uint32_t second = servicePid(&argument, first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(argument, "1");
    EXPECT_TRUE(waitLog("Detected Kestrovan crash"));
    EXPECT_TRUE(monitor.waitBalloon("TarvikKestrovan turned off"));
}

TEST_F(MonitorKeeper, SessionLockSleepsAndUnlockStartsWithZero) {
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    std::string argument;
    uint32_t first = servicePid(&argument);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(monitor.waitService());
    ASSERT_TRUE(waitUntil([] { return platform::findWindow("TarvikMonitor", nullptr) != 0; }));
    // The session manager tells every program: the monitor's channel, then the service's.
    sendSessionChange("TarvikMonitor", platform::WTS_SESSION_LOCK);
    sendSessionChange("TarvikKestrovan.exe", platform::WTS_SESSION_LOCK);
    ASSERT_TRUE(waitLog("Detect user switch out event, into sleep mode"));
    EXPECT_TRUE(monitortest::programPids("TarvikKestrovan").empty());
    platform::sleepMs(1500);
    EXPECT_TRUE(monitortest::programPids("TarvikKestrovan").empty());

    sendSessionChange("TarvikMonitor", platform::WTS_SESSION_UNLOCK);
    uint32_t second = servicePid(&argument, first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(argument, "0");
}

TEST_F(MonitorKeeper, SecondMonitorLeavesWithoutATrayIcon) {
    MonitorProcess first(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(first.waitReady());
    auto started = std::chrono::steady_clock::now();
    MonitorProcess second(sandbox, {"LANG=en_US.UTF-8"});
    EXPECT_EQ(second.waitExit(15000), 0);
    // It waited its 2000 ms for the instance lock before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_EQ(first.state().tray.size(), 1u);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.state().boxes, 0u);
}

TEST_F(MonitorKeeper, EarlierServiceIsEndedBeforeTheKeeperStartsItsOwn) {
    servicetest::RunningService earlier(sandbox, "0");
    ASSERT_TRUE(earlier.running());
    MonitorProcess monitor(sandbox, {"LANG=en_US.UTF-8"});
    ASSERT_TRUE(monitor.waitReady());
    EXPECT_NE(earlier.waitExit(15000), -1);
    std::string argument;
    EXPECT_NE(servicePid(&argument, static_cast<uint32_t>(earlier.pid())), 0u);
    EXPECT_EQ(argument, "0");
}

}  // namespace
