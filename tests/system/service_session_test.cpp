// The real service hears the user's session from the session manager on the system
// bus: a lock or a switch away ends it in order, other changes are only logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "service_client.h"
#include "support/logind_peer.h"

using namespace servicetest;

namespace {

const char* kFinalLines[] = {
    "[TarvikKestrovan][Normal] [KestrovanFinal] Start release all adapters",
    "[TarvikKestrovan][Normal] [KestrovanFinal] Release adapters success",
    "[TarvikKestrovan][Normal] [KestrovanFinal] Ready to suicide",
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ServiceSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        const char* id = std::getenv("XDG_SESSION_ID");
        savedId_ = id ? std::string("=") + id : "";
        setenv("XDG_SESSION_ID", "7", 1);
    }
    void TearDown() override {
        if (savedId_.empty()) unsetenv("XDG_SESSION_ID");
        else setenv("XDG_SESSION_ID", savedId_.c_str() + 1, 1);
    }
    testsupport::Sandbox sandbox_;
    std::string savedId_;
};

TEST_F(ServiceSession, LockAndSwitchingAwayEndTheServiceOtherChangesOnlyLog) {
    struct Case {
        const char* name;
        std::function<void(testsupport::LogindPeer&)> change;
        const char* line;
        bool ends;
    };
    const Case cases[] = {
        {"lock signal", [](testsupport::LogindPeer& p) { p.lock(); }, "[Normal] Receive windows lock signal", true},
        {"locked hint", [](testsupport::LogindPeer& p) { p.setLockedHint(true); },
         "[Normal] Receive windows lock signal", true},
        {"switched away", [](testsupport::LogindPeer& p) { p.setActive(false); },
         "[Normal] Receive disconnect signal", true},
        {"session removed", [](testsupport::LogindPeer& p) { p.removeSession(); },
         "[Normal] Receive unknow system signal: 6", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = sandbox_.path("bus" + std::to_string(n++));
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
        testsupport::PrivateSystemBus bus(folder);
        ASSERT_TRUE(bus.running());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        testsupport::LogindPeer peer(bus.address());
        ASSERT_TRUE(peer.ready());

        RunningService service(sandbox_);
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(peer.waitWatchers(1));
        // The log file is the sandbox's: earlier cases' final lines are in it too.
        size_t finalsBefore = count(service.log(), kFinalLines[0]);
        c.change(peer);
        EXPECT_TRUE(service.waitLog(c.line)) << service.log();
        if (c.ends) {
            EXPECT_EQ(service.waitExit(10000), 0);
            std::string log = service.log();
            for (const char* line : kFinalLines) EXPECT_NE(log.find(line), std::string::npos) << line;
        } else {
            EXPECT_TRUE(service.running());
            EXPECT_EQ(count(service.log(), kFinalLines[0]), finalsBefore);
            EXPECT_EQ(service.stop(), 0);
        }
    }
}

}  // namespace
