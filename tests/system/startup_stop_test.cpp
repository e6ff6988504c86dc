// A stop that reaches the service while it is still starting: no phantom sessions are
// released, no daemon starts after the final handler, and the program ends with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Message.h"
#include "platform/window.h"
#include "service_client.h"

namespace {

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The service started without waiting for its start-up to end.
class StartingService {
public:
    explicit StartingService(const testsupport::Sandbox& sandbox) : sandbox_(sandbox) {
        sandbox_.writeLogIni(sandbox_.path("log/Kestrovan.log"));
        if (std::system(("mkdir -p '" + sandbox_.path("log") + "'").c_str()) != 0) return;
        std::string program = std::string(KESTROVAN_BUILD_DIR) + "/bin/TarvikKestrovan";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(program.c_str(), program.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~StartingService() {
        if (pid_ > 0 && exitCode_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    std::string log() const {
        std::string text;
        for (const auto& name : testsupport::listDir(sandbox_.path("log")))
            text += testsupport::readFile(sandbox_.path("log/" + name));
        return text;
    }
    // Polls often: the moment to act lasts about half a second.
    bool waitFor(const std::function<bool()>& done) const {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int waitExit() {
        for (int i = 0; i < 1000 && exitCode_ < 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitCode_;
    }

private:
    const testsupport::Sandbox& sandbox_;
    int pid_ = -1;
    int exitCode_ = -1;
};

// What the log must show when a stop came during start-up.
void expectStartUpEnded(const std::string& log) {
    size_t ready = log.find("[KestrovanFinal] Ready to suicide");
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_EQ(count(log, "Release session index: "), 0u) << "no session was ever opened\n" << log;
    EXPECT_EQ(log.find("launch state: ", ready), std::string::npos) << "a daemon started after the stop\n" << log;
    // Stopped before the daemons (the usual case) or after them (a slow machine): never both.
    size_t init = log.find("TarvikKestrovan initialization: ");
    if (init != std::string::npos && init > ready) {
        EXPECT_NE(log.find("TarvikKestrovan initialization: Stopped"), std::string::npos) << log;
    }
}

class StartUpStop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
    }
    testsupport::Sandbox sandbox;
};

TEST_F(StartUpStop, TerminationSignalWhileTheChannelStarts) {
    StartingService service(sandbox);
    ASSERT_GT(service.pid(), 0);
    // The last line before the channel starts and pauses.
    ASSERT_TRUE(service.waitFor([&] { return service.log().find("Support port: ") != std::string::npos; }));
    kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
    expectStartUpEnded(service.log());
}

TEST_F(StartUpStop, SuicideWhileTheChannelStarts) {
    StartingService service(sandbox);
    ASSERT_GT(service.pid(), 0);
    // The channel's window exists from the start of its pause on.
    ASSERT_TRUE(service.waitFor([] { return platform::findWindow(kServiceChannel, nullptr) != 0; }));
    // By window message only: the final handler then runs on the window's thread and
    // the process ends by the main thread's own return.
    EXPECT_TRUE(sendIPCMsgWin("TarvikKestrovanMonitor.exe", kServiceChannel, kInstructionSuicide));
    EXPECT_EQ(service.waitExit(), 0);
    std::string log = service.log();
    EXPECT_NE(log.find("Receive COPYDATA message: KestrovanInstruction_Suicide"), std::string::npos) << log;
    expectStartUpEnded(log);
}

}  // namespace
