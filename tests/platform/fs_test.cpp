#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <functional>

#include "platform/error.h"
#include "platform/posix/private_file.h"
#include "platform/resolve.h"
#include "platform/syscalls.h"
#include "support/sandbox.h"

using platform::PathKind;

namespace {
struct SysCallsGuard {
    ~SysCallsGuard() { platform::restoreSysCalls(); }
};
long failWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}
std::vector<std::string> gFailures;
void recordFailure(const char* call, const char* subject, int code) {
    gFailures.push_back(std::string(call) + " " + subject + " " + std::to_string(code));
}
}  // namespace

TEST(Files, KindSizeAndFolders) {
    testsupport::Sandbox box;
    std::string deep = box.path("a/b/c");
    ASSERT_TRUE(platform::makeFolders(deep.c_str()));
    ASSERT_TRUE(platform::makeFolders((deep + "/").c_str()));
    testsupport::writeFile(deep + "/f", "12345");
    int64_t size = -1;
    EXPECT_TRUE(platform::fileSize((deep + "/f").c_str(), &size));
    EXPECT_EQ(size, 5);
    EXPECT_FALSE(platform::fileSize(deep.c_str(), &size));
    EXPECT_EQ(platform::pathKind((deep + "/f").c_str()), PathKind::File);
    EXPECT_EQ(platform::pathKind(deep.c_str()), PathKind::Folder);
    EXPECT_EQ(platform::pathKind(box.path("nope").c_str()), PathKind::Missing);
    EXPECT_EQ(platform::pathKind((deep + "/f/under-a-file").c_str()), PathKind::Missing);
    EXPECT_EQ(platform::pathKind("/dev/null"), PathKind::Other);
    EXPECT_FALSE(platform::makeFolders((deep + "/f/x").c_str())) << "a file is in the way";
}

TEST(Files, UnreadableWhenTheFolderCannotBeSearched) {
    if (geteuid() == 0) GTEST_SKIP() << "root searches every folder";
    testsupport::Sandbox box;
    platform::makeFolders(box.path("closed").c_str());
    testsupport::writeFile(box.path("closed/f"), "x");
    chmod(box.path("closed").c_str(), 0);
    EXPECT_EQ(platform::pathKind(box.path("closed/f").c_str()), PathKind::Unreadable);
    chmod(box.path("closed").c_str(), 0755);
}

TEST(Files, DeleteMatchingTakesHiddenFilesAndLeavesTheRest) {
    testsupport::Sandbox box;
    std::string dir = box.path("copies");
    platform::makeFolders((dir + "/sub.so").c_str());
    for (const char* name : {"a.so", ".hidden.so", "keep.txt", "b.so.txt"}) testsupport::writeFile(dir + "/" + name, "x");
    EXPECT_EQ(platform::deleteMatching(dir.c_str(), "*.so"), 2);
    auto left = testsupport::listDir(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"b.so.txt", "keep.txt", "sub.so"}));
    EXPECT_EQ(platform::deleteMatching(box.path("missing").c_str(), "*"), -1);
}

TEST(Files, RemoveTreeDoesNotFollowLinks) {
    testsupport::Sandbox box;
    platform::makeFolders(box.path("outside").c_str());
    testsupport::writeFile(box.path("outside/precious"), "x");
    platform::makeFolders(box.path("tree/a/b").c_str());
    testsupport::writeFile(box.path("tree/a/b/.f"), "x");
    ASSERT_EQ(symlink(box.path("outside").c_str(), box.path("tree/a/link").c_str()), 0);
    EXPECT_TRUE(platform::removeTree(box.path("tree").c_str()));
    EXPECT_EQ(platform::pathKind(box.path("tree").c_str()), PathKind::Missing);
    EXPECT_EQ(testsupport::readFile(box.path("outside/precious")), "x");
    EXPECT_TRUE(platform::removeTree(box.path("tree").c_str())) << "already gone counts as done";
}

TEST(Files, FailedWritesLeaveNoBrokenFile) {
    testsupport::Sandbox box;
    SysCallsGuard guard;
    std::string target = box.path("config");
    ASSERT_TRUE(platform::replaceFileContent(target.c_str(), "old", 3));
    std::string src = box.path("lib.so");
    testsupport::writeFile(src, std::string(200000, 'z'));

    platform::sysCalls().write = failWrite;
    EXPECT_FALSE(platform::replaceFileContent(target.c_str(), "new text", 8));
    EXPECT_FALSE(platform::copyFile(src.c_str(), box.path("copy.so").c_str()));
    platform::restoreSysCalls();

    EXPECT_EQ(testsupport::readFile(target), "old");
    EXPECT_EQ(platform::pathKind(box.path("copy.so").c_str()), PathKind::Missing);
    auto names = testsupport::listDir(box.root());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".part") != std::string::npos; }),
              0);

    ASSERT_TRUE(platform::copyFile(src.c_str(), box.path("copy.so").c_str()));
    EXPECT_EQ(testsupport::readFile(box.path("copy.so")), testsupport::readFile(src));
    // Copying over an existing file replaces it whole, or not at all.
    testsupport::writeFile(src, "second version");
    platform::sysCalls().write = failWrite;
    EXPECT_FALSE(platform::copyFile(src.c_str(), box.path("copy.so").c_str()));
    platform::restoreSysCalls();
    EXPECT_EQ(testsupport::readFile(box.path("copy.so")), std::string(200000, 'z'));
    ASSERT_TRUE(platform::copyFile(src.c_str(), box.path("copy.so").c_str()));
    EXPECT_EQ(testsupport::readFile(box.path("copy.so")), "second version");
    ASSERT_TRUE(platform::replaceFileContent(target.c_str(), "new", 3));
    std::string content;
    ASSERT_TRUE(platform::readWholeFile(target.c_str(), &content));
    EXPECT_EQ(content, "new");
    EXPECT_FALSE(platform::readWholeFile(box.path("missing").c_str(), &content));
}

TEST(Files, HiddenNamesAndTheExecutable) {
    EXPECT_TRUE(platform::isHiddenName("/a/b/.x"));
    EXPECT_FALSE(platform::isHiddenName("/a/.b/x"));
    std::string self = platform::executablePath();
    EXPECT_NE(self.find("platform_fs_test"), std::string::npos) << self;
}

TEST(Files, FailuresAreNamedToTheSink) {
    testsupport::Sandbox box;
    SysCallsGuard guard;
    gFailures.clear();
    platform::FailureSink previous = platform::setFailureSink(recordFailure);
    std::string target = box.path("config");
    platform::sysCalls().write = failWrite;
    EXPECT_FALSE(platform::replaceFileContent(target.c_str(), "x", 1));
    platform::restoreSysCalls();
    platform::setFailureSink(previous);
    ASSERT_FALSE(gFailures.empty());
    EXPECT_EQ(gFailures[0], "write " + target + " " + std::to_string(ENOSPC));
}

namespace {

struct stat statOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

bool writePrivate(const std::string& path, platform::WriteMode mode, const std::string& text) {
    std::FILE* file = platform::openPrivateFile(path.c_str(), mode);
    if (!file) return false;
    std::fwrite(text.data(), 1, text.size(), file);
    return std::fclose(file) == 0;
}

constexpr uid_t kOtherUid = 65534;  // nobody

// Whether a file can be given to another user here: root, and not inside a user
// namespace that maps root alone (as the suite's private network namespace does).
bool canGiveAway(const testsupport::Sandbox& box) {
    std::string probe = box.path("give-away-probe");
    testsupport::writeFile(probe, "");
    bool ok = geteuid() == 0 && chown(probe.c_str(), kOtherUid, kOtherUid) == 0;
    std::remove(probe.c_str());
    return ok;
}

}  // namespace

TEST(PrivateFiles, WriteModesMakeNewFilesPrivateAndKeepTheModeOfOldOnes) {
    testsupport::Sandbox box;
    std::string path = box.path("log.txt");
    ASSERT_TRUE(writePrivate(path, platform::WriteMode::Append, "a"));
    EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
    ASSERT_TRUE(writePrivate(path, platform::WriteMode::Append, "b"));
    EXPECT_EQ(testsupport::readFile(path), "ab");
    EXPECT_FALSE(writePrivate(path, platform::WriteMode::CreateNew, "c")) << "made exclusively";
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(writePrivate(path, platform::WriteMode::Replace, "new"));
    EXPECT_EQ(testsupport::readFile(path), "new");
    EXPECT_EQ(statOf(path).st_mode & 0777, 0640u) << "an existing file keeps its mode";
    ASSERT_TRUE(platform::replaceFileContent(path.c_str(), "whole", 5));
    EXPECT_EQ(statOf(path).st_mode & 0777, 0640u);
    ASSERT_TRUE(platform::replaceFileContent(box.path("fresh").c_str(), "x", 1));
    EXPECT_EQ(statOf(box.path("fresh")).st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::replaceFileContent(box.path("public").c_str(), "x", 1, platform::FileAccess::ReadableByAll));
    EXPECT_EQ(statOf(box.path("public")).st_mode & 0777, 0644u);
    ASSERT_TRUE(platform::createEmptyFile(box.path("empty").c_str()));
    EXPECT_EQ(statOf(box.path("empty")).st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::makeFolders(box.path("made/deeper").c_str()));
    EXPECT_EQ(statOf(box.path("made")).st_mode & 0777, 0700u);
    EXPECT_EQ(statOf(box.path("made/deeper")).st_mode & 0777, 0700u);
}

// Each plant is what another user (or a careless program) leaves where we write; no
// write may reach the planted target, and nothing of ours may be re-moded.
TEST(PrivateFiles, PlantedLinksFilesAndFoldersAreRefused) {
    testsupport::Sandbox box;
    std::string victim = box.path("victim");
    testsupport::writeFile(victim, "precious");
    chmod(victim.c_str(), 0600);
    platform::makeFolders(box.path("open").c_str());
    chmod(box.path("open").c_str(), 0777);
    struct Plant {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool needsRoot;
    };
    const Plant plants[] = {
        {"link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }, false},
        {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink(box.path("nowhere").c_str(), p.c_str()), 0); }, false},
        {"hard link", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); }, false},
        {"fifo", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
        {"other user's file", [&](const std::string& p) {
             testsupport::writeFile(p, "theirs");
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
         }, true},
    };
    const bool giveAway = canGiveAway(box);
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        if (plant.needsRoot && !giveAway) continue;
        std::string path = box.path(std::string("plant-") + plant.name);
        plant.plant(path);
        for (auto mode : {platform::WriteMode::Append, platform::WriteMode::Replace, platform::WriteMode::Update}) {
            EXPECT_EQ(platform::openPrivateFile(path.c_str(), mode), nullptr);
        }
        EXPECT_FALSE(platform::createEmptyFile(path.c_str()));
        EXPECT_EQ(testsupport::readFile(victim), "precious");
        EXPECT_EQ(statOf(victim).st_mode & 0777, 0600u);
        EXPECT_EQ(platform::pathKind(box.path("nowhere").c_str()), PathKind::Missing);
    }
    // A folder others can write is no place for our files, nor for new folders.
    EXPECT_EQ(platform::openPrivateFile(box.path("open/log").c_str(), platform::WriteMode::Append), nullptr);
    EXPECT_FALSE(platform::replaceFileContent(box.path("open/config").c_str(), "x", 1));
    EXPECT_FALSE(platform::makeFolders(box.path("open/sub").c_str()));
    EXPECT_TRUE(testsupport::listDir(box.path("open")).empty());
    if (giveAway) {
        std::string theirs = box.path("theirs.txt");
        testsupport::writeFile(theirs, "theirs");
        ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
        EXPECT_FALSE(platform::replaceFileContent(theirs.c_str(), "ours", 4)) << "not taken over by a rename";
        EXPECT_EQ(statOf(theirs).st_uid, kOtherUid);
        EXPECT_EQ(testsupport::readFile(theirs), "theirs");
    }
}

TEST(PrivateFiles, OnlyFilesNobodyElseCanChangeAreTrusted) {
    testsupport::Sandbox box;
    platform::makeFolders(box.path("safe").c_str());
    platform::makeFolders(box.path("open").c_str());
    chmod(box.path("open").c_str(), 01777);
    struct Case {
        const char* name;
        const char* folder;
        mode_t mode;
        bool otherOwner;
        bool trusted;
    };
    // Group write is ours alone only with a user-private group, which root's files never
    // have and a developer's own account may.
    gid_t ownGroup = 0;
    const bool privateGroup = platform::posix::privateGroupOf(geteuid(), &ownGroup) && ownGroup == getegid();
    const Case cases[] = {
        {"own 0600", "safe", 0600, false, true},
        {"own 0644", "safe", 0644, false, true},
        {"group-writable", "safe", 0664, false, privateGroup},
        {"world-writable", "safe", 0666, false, false},
        {"in a folder anyone can write", "open", 0600, false, false},
        {"another user's", "safe", 0644, true, false},
    };
    const bool giveAway = canGiveAway(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && !giveAway) continue;
        std::string path = box.path(std::string(c.folder) + "/" + c.name + ".ini");
        testsupport::writeFile(path, "[TarvikKestrovan]\n");
        chmod(path.c_str(), c.mode);
        if (c.otherOwner) {
            ASSERT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
        }
        std::string content;
        EXPECT_EQ(platform::isTrustedFile(path.c_str()), c.trusted);
        EXPECT_EQ(platform::readTrustedFile(path.c_str(), &content), c.trusted);
        std::FILE* file = platform::openTrustedFile(path.c_str());
        EXPECT_EQ(file != nullptr, c.trusted);
        if (file) std::fclose(file);
    }
    // A link of ours in a safe folder is followed to a file that is itself trusted.
    ASSERT_EQ(symlink(box.path("safe/own 0600.ini").c_str(), box.path("safe/link.ini").c_str()), 0);
    EXPECT_TRUE(platform::isTrustedFile(box.path("safe/link.ini").c_str()));
    ASSERT_EQ(symlink(box.path("safe/world-writable.ini").c_str(), box.path("safe/bad-link.ini").c_str()), 0);
    EXPECT_FALSE(platform::isTrustedFile(box.path("safe/bad-link.ini").c_str()));
    EXPECT_FALSE(platform::isTrustedFile(box.path("safe/missing.ini").c_str()));
    EXPECT_FALSE(platform::isTrustedFile(box.path("safe").c_str()));
}

// Whose a trusted file is, and a link in its place refused where the caller asks.
TEST(PrivateFiles, TrustedReadsSayWhoseTheFileIsAndCanRefuseALink) {
    testsupport::Sandbox box;
    platform::makeFolders(box.path("safe").c_str());
    testsupport::writeFile(box.path("safe/own.conf"), "own");
    ASSERT_EQ(symlink(box.path("safe/own.conf").c_str(), box.path("safe/link.conf").c_str()), 0);
    const platform::FileOwner self = geteuid() == 0 ? platform::FileOwner::Root : platform::FileOwner::User;
    struct Case {
        std::string path;
        platform::LinkRule links;
        bool read;
        platform::FileOwner owner;
    } cases[] = {
        {box.path("safe/own.conf"), platform::LinkRule::Refuse, true, self},
        {box.path("safe/link.conf"), platform::LinkRule::Follow, true, self},
        {box.path("safe/link.conf"), platform::LinkRule::Refuse, false, platform::FileOwner::Other},
        {"/etc/passwd", platform::LinkRule::Refuse, true, platform::FileOwner::Root},
    };
    for (const Case& c : cases) {
        std::string content;
        platform::FileOwner owner = platform::FileOwner::Other;
        EXPECT_EQ(platform::readTrustedFile(c.path.c_str(), &content, &owner, c.links), c.read) << c.path;
        EXPECT_EQ(owner, c.owner) << c.path;
    }
}

// Who can change a file counts every folder above it. Made below the test's working
// folder (in the build tree), whose chain nobody else can change; the sandbox in the
// temporary folder would count as anybody's.
TEST(PrivateFiles, WhoCanChangeCountsEveryFolderAbove) {
    std::string made = "chain-XXXXXX";
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const std::string base = platform::resolvedPath(made.c_str());
    platform::FileOwner baseOwner = platform::FileOwner::Other;
    ASSERT_TRUE(platform::whoCanChange(base.c_str(), &baseOwner));
    if (baseOwner == platform::FileOwner::Other) {
        platform::removeTree(base.c_str());
        GTEST_SKIP() << base << " lies in a folder others can change";
    }
    mkdir((base + "/open").c_str(), 0700);
    chmod((base + "/open").c_str(), 0777);
    mkdir((base + "/lib").c_str(), 0700);
    testsupport::writeFile(base + "/lib/p11.so", "x");
    testsupport::writeFile(base + "/lib/shared.so", "x");
    chmod((base + "/lib/shared.so").c_str(), 0664);
    testsupport::writeFile(base + "/open/p11.so", "x");
    ASSERT_EQ(symlink((base + "/lib").c_str(), (base + "/link").c_str()), 0);
    testsupport::writeFile(base + "/lib/theirs.so", "x");
    const bool giveAway = geteuid() == 0 && chown((base + "/lib/theirs.so").c_str(), kOtherUid, kOtherUid) == 0;
    // A sticky folder everybody writes (as /tmp): names others add do not touch ours.
    mkdir((base + "/sticky").c_str(), 0700);
    chmod((base + "/sticky").c_str(), 01777);
    mkdir((base + "/sticky/mine").c_str(), 0700);
    testsupport::writeFile(base + "/sticky/mine/p11.so", "x");
    mkdir((base + "/sticky/theirs").c_str(), 0700);
    testsupport::writeFile(base + "/sticky/theirs/p11.so", "x");
    const bool giveAwayFolder = giveAway && chown((base + "/sticky/theirs").c_str(), kOtherUid, kOtherUid) == 0;
    struct Case {
        const char* name;
        bool known;
        platform::FileOwner who;
    } cases[] = {
        {"/lib/p11.so", true, baseOwner},
        {"/lib", true, baseOwner},
        {"/lib/shared.so", true, platform::FileOwner::Other},
        {"/open/p11.so", true, platform::FileOwner::Other},
        {"/link/p11.so", false, platform::FileOwner::Other},  // not resolved
        {"/lib/missing.so", false, platform::FileOwner::Other},
        {"/lib/theirs.so", true, platform::FileOwner::Other},
        {"/sticky/mine/p11.so", true, baseOwner},
        {"/sticky", true, platform::FileOwner::Other},  // others may add names in it
        {"/sticky/theirs/p11.so", true, platform::FileOwner::Other},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "/lib/theirs.so" && !giveAway) continue;
        if (std::string(c.name) == "/sticky/theirs/p11.so" && !giveAwayFolder) continue;
        std::string path = base + c.name;
        platform::FileOwner who = platform::FileOwner::Other;
        EXPECT_EQ(platform::whoCanChange(path.c_str(), &who), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(who, c.who) << c.name;
        }
    }
    platform::FileOwner who = platform::FileOwner::Other;
    EXPECT_TRUE(platform::whoCanChange("/", &who));
    EXPECT_EQ(who, platform::FileOwner::Root);
    EXPECT_FALSE(platform::whoCanChange("lib/p11.so", &who)) << "a relative path";
    platform::removeTree(base.c_str());
}

// Group write closes nothing to others only with the owner's user-private group: named
// as the owner, the owner's primary group, and nobody else's by listing or as primary.
TEST(PrivateFiles, GroupWriteIsTheOwnersOnlyWithAUserPrivateGroup) {
    using platform::posix::GroupFacts;
    const uid_t alice = 1000;
    const gid_t own = 1000;
    const GroupFacts privateGroup{"alice", "alice", own, false, false};
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        GroupFacts facts;
        bool othersCanWrite;
    } cases[] = {
        {"owner write only", 0644, alice, own, privateGroup, false},
        {"user-private group", 0664, alice, own, privateGroup, false},
        {"world write beside a private group", 0666, alice, own, privateGroup, true},
        {"a shared group", 0664, alice, 100, {"users", "alice", 100, false, false}, true},
        {"not the owner's primary group", 0664, alice, own, {"alice", "alice", 100, false, false}, true},
        {"a group that lists another member", 0664, alice, own, {"alice", "alice", own, true, false}, true},
        {"another account's primary group too", 0664, alice, own, {"alice", "alice", own, false, true}, true},
        {"a group without an entry", 0664, alice, own, {"", "alice", own, false, false}, true},
        {"an owner without an entry", 0664, alice, own, {"", "", own, false, false}, true},
        {"root's own group", 0664, 0, 0, {"root", "root", 0, false, false}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::posix::othersCanWrite(c.mode, c.owner, c.group, c.facts), c.othersCanWrite) << c.name;
}
