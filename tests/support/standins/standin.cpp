// One small program that stands in for the system's other programs in worker tests.
// Its role is its own file name, so a test copies it into a sandbox under the name
// it needs:
//   TarvikKestrovanMonitor  holds the monitor's mutex and its window, records the
//                           instructions it receives, ends on Suicide
//   TarvikKestrovan         the service: a window that records instructions
//   anything else           an uninstaller: records its arguments and ends
// Records go to $TARVIK_ROOT/standins/<name>.txt, one line each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KestrovanUtil/Message.h"
#include "KestrovanUtil/Tool.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

std::string gRecordPath;

void record(const std::string& line) {
    if (FILE* file = std::fopen(gRecordPath.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

int64_t standinProc(platform::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (message == platform::WM_COPYDATA && lParam) {
        const auto* data = reinterpret_cast<const platform::CopyData*>(lParam);
        const char* text = static_cast<const char*>(data->payload);
        KestrovanMessage* parsed = text ? parseKestrovanMessage(text) : nullptr;
        bool verified = parsed && verifyKestrovanMessage(parsed);
        std::string instruction = parsed && parsed->Instruction ? parsed->Instruction : "";
        std::string from = parsed && parsed->From ? parsed->From : "";
        freeKestrovanMessage(parsed);
        record(std::string(verified ? "instruction " : "unverified ") + instruction + " from " + from);
        if (verified && instruction == kInstructionSuicide) {
            record("exit");
            std::exit(0);
        }
    }
    return platform::defWindowProc(window, message, wParam, lParam);
}

int runWindow(const char* className) {
    if (!platform::registerWindowClass(className, standinProc)) return 3;
    if (!platform::createWindow(className, className)) return 4;
    record("window " + std::string(className));
    platform::WindowMessage message;
    while (platform::getMessage(&message)) platform::dispatchMessage(&message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = platform::executablePath();
    std::string name = self.substr(self.rfind('/') + 1);
    std::string folder = platform::sandboxRoot() + "/standins";
    platform::makeFolders(folder.c_str());
    gRecordPath = folder + "/" + name + ".txt";

    std::string start = "start " + std::to_string(platform::processId());
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    record(start);

    if (name == "TarvikKestrovanMonitor") {
        platform::NamedMutex* single = userMutexLock("TarvikKestrovanMonitor.exe", 0);
        if (!single) {
            record("second instance");
            return 0;
        }
        record("mutex held");
        return runWindow("TarvikKestrovanMonitor.exe");
    }
    if (name == "TarvikKestrovan") return runWindow("TarvikKestrovan.exe");
    return 0;
}
