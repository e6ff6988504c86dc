// "-delete": removes a file or a folder with retries, then each parent folder for as
// long as it is empty.
#include <string>

#include "KestrovanUtil/Log.h"
#include "Worker.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// 11 attempts, 500 ms apart: about 5 s for whoever holds the target to let it go.
template <typename Remove>
bool removeWithRetries(const std::string& target, Remove remove) {
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) platform::sleepMs(500);
        if (remove(target.c_str())) return true;
    }
    return false;
}

void logTooManyTimes(const std::string& target) {
    logNormal(("Delete " + target + " retry too many times").c_str(), "");
}

// The parent of the target; the target itself when it holds no separator.
std::string parentOf(const std::string& target) {
    size_t at = target.find_last_of("/\\");
    return at == std::string::npos ? target : target.substr(0, at);
}

}  // namespace

DeleteMode deleteMode(const std::string& target) {
    for (size_t i = target.size(); i-- > 0;) {
        if (isSeparator(target[i])) return DeleteMode::Folder;
        if (target[i] == '.') return DeleteMode::File;
    }
    return DeleteMode::FileWithoutLog;
}

void deleteCommand(WorkerRun* run, const char* commandText) {
    logNormal("Delete area", "");
    run->selfDelete = true;
    logNormal("Start", "");
    std::string arguments = argumentText(commandText);
    logNormal("CmdLine: ", arguments.c_str());
    const std::string tagHead = std::string("[") + run->runTag + "] ";
    logNormal((tagHead + "Input: ").c_str(), arguments.c_str());
    std::string target;
    for (char c : arguments) {
        if (c != '"') target += c;
    }

    for (int i = 0; i < 30 && nsisUninstallerRunning(); ++i) {
        if (i == 0) logNormal(tagHead.c_str(), "NSIS uninstaller is running, wait");
        platform::sleepMs(1000);
    }
    platform::sleepMs(200);

    DeleteMode mode = deleteMode(target);
    if (mode != DeleteMode::Folder) {
        if (mode == DeleteMode::File) logNormal("File mode", "");
        if (!removeWithRetries(target, platform::removeFile)) {
            logTooManyTimes(target);
            logNormal("Try too many times", "");
            return;
        }
        logNormal(("Delete " + std::string(commandText) + " success").c_str(), "");
        target = parentOf(target);
    }

    logNormal("Folder mode", "");
    // A folder named with a trailing separator is the folder itself; cutting at that
    // separator would only name it again, and its parents would never be reached.
    while (target.size() > 1 && isSeparator(target.back())) target.pop_back();
    while (!target.empty()) {
        if (!removeWithRetries(target, platform::removeEmptyFolder)) {
            logTooManyTimes(target);
            return;
        }
        logNormal(("Delete " + target + " success").c_str(), "");
        target = parentOf(target);
    }
}
