// The root store's portable rules: which folders a Firefox profile list names, and the
// certificates of a bundle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rootstore.h"

namespace {

TEST(FirefoxProfileList, NamesEachProfileFolderOnce) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> folders;
    };
    const std::vector<Case> cases = {
        {"relative and absolute paths; a profile's Default flag is no folder",
         "[Profile0]\nName=default\nIsRelative=1\nPath=ab.default\nDefault=1\n\n"
         "[Profile1]\nName=w\nIsRelative=0\nPath=/data/w\n",
         {"/ff/ab.default", "/data/w"}},
        {"an install's default, named again by its profile, counted once",
         "[Install4F96D1932A9F858E]\r\nDefault=cd.default-esr\r\nLocked=1\r\n"
         "[Profile0]\r\nPath=cd.default-esr\r\n",
         {"/ff/cd.default-esr"}},
        {"installs.ini: sections named by the install's hash",
         "[4F96D1932A9F858E]\nDefault=cd.default-esr\nLocked=1\n", {"/ff/cd.default-esr"}},
        {"general and background task sections name no profile",
         "[General]\nStartWithLastProfile=1\nDefault=x\n[BackgroundTasksProfiles]\nMozillaBackgroundTask-1=y\n"
         "[Profile0]\nPath=z\n",
         {"/ff/z"}},
        {"a profile section without a path", "[Profile0]\nName=broken\n", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::firefoxProfileFolders(c.ini, "/ff"), c.folders) << c.name;
}

TEST(CertificateBundle, GivesEveryCertificateInOrderAndSkipsBrokenOnes) {
    const uint8_t first[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    const uint8_t second[] = {0x30, 0x03, 0x02, 0x01, 0x02, 0xFF};
    std::string bundle = "# comment\n" + platform::certificatePem(first, sizeof first) +
                         "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" +
                         platform::certificatePem(second, sizeof second);
    std::vector<std::string> found = platform::certificatesDer(bundle);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], std::string(reinterpret_cast<const char*>(first), sizeof first));
    EXPECT_EQ(found[1], std::string(reinterpret_cast<const char*>(second), sizeof second));
}

}  // namespace
