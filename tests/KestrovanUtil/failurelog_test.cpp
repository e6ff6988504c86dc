// Platform failures reach the program's log; one met inside a log write is dropped
// instead of entering the log's locks a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KestrovanUtil/FailureLog.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/PelLog.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "support/sandbox.h"

namespace {

using testsupport::Sandbox;

// Every file the log wrote (its name carries the date).
std::string logText(const Sandbox& box) {
    std::string text;
    for (const std::string& name : testsupport::listDir(box.root()))
        if (name.rfind("fail", 0) == 0) text += testsupport::readFile(box.path(name));
    return text;
}

// A clock that meets a platform failure, as the log's own lock or file would, while
// the line is being written.
bool failingClock(platform::LocalTime* out) {
    platform::reportFailure("flock", "log lock", 5);
    *out = {2024, 1, 15, 13, 55, 47, 123};
    return true;
}

// Exit code of the child, or -1 when it has not ended after about 30 seconds (then it is killed).
int waitOrKill(int pid) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

TEST(FailureLogChild, Run) {
    if (testsupport::childRole() != "write") GTEST_SKIP();
    if (!setLog("FailTest")) _exit(2);
    installFailureLog();
    PelLogSetClock(failingClock);
    PelLogWrite(5, "%s", "line written beside a failure");
    _exit(0);
}

TEST(FailureLog, PlatformFailuresBecomeErrorLines) {
    Sandbox box;
    box.writeLogIni(box.path("fail.log"));
    ASSERT_TRUE(setLog("FailTest"));
    testsupport::writeFile(box.path("plain"), "x");
    const std::string below = box.path("plain/sub");

    platform::FailureSink before = platform::setFailureSink(nullptr);
    installFailureLog();
    EXPECT_FALSE(platform::makeFolders(below.c_str()));
    platform::setFailureSink(before);
    unsetLog();

    const std::string text = logText(box);
    // The call's name is the layer's business; the line names the path and its error (ENOTDIR).
    const size_t line = text.find("[FailTest][Error] System call fail: ");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(" " + below + ", error 20", line), std::string::npos) << text;
}

TEST(FailureLog, FailureInsideALogWriteIsDropped) {
    Sandbox box;
    box.writeLogIni(box.path("fail.log"));
    int pid = testsupport::startChild("write", "FailureLogChild.*");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitOrKill(pid), 0) << "the write must not wait on its own lock";
    const std::string text = logText(box);
    EXPECT_NE(text.find("line written beside a failure"), std::string::npos) << text;
    EXPECT_EQ(text.find("System call fail: flock"), std::string::npos) << text;
}
