#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "support/sandbox.h"

using platform::KnownFolder;

TEST(KnownFolders, LiveBelowTheSandboxRootAndAreCreated) {
    testsupport::Sandbox box;
    const std::string user = box.root() + "/Users/" + platform::userName();
    const struct {
        KnownFolder folder;
        std::string expected;
    } cases[] = {
        {KnownFolder::CommonAppData, box.root() + "/ProgramData"},
        {KnownFolder::Windows, box.root() + "/Windows"},
        {KnownFolder::System, box.root() + "/System"},
        {KnownFolder::UserTemp, user + "/Temp"},
        {KnownFolder::Desktop, user + "/Desktop"},
        {KnownFolder::Documents, user + "/Documents"},
        {KnownFolder::Home, user},
        {KnownFolder::Runtime, box.root() + "/run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::knownFolder(c.folder), c.expected);
        EXPECT_EQ(platform::pathKind(c.expected.c_str()), platform::PathKind::Folder) << c.expected;
    }
}

TEST(KnownFolders, DumpFolderIsNotCreated) {
    testsupport::Sandbox box;
    EXPECT_EQ(platform::knownFolder(KnownFolder::DriveTmp), box.root() + "/tmp");
    EXPECT_EQ(platform::pathKind((box.root() + "/tmp").c_str()), platform::PathKind::Missing);
}

TEST(KnownFolders, TrailingSeparatorOfTheRootIsIgnored) {
    testsupport::Sandbox box;
    setenv("TARVIK_ROOT", (box.root() + "//").c_str(), 1);
    EXPECT_EQ(platform::sandboxRoot(), box.root());
    EXPECT_EQ(platform::knownFolder(KnownFolder::Windows), box.root() + "/Windows");
}

TEST(KnownFolders, UserNameIsKnown) { EXPECT_FALSE(platform::userName().empty()); }

namespace {

// Outside any sandbox, with a throw-away home and every variable the folders depend on
// under the test's control; the real user's folders are never touched.
class Unsandboxed : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = box_.path("home");
        ASSERT_TRUE(platform::makeFolders(home_.c_str()));
        for (const char* name : {"TARVIK_ROOT", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                                 "XDG_CACHE_HOME", "TMPDIR", "HOME"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::string("=") + old : std::string());
            unsetenv(name);
        }
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str() + 1, 1);
        }
    }
    std::string folder(const std::string& relative, mode_t mode = 0700) {
        std::string path = home_ + "/" + relative;
        platform::makeFolders(path.c_str());
        chmod(path.c_str(), mode);
        return path;
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    testsupport::Sandbox box_;  // only for the throw-away folder: TARVIK_ROOT is unset again
    std::string home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

bool runUserFolderExists() {
    struct stat st {};
    return stat(("/run/user/" + std::to_string(geteuid())).c_str(), &st) == 0;
}

}  // namespace

TEST_F(Unsandboxed, DesktopAndDocumentsComeFromUserDirs) {
    const std::string config = home_ + "/.config";
    struct Case {
        const char* name;
        std::string text;  // content of user-dirs.dirs; empty: no file
        mode_t mode;
        std::string desktop, documents;
    };
    const std::vector<Case> cases = {
        {"no file", "", 0600, home_ + "/Desktop", home_ + "/Documents"},
        {"relative to $HOME", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", 0644,
         home_ + "/Schreibtisch", home_ + "/Dokumente"},
        {"absolute, blanks, comments and escapes",
         "# XDG_DESKTOP_DIR=\"$HOME/commented\"\n  XDG_DESKTOP_DIR = \"" + home_ + "/My \\\"Desk\\\"\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME\"\n", 0600, home_ + "/My \"Desk\"", home_},
        {"neither $HOME nor absolute", "XDG_DESKTOP_DIR=\"Desk\"\nXDG_DOCUMENTS_DIR=$HOME/unquoted\n", 0600,
         home_ + "/Desktop", home_ + "/Documents"},
        {"file others can write", "XDG_DESKTOP_DIR=\"$HOME/planted\"\n", 0666, home_ + "/Desktop",
         home_ + "/Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::makeFolders(config.c_str());
        std::remove((config + "/user-dirs.dirs").c_str());
        if (!c.text.empty()) {
            testsupport::writeFile(config + "/user-dirs.dirs", c.text);
            chmod((config + "/user-dirs.dirs").c_str(), c.mode);
        }
        EXPECT_EQ(platform::knownFolder(KnownFolder::Desktop), c.desktop);
        EXPECT_EQ(platform::knownFolder(KnownFolder::Documents), c.documents);
        EXPECT_EQ(platform::pathKind(c.desktop.c_str()), platform::PathKind::Folder);
    }
    // XDG_CONFIG_HOME moves the file.
    std::string other = folder("other-config");
    testsupport::writeFile(other + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    EXPECT_EQ(platform::knownFolder(KnownFolder::Documents), home_ + "/Papers");
}

TEST_F(Unsandboxed, RuntimeFolderIsTheUsersOwnPrivateOne) {
    std::string good = folder("xdg-good");
    setenv("XDG_RUNTIME_DIR", good.c_str(), 1);
    EXPECT_EQ(platform::knownFolder(KnownFolder::Runtime), good + "/kestrovan");
    EXPECT_EQ(modeOf(good + "/kestrovan"), 0700u);
    EXPECT_EQ(modeOf(good + "/kestrovan/mutex"), 0u) << "object folders only when asked for";

    // Our folder from an older run that others could read is closed; one others could
    // write (anything may be planted inside) is refused.
    chmod((good + "/kestrovan").c_str(), 0755);
    EXPECT_EQ(platform::knownFolder(KnownFolder::Runtime), good + "/kestrovan");
    EXPECT_EQ(modeOf(good + "/kestrovan"), 0700u);
    chmod((good + "/kestrovan").c_str(), 0777);
    EXPECT_EQ(platform::knownFolder(KnownFolder::Runtime), "");
    chmod((good + "/kestrovan").c_str(), 0700);

    if (runUserFolderExists()) GTEST_SKIP() << "the login manager's folder for this uid exists; not ours to use in a test";
    std::vector<std::string> refused = {folder("xdg-open", 0755), "relative/xdg"};
    // Another user's folder, where root can give one away (not in a user namespace
    // that maps root alone).
    std::string theirs = folder("xdg-theirs");
    if (geteuid() == 0 && chown(theirs.c_str(), 65534, 65534) == 0) refused.push_back(theirs);
    for (const std::string& candidate : refused) {
        SCOPED_TRACE(candidate);
        setenv("XDG_RUNTIME_DIR", candidate.c_str(), 1);
        EXPECT_EQ(platform::knownFolder(KnownFolder::Runtime), home_ + "/.cache/kestrovan/run");
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::knownFolder(KnownFolder::Runtime), home_ + "/.cache/kestrovan/run");
    EXPECT_EQ(modeOf(home_ + "/.cache/kestrovan/run"), 0700u);
    // "Global\" names live with the user's own objects, apart from per-user names.
    EXPECT_EQ(platform::pathKind((home_ + "/.cache/kestrovan/run").c_str()), platform::PathKind::Folder);
}

TEST_F(Unsandboxed, TempAndDumpFoldersArePerUser) {
    setenv("TMPDIR", "/tmp", 1);
    EXPECT_EQ(platform::knownFolder(KnownFolder::UserTemp), home_ + "/.cache/kestrovan/Temp");
    EXPECT_EQ(modeOf(home_ + "/.cache/kestrovan/Temp"), 0700u);
    std::string own = folder("my-tmp");
    setenv("TMPDIR", own.c_str(), 1);
    EXPECT_EQ(platform::knownFolder(KnownFolder::UserTemp), own);
    EXPECT_EQ(platform::knownFolder(KnownFolder::DriveTmp), home_ + "/.local/state/kestrovan/tmp");
    EXPECT_EQ(platform::pathKind((home_ + "/.local/state/kestrovan/tmp").c_str()), platform::PathKind::Missing);
    setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
    EXPECT_EQ(platform::knownFolder(KnownFolder::DriveTmp), home_ + "/state/kestrovan/tmp");
}
