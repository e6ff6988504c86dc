// The monitor's language detection and its configuration file.
#include <cstdio>
#include <cstring>
#include <string>

#include "Holder.h"
#include "Log.h"
#include "Monitor.h"
#include "Text.h"
#include "Tool.h"

int32_t languageFromLocaleName(const char* localeName, bool* isDefault) {
    *isDefault = false;
    TextHolder lower(lowerCopy(localeName ? localeName : ""));
    const char* name = lower ? lower.get() : "";
    if (std::strstr(name, "chinese")) {
        return std::strstr(name, "simplified") ? Language_SimpChinese : Language_TradChinese;
    }
    if (std::strstr(name, "english")) return Language_English;
    if (std::strlen(name) >= 2 && std::strncmp(name, "ja", 2) == 0) return Language_Japan;
    *isDefault = true;
    return Language_English;
}

int32_t detectLanguage() {
    char localeName[256] = "";
    // A name that does not fit leaves the empty one, which is the default language.
    if (!platform::userDefaultLocaleName(localeName, sizeof localeName)) localeName[0] = '\0';
    TextHolder lower(lowerCopy(localeName));
    logNormal("Detect language: ", lower ? lower.get() : "");
    bool isDefault = false;
    int32_t language = languageFromLocaleName(localeName, &isDefault);
    logNormal(isDefault ? "Language (default): " : "Language: ", languageIdentifierName(language));
    return language;
}

void writeConfigFile() {
    // Written the way a text-mode stream writes it: each line ends in CR LF.
    char text[256];
    std::snprintf(text, sizeof text, "isScreenShot=%s\r\nsilentmode=%s\r\nautocheckupdate=%s\r\n",
                  isScreenShot.load() ? "true" : "false", silentmode.load() ? "true" : "false",
                  autocheckupdate.load() ? "true" : "false");
    writeTextFile(configFilePath, text);  // a failed write leaves the settings in memory only
}

namespace {

// False when the key is in the text with neither value.
bool readSetting(const char* text, const char* key, std::atomic<uint8_t>* setting) {
    std::string off = std::string(key) + "=false";
    std::string on = std::string(key) + "=true";
    if (std::strstr(text, off.c_str())) {
        setting->store(0);
    } else if (std::strstr(text, on.c_str())) {
        setting->store(1);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void readConfigFile() {
    TextHolder text(readTrustedTextFile(configFilePath));
    if (!text || text.get()[0] == '\0') {
        writeConfigFile();
        return;
    }
    bool complete = true;
    complete = readSetting(text.get(), "isScreenShot", &isScreenShot) && complete;
    complete = readSetting(text.get(), "silentmode", &silentmode) && complete;
    complete = readSetting(text.get(), "autocheckupdate", &autocheckupdate) && complete;
    isScreenShot.notify_all();
    if (!complete) writeConfigFile();
}
