// Screenshots for support: Print Screen saves the primary display to the desktop
// while the feature is armed.
#include <cstdio>
#include <string>

#include "Holder.h"
#include "Log.h"
#include "Monitor.h"
#include "Text.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

constexpr int VK_PRINT = 0x2A;
constexpr int VK_SNAPSHOT = 0x2C;

bool printKeyDown() { return platform::keyIsDown(VK_PRINT) || platform::keyIsDown(VK_SNAPSHOT); }

}  // namespace

bool screenshotPath(char* out, size_t size) {
    platform::LocalTime now{};
    if (!platform::localTime(&now)) return false;
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%d-%02d-%02d %02d-%02d-%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    // Without a desktop folder the bare file name is given, for the failure's balloon.
    std::string desktop = platform::knownFolder(platform::KnownFolder::Desktop);
    int n = std::snprintf(out, size, "%s%s%s %s %s.png", desktop.c_str(), desktop.empty() ? "" : "/", kProgramName,
                          texts.screenshots, timeText);
    return !desktop.empty() && n > 0 && static_cast<size_t>(n) < size;
}

void captureScreenshot() {
    char path[kPathBytes] = "";
    // A failed save (no desktop folder, a full disk) is reported as such, never as done.
    bool saved = screenshotPath(path, sizeof path) && platform::captureScreenToPng(path);
    if (!saved) logWarning("Screenshot fail: ", path);
    TextHolder balloon(replaceAll(saved ? texts.screenshotDone : texts.screenshotFailed, "==FileName==", path));
    platform::sleepMs(1214);
    showBalloon(balloon ? balloon.get() : path);
}

void screenshotThread() {
    for (;;) {
        // Disarmed, the thread sleeps until the setting changes (whoever changes it wakes
        // it); armed, it reads the keys every 10 ms.
        while (!isScreenShot.load()) isScreenShot.wait(0);
        if (!printKeyDown()) {
            platform::sleepMs(10);
            continue;
        }
        captureScreenshot();
        while (printKeyDown()) platform::sleepMs(10);
    }
}
