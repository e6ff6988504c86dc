#include <gtest/gtest.h>

#include <string>

#include "KestrovanUtil/checkURL.h"

namespace {

bool allowed(const char* list, const char* origin) {
    setUnlockURL(list);
    unlock(origin);
    bool result = unlockResult();
    clearUnlockURL();
    return result;
}

struct Case {
    const char* list;
    const char* origin;
    bool allowed;
};

TEST(CheckUrl, DomainPatterns) {
    const Case cases[] = {
        {".shop.example", "https://a.shop.example:8443", true},
        {".shop.example", "https://shop.example", false},
        {"shop.example", "https://SHOP.example/", true},
        {"127.0.0.1", "http://127.0.0.1:8080", true},
        {"127.0.0.1", "http://127.0.0.2:8080", false},
        {"shop.", "https://shop.test", true},
        {" a.example ; ; b.example ", "https://b.example", true},
        {" a.example ; ; b.example ", "https://c.example", false},
        {"*", "https://anything.example", true},
        {"", "https://a.example", false},
        {";;", "https://a.example", false},
        {"shop.example/", "https://shop.example", true},
        {"a.example", "https://xa.example", false},
        // Pattern characters keep their meaning: "a.exampl[eE]" is a character class.
        {"a.exampl[e]", "https://a.example", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed(c.list, c.origin), c.allowed) << c.list << " / " << c.origin;
    }
}

TEST(CheckUrl, OriginsThatAreNotUrls) {
    const char* origins[] = {
        "https://shop.example:8443/",  // a slash after the port
        "ftp://shop.example",
        "shop.example",
        "https://-bad.example",
        "https://shop.example/path",
        "null",
        "",
    };
    for (const char* origin : origins) {
        EXPECT_FALSE(allowed("*", origin)) << origin;
    }
}

// An item the matcher cannot take, or past the bounds, drops alone; the others stay.
TEST(CheckUrl, RefusedItemDropsOnlyItself) {
    const char* refused[] = {
        "a(b",                     // unbalanced
        "(a)\\1",                  // back-reference
        "(?=a)a.example",          // look-ahead
        "[a-z]{1,1000}[a-z]{1,1000}",  // expands past the repetition bound
        "x{1001}",                 // past the matcher's own repetition bound
    };
    for (const char* item : refused) {
        std::string list = std::string(item) + ";good.example";
        setUnlockURL(list.c_str());
        EXPECT_EQ(unlockURLCount(), 1u) << item;
        unlock("https://good.example");
        EXPECT_TRUE(unlockResult()) << item;
        clearUnlockURL();
    }
    EXPECT_FALSE(allowed("[", "https://a.example"));
    unlock(nullptr);
    EXPECT_FALSE(unlockResult());
}

// What a page writes may nest quantifiers; matching stays linear, so these simply
// answer (the service test shows the service keeps serving meanwhile).
TEST(CheckUrl, NestedQuantifiersKeepTheirMeaning) {
    for (int letters : {27, 63}) {
        std::string label(letters, 'a');
        EXPECT_FALSE(allowed("(a+)+b", ("https://" + label).c_str())) << letters;
        EXPECT_FALSE(allowed("(a|a)+b", ("https://" + label).c_str())) << letters;
        EXPECT_FALSE(allowed("([a-z]+)+!", ("https://" + label).c_str())) << letters;
        EXPECT_TRUE(allowed("(a+)+", ("https://" + label).c_str())) << letters;
        EXPECT_TRUE(allowed("([a-z]+.)+[a-z]+", ("https://" + label + ".example").c_str())) << letters;
    }
}

// Limits no stricter than DNS: a 253-character name with the largest port is an
// origin; items may spell such names out; a list past the item count keeps its head.
TEST(CheckUrl, BoundsFollowDns) {
    std::string name;
    while (name.size() < 253) name += std::string(std::min<size_t>(63, 253 - name.size() - (name.empty() ? 0 : 1)), 'a') + ".";
    name.pop_back();
    while (name.size() < 253) name += "b";
    ASSERT_EQ(name.size(), 253u);
    std::string origin = "https://" + name + ":65535";
    EXPECT_TRUE(allowed("*", origin.c_str()));
    EXPECT_TRUE(allowed(name.c_str(), origin.c_str()));
    EXPECT_TRUE(allowed(("*." + name.substr(64)).c_str(), origin.c_str()));
    EXPECT_FALSE(allowed("*", ("https://a" + name + ":65535").c_str())) << "past the longest name";

    std::string many;
    for (size_t i = 0; i < kMaxDomainItems + 5; ++i) many += "n" + std::to_string(i) + ".example;";
    setUnlockURL(many.c_str());
    EXPECT_EQ(unlockURLCount(), kMaxDomainItems);
    clearUnlockURL();
    EXPECT_TRUE(allowed(many.c_str(), "https://n0.example"));
    EXPECT_FALSE(allowed(many.c_str(), ("https://n" + std::to_string(kMaxDomainItems) + ".example").c_str()));
}

// A page controls both the list and its origin: neither may make one check run long.
TEST(CheckUrl, HostileInputsAreBounded) {
    std::string longHost = "https://" + std::string(5000, 'a') + ".example";
    std::string dotted = "https://";
    for (int i = 0; i < 120; ++i) dotted += "a.";
    dotted += "example";
    std::string manyStars;
    for (int i = 0; i < 40; ++i) manyStars += "*.";
    std::string longList;
    for (int i = 0; i < 20000; ++i) longList += "x" + std::to_string(i) + ".example;";

    EXPECT_FALSE(allowed("*", longHost.c_str()));
    EXPECT_TRUE(allowed(manyStars.c_str(), dotted.c_str()));
    EXPECT_TRUE(allowed(longList.c_str(), "https://x1.example"));
    EXPECT_FALSE(allowed(std::string(600, 'a').c_str(), ("https://" + std::string(60, 'a')).c_str()));
    // Items that are each fine but together too costly to compile: the list keeps
    // what fits its budget and refuses the rest without compiling them.
    std::string heavy;
    for (int i = 0; i < 64; ++i) heavy += "[a-z]{1,9}[a-z]{1,9}[a-z]{1,9}[a-z]{1,9}[a-z]{1,9}[a-z]{1,9}z;";
    setUnlockURL(heavy.c_str());
    EXPECT_GT(unlockURLCount(), 0u);
    EXPECT_LT(unlockURLCount(), 64u);
    clearUnlockURL();
}

}  // namespace
