// A crash on a request thread of the real service leaves a dump: a stack overflow in
// an adapter that runs off the end of the daemon thread's stack.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service_client.h"

using namespace servicetest;

namespace {

std::string buildDir() { return KESTROVAN_BUILD_DIR; }

std::string readDump(const std::string& path) {
    std::string command = buildDir() + "/tests-bin/kestrovan_dumpreader '" + path + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

std::string jsonText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string json = "{";
    for (const auto& [key, value] : pairs) json += (json.size() > 1 ? ",\"" : "\"") + key + "\":\"" + value + "\"";
    return json + "}";
}

TEST(CrashDump, StackOverflowOnADaemonThreadLeavesADump) {
    if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
    testsupport::Sandbox sandbox;
    // An installation whose adapter recurses without end when asked to.
    const std::string program = sandbox.path("prog/TarvikKestrovan");
    std::string command = "mkdir -p '" + sandbox.path("prog/Tarvik") + "' '" + sandbox.path("tmp") + "' '" +
                          sandbox.path("log") + "' && cp '" + buildDir() + "/bin/TarvikKestrovan' '" + program +
                          "' && cp '" + buildDir() + "/tests-lib/adapters/test_adapter_healthy.so' '" +
                          sandbox.path("prog/Tarvik/PelHCAATLAdapter.so") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    sandbox.writeLogIni(sandbox.path("log/Kestrovan.log"));

    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        execl(program.c_str(), program.c_str(), "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto logText = [&] {
        std::string text;
        for (const auto& name : testsupport::listDir(sandbox.path("log")))
            text += testsupport::readFile(sandbox.path("log/" + name));
        return text;
    };
    bool ready = false;
    for (int i = 0; i < 1500 && !ready; ++i) {
        ready = logText().find("TarvikKestrovan initialization: Success") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready) << logText();

    Request open;
    open.body = formBody(jsonText({{"FunctionName", "KestrovanEcho"},
                                   {"PathID", "64A6A7C27F9D4A949161809EFD915BC8"},
                                   {"minServerVersion", "1.0.0.0"}}));
    open.headers = {"Origin: https://page.example"};
    std::string session = decodeReply(send(open).body)["SessionID"];
    ASSERT_FALSE(session.empty()) << logText();

    Request overflow = open;
    overflow.body = formBody(jsonText({{"FunctionName", "Overflow"}, {"SessionId", session}}));
    Reply reply = send(overflow);
    EXPECT_NE(reply.curlCode, 0) << "the service answered instead of crashing";

    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(ended, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;

    std::vector<std::string> dumps;
    for (const auto& name : testsupport::listDir(sandbox.path("tmp")))
        if (name.rfind("TarvikKestrovan", 0) == 0 && name.size() == 29) dumps.push_back(name);
    ASSERT_EQ(dumps.size(), 1u) << "no dump from the request thread";
    const std::string report = readDump(sandbox.path("tmp/" + dumps[0]));
    EXPECT_NE(report.find("signal 11 SIGSEGV"), std::string::npos) << report;
    EXPECT_NE(report.find("testAdapterRecurse"), std::string::npos) << report;
}

}  // namespace
