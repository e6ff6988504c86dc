// Uninstall detection: wait for the uninstaller, then either tell the monitor to go on
// (component libraries remain below the program folder) or remove the product silently
// and delete the libraries of the copy folder.
#include <cstdio>
#include <cstring>

#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Message.h"
#include "KestrovanUtil/Tool.h"
#include "Worker.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace {

// Wildcards of a folder search: "*" any run of characters, "?" one character.
bool wildcardMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Matches as a folder listing does: "." and ".." are entries too, so "*" always has one.
bool listMatching(const std::string& folder, const char* pattern, std::vector<std::string>* names) {
    std::vector<std::string> entries;
    if (!platform::listFolder(folder.c_str(), &entries)) return false;
    entries.insert(entries.begin(), {".", ".."});
    names->clear();
    for (const auto& entry : entries) {
        if (wildcardMatch(pattern, entry.c_str())) names->push_back(entry);
    }
    return !names->empty();
}

size_t countLibraries(const std::vector<std::string>& paths, size_t rootLength) {
    // Only the part below the program folder counts: a folder such as "/opt/x.so.d"
    // above it must not make every file look like a library.
    size_t count = 0;
    for (const auto& path : paths) {
        const char* below = path.c_str() + (path.size() > rootLength ? rootLength : path.size());
        if (std::strstr(below, platform::kLibrarySuffix)) ++count;
    }
    return count;
}

}  // namespace

bool nsisUninstallerRunning() { return isProcessRunning("Au_.exe") || isProcessRunning("Un_A.exe"); }

std::string argumentText(const char* commandText) {
    const char* space = commandText ? std::strchr(commandText, ' ') : nullptr;
    if (!space) return {};
    std::string text(space + 1);
    if (text.size() > 511) text.resize(511);
    return text;
}

namespace {

bool namesWindowsProgram(const std::string& text) { return text.find(".exe") != std::string::npos; }

// A program here has no ".exe": its path ends where the text names a file that exists.
bool namesProgramFile(const std::string& text) {
    return !text.empty() && platform::pathKind(text.c_str()) == platform::PathKind::File;
}

}  // namespace

std::vector<std::string> rejoinArguments(const std::vector<std::string>& tokens) {
    std::vector<std::string> arguments;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string argument = tokens[i];
        if (!namesWindowsProgram(argument) && !namesProgramFile(argument)) {
            while (i + 1 < tokens.size()) {
                argument += " " + tokens[++i];
                if (namesWindowsProgram(tokens[i]) || namesProgramFile(argument)) break;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

bool folderWalk(const char* root, const char* pattern, std::vector<std::string>* files) {
    if (!root || !pattern || !files) return false;
    std::vector<std::string> queue{root};
    files->clear();
    for (size_t next = 0; next < queue.size(); ++next) {
        std::string folder = queue[next];
        std::vector<std::string> names;
        if (!listMatching(folder, pattern, &names)) {
            std::string search = folder + platform::kPathSeparator + pattern;
            char line[1200];
            std::snprintf(line, sizeof line, "INVALID_HANDLE_VALUE at %s", search.c_str());
            logError(line, "");
            return false;
        }
        for (const auto& name : names) {
            if (name == "." || name == "..") continue;
            std::string path = folder + platform::kPathSeparator + name;
            if (platform::pathKind(path.c_str()) == platform::PathKind::Folder) queue.push_back(path);
            else files->push_back(path);
        }
    }
    return true;
}

void uninstallDetectCommand(WorkerRun* run, const char* commandText) {
    logNormal("Uninstall detect area", "");
    run->selfDelete = true;
    std::string arguments = argumentText(commandText);
    logNormal("CmdLine: ", arguments.c_str());

    std::vector<std::string> tokens;
    TextListHolder split(splitText(arguments.c_str(), " "));
    for (size_t i = 0; split && split.get()[i]; ++i) {
        if (split.get()[i][0]) tokens.push_back(split.get()[i]);
    }
    logNormalNumber("SplitLength: ", static_cast<int32_t>(tokens.size()));
    std::vector<std::string> argv = rejoinArguments(tokens);
    logNormalNumber("SplitLength: ", static_cast<int32_t>(argv.size()));
    for (size_t i = 0; i < argv.size(); ++i) {
        char line[700];
        std::snprintf(line, sizeof line, "[%d] = %s", static_cast<int>(i), argv[i].c_str());
        logNormal("argv", line);
    }
    if (argv.size() != 2) {
        logWarning("Kestrovan uninstall detect: ", "Parameter error");
        run->selfDelete = false;
        run->exitCode = kWorkerParameterError;
        return;
    }

    for (int i = 0; i < 32 && nsisUninstallerRunning(); ++i) platform::sleepMs(1000);
    platform::sleepMs(1000);

    std::vector<std::string> total, main;
    if (!folderWalk(run->programFolder, "*", &total)) {
        logWarning("TotolFileList: ", "Detect error");
        return;
    }
    std::string libraryPattern = std::string("*") + platform::kLibrarySuffix;
    bool uninstall = false;
    if (!folderWalk(run->programFolder, libraryPattern.c_str(), &main)) {
        logWarning("MainFileList: ", "Detect error");
        logWarning("MainFileList: ", "Uninstall mode");
        uninstall = true;
    } else {
        size_t rootLength = std::strlen(run->programFolder);
        size_t totalSize = countLibraries(total, rootLength);
        size_t mainSize = countLibraries(main, rootLength);
        char result[128];
        std::snprintf(result, sizeof result, "TotolSize = %zu MainSize = %zu", totalSize, mainSize);
        logNormal("Uninstall detect result: ", result);
        uninstall = totalSize == mainSize;
    }

    if (!uninstall) {
        logNormal("->", "MonitorStart");
        sendIPCMsgWin(run->runTag, kMonitorWindow, kInstructionMonitorStart);
        return;
    }
    logNormal("->", "Unstall");
    // Quoted, so an uninstaller below a folder with blanks in its name starts at all.
    // The silent switch is the Windows installer's; an uninstaller of this system's own
    // (no ".exe") is run as it is named.
    std::string silent = "\"" + argv[0] + (namesWindowsProgram(argv[0]) ? "\" /S" : "\"");
    hideNOWaitCommand(silent.c_str());
    TextHolder copyFolder(getCopyPath("TarvikKestrovan"));
    // One pass takes hidden libraries too, as the plain and the hidden delete together do.
    if (copyFolder && *copyFolder.get()) platform::deleteMatching(copyFolder.get(), libraryPattern.c_str());
}
