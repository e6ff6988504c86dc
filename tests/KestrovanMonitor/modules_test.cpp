// The monitor's modules on their own: the configuration file, the language taken from
// the user's locale, the installed component listing and the key sequences.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Holder.h"
#include "Monitor.h"
#include "Text.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace {

void writeIn(const std::string& path, const std::string& text) {
    platform::makeFolders(path.substr(0, path.find_last_of('/')).c_str());
    testsupport::writeFile(path, text);
}

TEST(MonitorConfig, KeysAreReadAnywhereAndMissingOnesRewritten) {
    struct Case {
        bool exists;
        const char* text;
        uint8_t screenShot, silent, autoUpdate;
        const char* onDisk;  // the file afterwards
    };
    const char* defaults = "isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n";
    const Case cases[] = {
        {false, "", 0, 0, 1, defaults},
        {true, "", 0, 0, 1, defaults},
        {true, "autocheckupdate=false", 0, 0, 0, "isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=false\r\n"},
        // Both forms: false wins. Complete, so the file stays as it is.
        {true, "isScreenShot=true\nsilentmode=true\nisScreenShot=false\nautocheckupdate=true\n", 0, 1, 1,
         "isScreenShot=true\nsilentmode=true\nisScreenShot=false\nautocheckupdate=true\n"},
        // Keys are case-sensitive: "SilentMode" is missing and keeps its value.
        {true, "xxisScreenShot=trueyy SilentMode=true autocheckupdate=true", 1, 0, 1,
         "isScreenShot=true\r\nsilentmode=false\r\nautocheckupdate=true\r\n"},
    };
    testsupport::Sandbox sandbox;
    std::string path = sandbox.path("ProgramData/TarvikKestrovan/TarvikKestrovanConfig");
    platform::makeFolders(sandbox.path("ProgramData/TarvikKestrovan").c_str());
    std::snprintf(configFilePath, sizeof configFilePath, "%s", path.c_str());
    for (const Case& c : cases) {
        std::remove(path.c_str());
        if (c.exists) testsupport::writeFile(path, c.text);
        isScreenShot = 0;
        silentmode = 0;
        autocheckupdate = 1;
        readConfigFile();
        EXPECT_EQ(isScreenShot.load(), c.screenShot) << c.text;
        EXPECT_EQ(silentmode.load(), c.silent) << c.text;
        EXPECT_EQ(autocheckupdate.load(), c.autoUpdate) << c.text;
        EXPECT_EQ(testsupport::readFile(path), c.onDisk) << c.text;
    }
}

TEST(MonitorLanguage, UserLocaleDecidesTheLanguage) {
    struct Case {
        const char* posixLocale;
        int32_t language;
        bool isDefault;
    };
    const Case cases[] = {
        {"zh_TW.UTF-8", Language_TradChinese, false}, {"zh_HK", Language_TradChinese, false},
        {"zh_CN.UTF-8", Language_SimpChinese, false}, {"en_GB.UTF-8", Language_English, false},
        {"ja_JP.UTF-8", Language_Japan, false},       {"de_DE.UTF-8", Language_English, true},
        {"C.UTF-8", Language_English, true},          {"", Language_English, true},
    };
    for (const Case& c : cases) {
        char name[256];
        ASSERT_TRUE(platform::windowsLocaleName(c.posixLocale, name, sizeof name)) << c.posixLocale;
        bool isDefault = false;
        EXPECT_EQ(languageFromLocaleName(name, &isDefault), c.language) << c.posixLocale << " " << name;
        EXPECT_EQ(isDefault, c.isDefault) << c.posixLocale << " " << name;
    }
}

class MonitorComponents : public ::testing::Test {
protected:
    void SetUp() override { buildTextTable(Language_English); }
    // The listing from the folder, after clearing it as the About box does.
    std::string listing(const std::string& folder) {
        clearInstalledComponents();
        listInstalledComponents(folder.c_str());
        TextHolder text(utf16ToUtf8(installedComponents));
        return text ? text.get() : "";
    }
    testsupport::Sandbox sandbox;
};

TEST_F(MonitorComponents, FirstDescriptionDepthFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // below the folder
        const char* expected;
    };
    const Case cases[] = {
        {"none", {{"Other/readme.txt", "x"}}, ""},
        {"two siblings: the first listed only",
         {{"Beta/DisplayName.txt", "Beta"}, {"Beta/Version.txt", "2"}, {"alpha/DisplayName.txt", "Alpha"},
          {"alpha/Version.txt", "1"}},
         "Alpha Version:1 \n"},
        {"a subfolder listed before the folder's own description: both",
         {{"Card/DisplayName.txt", "Card"}, {"Card/Version.txt", "3"}, {"DisplayName.txt", "Suite"},
          {"Version.txt", "9\n"}},
         "Card Version:3 \nSuite Version:9\n \n"},
        {"a name in lower case is not a description", {{"Card/displayname.txt", "Card"}}, ""},
        {"no version file", {{"Card/DisplayName.txt", "Card"}}, "Card Version: \n"},
        {"code page 950", {{"Card/DisplayName.txt", "\xb0\xb7\xab\x4f\xa5\x64"}, {"Card/Version.txt", "1.2"}},
         "健保卡 Version:1.2 \n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string folder = sandbox.path("case" + std::to_string(index++));
        platform::makeFolders(folder.c_str());
        for (const auto& [file, text] : c.files) writeIn(folder + "/" + file, text);
        EXPECT_EQ(listing(folder), c.expected) << c.name;
        // Built afresh each time: the same text again.
        EXPECT_EQ(listing(folder), c.expected) << c.name;
    }
}

TEST_F(MonitorComponents, LongDescriptionsAreCutAndTheTextBounded) {
    std::string folder = sandbox.path("long");
    std::string card;
    for (int i = 0; i < 300; ++i) card += "\xa5\x64";  // 600 bytes of code page 950
    writeIn(folder + "/Card/DisplayName.txt", card);
    writeIn(folder + "/Card/Version.txt", "1");
    writeIn(folder + "/DisplayName.txt", std::string(600, 'N'));
    std::string first;
    for (int i = 0; i < 256; ++i) first += "卡";
    first += " Version:1 \n";
    // 512 bytes of the name are used; the second line fills the text to its 511 characters.
    EXPECT_EQ(listing(folder), first + std::string(kComponentUnits - 1 - (256 + 12), 'N'));
}

TEST(MonitorCheatCode, CreationAndMatchingOnTheLastCodes) {
    EXPECT_EQ(newKestrovanCheatCode(nullptr, 64), nullptr);
    std::vector<int32_t> tooLong(64, 'A');
    EXPECT_EQ(newKestrovanCheatCode(tooLong.data(), 64), nullptr);
    std::vector<int32_t> longest(63, 'A');
    KestrovanCheatCode* fits = newKestrovanCheatCode(longest.data(), 63);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->length, 63);

    const int32_t sequence[] = {'Q', 'Z', 'P', 'W', 'K', 'T', 0, 'X'};
    KestrovanCheatCode* code = newKestrovanCheatCode(sequence, 8);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->length, 6);  // stops at the 0
    EXPECT_EQ(code->codes[6], 0);
    EXPECT_EQ(code->action, &toggleDebugMode);

    struct Case {
        std::vector<int32_t> history;
        bool matches;
    };
    const Case cases[] = {
        {{'Q', 'Z', 'P', 'W', 'K', 'T'}, true},
        {{0x24, 0x23, 0x24, 'Q', 'Z', 'P', 'W', 'K', 'T'}, true},  // after the start of another sequence
        {{'Q', 'Z', 'P', 'W', 'K', 'T', 'A'}, false},
        {{'Z', 'P', 'W', 'K', 'T'}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(historyEndsWith(c.history.data(), c.history.size(), code), c.matches) << c.history.size();
    }
    std::free(fits);
    std::free(code);
}

}  // namespace
