// The installed component listing: the first "DisplayName.txt" / "Version.txt" pair
// found depth first below the copy folder, one line per pair read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Holder.h"
#include "Log.h"
#include "Monitor.h"
#include "Text.h"
#include "Tool.h"
#include "platform/codepage.h"
#include "platform/fs.h"

char16_t installedComponents[kComponentUnits];

namespace {

constexpr const char* kDisplayNameFile = "DisplayName.txt";
constexpr const char* kVersionFile = "Version.txt";
constexpr size_t kDescriptionBytes = 512;

// First 512 bytes of the file's text in code page 950, as UTF-8; empty when unreadable.
std::string readDescription(const std::string& path) {
    TextHolder text(readTextFile(path.c_str()));
    if (!text) return {};
    size_t length = std::min(std::strlen(text.get()), kDescriptionBytes);
    std::string converted;
    if (!platform::codePageToUtf8(950, text.get(), length, &converted)) return {};
    return converted;
}

void appendComponentLine(const std::string& line) {
    WideHolder wide(utf8ToUtf16(line.c_str()));
    if (!wide) return;
    size_t used = wideLength(installedComponents);
    size_t adding = wideLength(wide.get());
    // The text holds 512 characters with its terminator; the rest is cut.
    size_t room = kComponentUnits - 1 - used;
    if (adding > room) adding = room;
    std::memcpy(installedComponents + used, wide.get(), adding * sizeof(char16_t));
    installedComponents[used + adding] = u'\0';
}

void readComponent(const std::string& displayNamePath) {
    std::string versionPath = displayNamePath.substr(0, displayNamePath.size() - std::strlen(kDisplayNameFile)) +
                              kVersionFile;
    std::string name = readDescription(displayNamePath);
    std::string version = readDescription(versionPath);
    appendComponentLine(name + " " + texts.version + version + " \n");
}

bool endsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

void clearInstalledComponents() { installedComponents[0] = u'\0'; }

void listInstalledComponents(const char* folder) {
    if (!folder) {
        REPORT_NULL("dirn");
        return;
    }
    if (installedComponents[0] != u'\0') return;
    std::vector<std::string> names;
    if (!platform::listFolder(folder, &names)) return;
    // The order a Windows listing gives: names compared without case.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        TextHolder lowerA(lowerCopy(a.c_str()));
        TextHolder lowerB(lowerCopy(b.c_str()));
        int order = lowerA && lowerB ? std::strcmp(lowerA.get(), lowerB.get()) : 0;
        return order != 0 ? order < 0 : a < b;
    });
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string full = std::string(folder) + "/" + name;
        if (endsWith(full, kDisplayNameFile)) readComponent(full);
        if (platform::pathKind(full.c_str()) == platform::PathKind::Folder) listInstalledComponents(full.c_str());
    }
}
