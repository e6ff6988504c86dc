// Every program writes the platform layer's failures into the shared log: a folder
// that cannot be made, a program that cannot be started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "service_client.h"
#include "support/standins/worker_sandbox.h"

namespace {

constexpr const char* kFailureLine = "[Error] System call fail: ";

TEST(FailureLog, ServiceLogsAFolderItCannotMake) {
    if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
    testsupport::Sandbox sandbox;
    // The copy folder is taken by a plain file: its session folders cannot be made.
    ASSERT_EQ(std::system(("mkdir -p '" + sandbox.path("ProgramData") + "'").c_str()), 0);
    testsupport::writeFile(sandbox.path("ProgramData/TarvikKestrovan"), "in the way");
    servicetest::RunningService service(sandbox);
    ASSERT_TRUE(service.running());
    const std::string log = service.log();
    const size_t line = log.find(std::string("[TarvikKestrovan]") + kFailureLine);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(" " + sandbox.path("ProgramData/TarvikKestrovan/Tempfile") + ", error 20", line),
              std::string::npos)
        << log;
    EXPECT_EQ(service.stop(), 0);
}

TEST(FailureLog, WorkerLogsAMonitorItCannotStart) {
    workertest::WorkerSandbox box;
    ASSERT_TRUE(box.ready());
    ASSERT_EQ(std::remove((box.folder() + "/TarvikKestrovanMonitor").c_str()), 0);
    EXPECT_EQ(box.run({"-start"}), 0);
    EXPECT_TRUE(box.waitLog(std::string(kFailureLine) + "execvp TarvikKestrovanMonitor, error 2")) << box.log();
}

TEST(FailureLog, MonitorLogsAProgramItCannotStart) {
    workertest::WorkerSandbox box;
    ASSERT_TRUE(box.ready());
    // The monitor alone in its folder: neither the watchdog nor the service can start.
    const std::string monitor = box.path("alone/TarvikKestrovanMonitor");
    ASSERT_EQ(std::system(("mkdir -p '" + box.path("alone") + "'").c_str()), 0);
    ASSERT_TRUE(workertest::copyProgram(workertest::buildDir() + "/bin/TarvikKestrovanMonitor", monitor));
    setenv("KESTROVAN_SHELL", "headless", 1);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(monitor.c_str(), monitor.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    unsetenv("KESTROVAN_SHELL");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(box.waitLog(std::string(kFailureLine) + "execvp TarvikKestrovanWorker, error 2")) << box.log();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
