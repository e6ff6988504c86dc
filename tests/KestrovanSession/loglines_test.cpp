// The exact log lines that say what the value store and the top-most control did:
// a value without expiry, an expired one, a full store, a grown window list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KestrovanSession/KestrovanValue.h"
#include "KestrovanSession/TopMost.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Text.h"
#include "platform/window.h"
#include "support/sandbox.h"

namespace {

int64_t fakeNow = 1700000000;
int64_t fakeClock() { return fakeNow; }

class LogLines : public ::testing::Test {
protected:
    void SetUp() override {
        unsetLog();
        sandbox_.writeLogIni(sandbox_.path("lines.log"));
        ASSERT_TRUE(setLog("LogLines"));
        fakeNow = 1700000000;
        setKestrovanValueClock(fakeClock);
        prepareKestrovanValueStore();
    }
    void TearDown() override {
        prepareKestrovanValueStore();
        setKestrovanValueClock(nullptr);
        unsetLog();
    }
    // Every file the log wrote (its name carries the date).
    std::string log() const {
        std::string text;
        for (const std::string& name : testsupport::listDir(sandbox_.root()))
            if (name.rfind("lines", 0) == 0) text += testsupport::readFile(sandbox_.path(name));
        return text;
    }
    static std::string get(const char* channel, const char* origin) {
        SecretHolder value(getKestrovanValue(channel, origin));
        return value ? std::string(value.get()) : std::string("<null>");
    }
    testsupport::Sandbox sandbox_;
};

constexpr const char* kPage = "https://page.example";

TEST_F(LogLines, ValueStoreSaysWhatBecameOfAValue) {
    ASSERT_EQ(setKestrovanValue("forever", "*", 0, "kept", kPage), 0);
    EXPECT_EQ(get("forever", kPage), "kept");
    EXPECT_NE(log().find("[LogLines][Normal] KestrovanValue: No expired time\r\n"), std::string::npos) << log();

    ASSERT_EQ(setKestrovanValue("brief", "*", 1, "gone", kPage), 0);
    const int64_t expiry = fakeNow + 60;
    fakeNow += 61;
    EXPECT_EQ(get("brief", kPage), "");
    const std::string text = log();
    EXPECT_NE(text.find("[LogLines][Warning] KestrovanValue: Timeout\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[LogLines][Warning] KestrovanValue expired_time: " +
                        std::to_string(static_cast<int32_t>(static_cast<uint32_t>(expiry))) + "\r\n"),
              std::string::npos)
        << text;

    // Sixteen channels that live on, from two pages (each may hold half): no room.
    prepareKestrovanValueStore();
    for (int i = 0; i < kValueEntryCount; ++i) {
        const char* origin = i % 2 != 0 ? "https://other.example" : kPage;
        ASSERT_EQ(setKestrovanValue(("c" + std::to_string(i)).c_str(), "*", 100, "v", origin), 0) << i;
    }
    EXPECT_EQ(setKestrovanValue("one more", "*", 100, "v", "https://third.example"), kCodeValueStoreFull);
    EXPECT_NE(log().find("[LogLines][Warning] KestrovanValue: Full\r\n"), std::string::npos) << log();
}

int64_t idleProc(platform::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
    return platform::defWindowProc(window, message, wParam, lParam);
}

TEST_F(LogLines, TopMostControlSaysWhenItsListGrows) {
    ASSERT_TRUE(platform::registerWindowClass("LogLinesUI", idleProc));
    std::vector<platform::WindowHandle> windows;
    for (int i = 0; i <= kInitialWindowListSize; ++i)
        windows.push_back(platform::createWindow("LogLinesUI", ("w" + std::to_string(i)).c_str()));
    startTopMostControl(static_cast<uint32_t>(getpid()), false);
    stopTopMostControl();
    for (platform::WindowHandle w : windows) platform::destroyWindow(w);
    platform::unregisterWindowClass("LogLinesUI");
    EXPECT_NE(log().find("[LogLines][Normal] Resize WNDListSize to " + std::to_string(2 * kInitialWindowListSize) +
                         "\r\n"),
              std::string::npos)
        << log();
}

}  // namespace
