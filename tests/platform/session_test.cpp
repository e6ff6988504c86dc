// Session changes from the session manager on a private system bus reach the windows
// that registered for them, as the change codes of WM_WTSSESSION_CHANGE.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sessionwatch.h"
#include "platform/window.h"
#include "support/logind_peer.h"
#include "support/sandbox.h"

using namespace platform;

namespace {

std::mutex eventsLock;

void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(eventsLock);
    std::ofstream out(std::string(std::getenv("TARVIK_ROOT")) + "/events.txt", std::ios::app);
    out << line << "\n";
}

WindowHandle firstWindow = 0;
WindowHandle secondWindow = 0;

int64_t recordingProc(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (message == WM_WTSSESSION_CHANGE) {
        const char* who = window == firstWindow ? "first" : window == secondWindow ? "second" : "unregistered";
        record(std::string(who) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    }
    return defWindowProc(window, message, wParam, lParam);
}

void recordFailure(const char* call, const char*, int) { record(std::string("failure ") + call); }

const char* stateName(SessionWatchState state) {
    switch (state) {
        case SessionWatchState::Idle: return "Idle";
        case SessionWatchState::Connecting: return "Connecting";
        case SessionWatchState::Watching: return "Watching";
        case SessionWatchState::Unavailable: return "Unavailable";
        case SessionWatchState::Ended: return "Ended";
    }
    return "?";
}

// Child role: two windows that registered for session changes and one that did not;
// every change and every state of the watcher is written down.
TEST(SessionChild, Watcher) {
    if (testsupport::childRole() != "watcher") GTEST_SKIP();
    setFailureSink(recordFailure);
    ASSERT_TRUE(registerWindowClass("SessionTest", recordingProc));
    firstWindow = createWindow("SessionTest", "first");
    secondWindow = createWindow("SessionTest", "second");
    ASSERT_NE(createWindow("SessionTest", "unregistered"), 0u);
    ASSERT_TRUE(registerSessionNotification(firstWindow));
    ASSERT_TRUE(registerSessionNotification(secondWindow));
    std::thread([] {
        SessionWatchState last = SessionWatchState::Idle;
        for (;;) {
            SessionWatchState now = sessionWatchState();
            if (now != last) record(std::string("state=") + stateName(now));
            last = now;
            sleepMs(5);
        }
    }).detach();
    WindowMessage message;
    while (getMessage(&message)) dispatchMessage(&message);
    std::_Exit(0);
}

class SessionWatch : public ::testing::Test {
protected:
    void TearDown() override {
        for (int pid : children_) {
            kill(pid, SIGKILL);
            testsupport::waitChild(pid);
        }
        if (hadSessionId_) setenv("XDG_SESSION_ID", sessionId_.c_str(), 1);
        else unsetenv("XDG_SESSION_ID");
    }
    // The child watches the bus at the address, with the desktop's session id as given
    // (null: none).
    void startWatcher(const std::string& address, const char* sessionId) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        if (sessionId) setenv("XDG_SESSION_ID", sessionId, 1);
        else unsetenv("XDG_SESSION_ID");
        children_.push_back(testsupport::startChild("watcher", "SessionChild.Watcher"));
    }
    std::string events() const { return testsupport::readFile(sandbox_.path("events.txt")); }
    bool waitEvent(const std::string& line, int timeoutMs = 10000) const {
        int64_t end = monotonicMs() + timeoutMs;
        while (events().find(line + "\n") == std::string::npos) {
            if (monotonicMs() > end) return false;
            sleepMs(10);
        }
        return true;
    }
    // The changes one window got, in order, as their codes.
    std::vector<std::string> codesOf(const std::string& who) const {
        std::vector<std::string> codes;
        std::istringstream in(events());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(who + " ", 0) == 0) codes.push_back(line.substr(who.size() + 1));
        }
        return codes;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    testsupport::Sandbox sandbox_;
    std::vector<int> children_;
    const char* saved_ = std::getenv("XDG_SESSION_ID");
    bool hadSessionId_ = saved_ != nullptr;
    std::string sessionId_ = saved_ ? saved_ : "";
};

TEST_F(SessionWatch, OwnSessionsChangesArriveOnceAtEveryRegisteredWindow) {
    struct Case {
        bool remote;
        const char* disconnect;
        const char* connect;
    };
    for (const Case& c : {Case{false, "2", "1"}, Case{true, "4", "3"}}) {
        SCOPED_TRACE(c.remote ? "remote session" : "console session");
        std::string folder = sandbox_.path(c.remote ? "remote" : "console");
        mkdir(folder.c_str(), 0700);
        testsupport::PrivateSystemBus bus(folder);
        ASSERT_TRUE(bus.running());
        testsupport::LogindSession session;
        session.remote = c.remote;
        testsupport::LogindPeer peer(bus.address(), session);
        ASSERT_TRUE(peer.ready());
        std::remove(sandbox_.path("events.txt").c_str());
        startWatcher(bus.address(), "7");
        ASSERT_TRUE(peer.waitWatchers(1));
        ASSERT_TRUE(waitEvent("state=Watching"));

        peer.lock();               // 7
        peer.setLockedHint(true);  // the locker confirms: nothing new
        peer.unlock();             // 8
        peer.setLockedHint(false);
        peer.lockOtherSession();   // not ours
        peer.forgeLock();          // not from the session manager
        ASSERT_TRUE(peer.flush());
        sleepMs(200);              // a wrongly heard lock would be in by now...
        peer.unlock();             // ...and this would show it
        peer.setLockedHint(true);  // a locker that only sets the hint: 7
        peer.setLockedHint(false); // 8
        peer.setActive(false);     // switched away
        peer.setActive(false);
        peer.setActive(true);      // back
        peer.removeSession();      // 6, and the watcher ends
        ASSERT_TRUE(peer.flush());
        ASSERT_TRUE(waitEvent("second 6 7"));
        ASSERT_TRUE(waitEvent("state=Ended"));

        std::vector<std::string> expected = {"7 7", "8 7", "7 7", "8 7", std::string(c.disconnect) + " 7",
                                             std::string(c.connect) + " 7", "6 7"};
        EXPECT_EQ(codesOf("first"), expected) << events();
        EXPECT_EQ(codesOf("second"), expected);
        EXPECT_TRUE(codesOf("unregistered").empty());
        kill(children_.back(), SIGKILL);
        testsupport::waitChild(children_.back());
        children_.pop_back();
    }
}

TEST_F(SessionWatch, TheSessionIsFoundByIdByProcessOrAsTheUsersDisplay) {
    struct Case {
        const char* sessionId;  // XDG_SESSION_ID, null for none
        bool knownByPid;
        bool userDisplay;
        std::vector<std::string> calls;
        bool found;
    };
    const Case cases[] = {
        {"7", true, true, {"GetSession"}, true},
        {nullptr, true, true, {"GetSessionByPID"}, true},
        {"", true, true, {"GetSessionByPID"}, true},
        {"9", false, true, {"GetSession", "GetSessionByPID", "GetUser"}, true},
        {nullptr, false, false, {"GetSessionByPID", "GetUser"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(n));
        std::string folder = sandbox_.path("bus" + std::to_string(n++));
        mkdir(folder.c_str(), 0700);
        testsupport::PrivateSystemBus bus(folder);
        ASSERT_TRUE(bus.running());
        testsupport::LogindSession session;
        session.knownByPid = c.knownByPid;
        session.userDisplay = c.userDisplay;
        testsupport::LogindPeer peer(bus.address(), session);
        ASSERT_TRUE(peer.ready());
        std::remove(sandbox_.path("events.txt").c_str());
        startWatcher(bus.address(), c.sessionId);
        if (c.found) {
            ASSERT_TRUE(waitEvent("state=Watching"));
            peer.lock();
            EXPECT_TRUE(waitEvent("first 7 7"));
        } else {
            ASSERT_TRUE(waitEvent("state=Unavailable"));
            EXPECT_EQ(count(events(), "failure org.freedesktop.login1.Manager\n"), 1u) << events();
        }
        EXPECT_EQ(peer.calls(), c.calls);
        kill(children_.back(), SIGKILL);
        testsupport::waitChild(children_.back());
        children_.pop_back();
    }
}

TEST_F(SessionWatch, WithoutASessionManagerOneFailureAndMessagesStillWork) {
    std::string folder = sandbox_.path("quiet");
    mkdir(folder.c_str(), 0700);
    testsupport::PrivateSystemBus quietBus(folder);  // a bus where nobody owns the name
    ASSERT_TRUE(quietBus.running());
    struct Case {
        std::string address;
        const char* failure;
    };
    const Case cases[] = {
        {"unix:path=" + sandbox_.path("no-such-socket"), "failure sd_bus_open_system"},
        {quietBus.address(), "failure org.freedesktop.login1.Manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        std::remove(sandbox_.path("events.txt").c_str());
        startWatcher(c.address, nullptr);
        ASSERT_TRUE(waitEvent("state=Unavailable"));
        // A program of the session scope may still send the change itself.
        WindowHandle window = findWindow("SessionTest", "first");
        ASSERT_NE(window, 0u);
        sendMessage(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
        EXPECT_TRUE(waitEvent("first 7 0"));
        EXPECT_EQ(count(events(), "failure "), 1u) << events();
        EXPECT_NE(events().find(std::string(c.failure) + "\n"), std::string::npos) << events();
        kill(children_.back(), SIGKILL);
        testsupport::waitChild(children_.back());
        children_.pop_back();
    }
}

TEST_F(SessionWatch, ABusThatGoesAwayIsReportedOnce) {
    testsupport::PrivateSystemBus bus(sandbox_.root());
    ASSERT_TRUE(bus.running());
    {
        testsupport::LogindPeer peer(bus.address());
        ASSERT_TRUE(peer.ready());
        startWatcher(bus.address(), "7");
        ASSERT_TRUE(waitEvent("state=Watching"));
    }
    bus.stop();
    ASSERT_TRUE(waitEvent("state=Unavailable"));
    sleepMs(200);
    EXPECT_EQ(count(events(), "failure "), 1u) << events();
    EXPECT_NE(events().find("failure sd_bus_process\n"), std::string::npos) << events();
}

}  // namespace
