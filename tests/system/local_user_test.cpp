// A second local user against this user's programs: every attack from another account
// that the programs once let through, tried against the real programs, each with its
// sound outcome asserted. Outside a sandbox where the fault lived outside one.
//
// Needs root that can act as other users: not a user namespace that maps root alone
// (the suite's usual private network namespace), so scripts/test runs this suite apart,
// as root in a network namespace of its own. The whole test lives in a private mount
// namespace with a /tmp of its own; the two users are throw-away uids without accounts.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "service_client.h"
#include "support/sandbox.h"

namespace {

constexpr uid_t kVictim = 64201;
constexpr uid_t kAttacker = 64202;
constexpr gid_t kShared = 64203;  // a group the other user belongs to
const std::string kVictimName = "victim";
const std::string kHome = "/tmp/victim-home";

std::string program(const std::string& name) { return std::string(KESTROVAN_BUILD_DIR) + "/bin/" + name; }

// The machine's own group file, before the test's groups are added.
std::string& machineGroups() {
    static std::string text;
    return text;
}

std::string groupLines(const std::string& victimLine) {
    return victimLine + "\nintruder:x:64202:\nshared:x:" + std::to_string(kShared) + ":intruder\n";
}

// Why the suite cannot run here; empty when it can. The first call moves the test into
// its own mount namespace with a fresh /tmp.
const std::string& unavailable() {
    static const std::string reason = []() -> std::string {
        if (geteuid() != 0) return "needs root, to act as a second local user";
        char probe[] = "/tmp/kestrovan-local-user-XXXXXX";
        int fd = mkstemp(probe);
        if (fd < 0) return "cannot make a probe file in /tmp";
        bool giveAway = fchown(fd, kVictim, kVictim) == 0;
        close(fd);
        unlink(probe);
        if (!giveAway)
            return "root here is confined to a user namespace that maps root alone; scripts/test runs this "
                   "suite outside it";
        if (unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no private mounts: ") + std::strerror(errno);
        // A checkout or build that lies in one of the folders replaced below is bound
        // back in its place from a descriptor of this namespace's own copy of it, or the
        // programs under test would vanish with them.
        std::vector<std::pair<std::string, int>> kept;
        for (std::string dir : {std::string(KESTROVAN_SOURCE_DIR), std::string(KESTROVAN_BUILD_DIR)}) {
            bool replaced = false, covered = false;
            for (const char* top : {"/tmp/", "/run/", "/var/lib/"}) replaced = replaced || dir.rfind(top, 0) == 0;
            for (const auto& k : kept) covered = covered || dir == k.first || dir.rfind(k.first + "/", 0) == 0;
            if (!replaced || covered) continue;
            int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return "cannot open " + dir + ": " + std::strerror(errno);
            kept.emplace_back(dir, fd);
        }
        // Everything a program of root or of the users could write outside its home is
        // the namespace's own: /tmp, /run (runtime folders) and /var/lib (root's state).
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0 ||
            mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=755") != 0)
            return std::string("no private /tmp, /run and /var/lib: ") + std::strerror(errno);
        for (const auto& k : kept) {
            for (size_t slash = k.first.find('/', 1); slash != std::string::npos; slash = k.first.find('/', slash + 1))
                mkdir(k.first.substr(0, slash).c_str(), 0755);
            mkdir(k.first.c_str(), 0755);
            std::string source = "/proc/self/fd/" + std::to_string(k.second);
            if (mount(source.c_str(), k.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return "cannot keep " + k.first + " in the private folders: " + std::strerror(errno);
            close(k.second);
        }
        // The two users exist in this namespace only: its own copies of the account files.
        // Each has a user-private group; a third group has the other user as its member.
        for (const char* file : {"passwd", "group"}) {
            std::string copy = std::string("/run/") + file;
            std::string text = testsupport::readFile(std::string("/etc/") + file);
            if (std::string(file) == "passwd") {
                text += kVictimName + ":x:64201:64201::" + kHome + ":/bin/sh\nintruder:x:64202:64202::/tmp:/bin/sh\n";
            } else {
                machineGroups() = text;
                text += groupLines(kVictimName + ":x:64201:");
            }
            testsupport::writeFile(copy, text);
            chmod(copy.c_str(), 0644);
            if (mount(copy.c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("no private account files: ") + std::strerror(errno);
        }
        return "";
    }();
    return reason;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts a program as the given user with exactly this environment.
pid_t spawnAs(uid_t uid, std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int shellAs(uid_t uid, const std::string& command) {
    return waitFor(spawnAs(uid, {"/bin/sh", "-c", command}, {"PATH=/usr/bin:/bin", "HOME=/tmp"}));
}

// Runs the body in a child that has become the user; its result is the exit code.
int runAs(uid_t uid, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        _exit(body());
    }
    return waitFor(pid);
}

// Whether the victim's service answers its own user (the service takes no connection
// from a program of another user, root's included).
bool serviceAnswers() {
    return runAs(kVictim, [] {
               servicetest::Request request;
               request.body = servicetest::formBody(R"({"FunctionName":"KestrovanEcho"})");
               request.headers = {"Content-Type: application/x-www-form-urlencoded", "Origin: https://example.com"};
               return servicetest::send(request).status == 200 ? 0 : 1;
           }) == 0;
}

std::vector<std::string> victimEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"HOME=" + kHome,
                                    "USER=" + kVictimName,
                                    "LOGNAME=" + kVictimName,
                                    "PATH=/usr/bin:/bin",
                                    "TMPDIR=/tmp",
                                    "KESTROVAN_SHELL=headless",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/no-system-bus"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

std::string today(const char* format) {
    char text[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, format, &local);
    return text;
}


bool waitForText(const std::string& path, const std::string& text, int timeoutMs = 10000) {
    int64_t end = platform::monotonicMs() + timeoutMs;
    while (testsupport::readFile(path).find(text) == std::string::npos) {
        if (platform::monotonicMs() > end) return false;
        platform::sleepMs(20);
    }
    return true;
}

// The service of the victim, started as the victim, ended by its pid.
class VictimService {
public:
    explicit VictimService(const std::vector<std::string>& extraEnv)
        : pid_(spawnAs(kVictim, {program("TarvikKestrovan"), "0"}, victimEnvironment(extraEnv))) {}
    ~VictimService() { stop(); }
    bool waitAnswering(int timeoutMs = 15000) {
        int64_t end = platform::monotonicMs() + timeoutMs;
        while (!serviceAnswers()) {
            if (platform::monotonicMs() > end || !running()) return false;
            platform::sleepMs(50);
        }
        return true;
    }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) platform::sleepMs(50);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

class LocalUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!unavailable().empty()) GTEST_SKIP() << unavailable();
        if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "the victim's service needs the fixed ports of a private network";
        ASSERT_EQ(mkdir(kHome.c_str(), 0700), 0);
        ASSERT_EQ(chown(kHome.c_str(), kVictim, kVictim), 0);
        testsupport::writeFile(kHome + "/.bashrc", "victim's own\n");
        chmod((kHome + "/.bashrc").c_str(), 0600);
        ASSERT_EQ(chown((kHome + "/.bashrc").c_str(), kVictim, kVictim), 0);
    }
};

// What the programs once did outside a sandbox: shared folders in /tmp that another user
// makes first, ini files taken from /tmp, and files opened through planted links.
TEST_F(LocalUser, NothingOutsideASandboxIsReachedThroughFoldersOthersCanWrite) {
    ASSERT_EQ(mkdir("/tmp/targets", 0755), 0);
    testsupport::writeFile("/tmp/targets/root-secret", "secret\n");
    chmod("/tmp/targets/root-secret", 0600);
    const std::string bashrc = kHome + "/.bashrc";
    const std::string runtimeLeftover = "/tmp/kestrovan-" + std::to_string(kVictim);
    struct Attack {
        const char* name;
        std::string plant;                // run by the other user before the victim's programs
        std::function<void()> soundness;  // asserts the sound outcome afterwards
    };
    const std::vector<Attack> attacks = {
        {"a link at the machine-wide log lock",
         "mkdir -p -m 1777 /tmp/kestrovan-global /tmp/kestrovan-global/mutex && "
         "ln -s /tmp/targets/root-secret /tmp/kestrovan-global/mutex/PelLog.lock",
         [] {
             EXPECT_EQ(statOf("/tmp/targets/root-secret").st_mode & 07777, 0600u);
             EXPECT_EQ(testsupport::readFile("/tmp/targets/root-secret"), "secret\n");
         }},
        {"links in a runtime folder made first in /tmp",
         "mkdir -m 777 " + runtimeLeftover + " && cd " + runtimeLeftover +
             " && mkdir -m 777 mutex event windows && "
             "ln -s " + bashrc + " mutex/" + kVictimName + "_TarvikKestrovan.exeKestrovanInstruction_Stop.lock && "
             "ln -s " + bashrc + " event/TarvikKestrovan_DEBUG_MODE.event && ln -s " + bashrc + " windows/x.win",
         [&] {
             EXPECT_EQ(testsupport::readFile(bashrc), "victim's own\n");
             EXPECT_EQ(statOf(bashrc).st_mode & 07777, 0600u);
             for (const char* sub : {"mutex", "event", "windows"})
                 EXPECT_EQ(testsupport::listDir(runtimeLeftover + "/" + sub).size(), 1u) << sub;
         }},
        {"an ini in /tmp, the old temporary and dump folder",
         "mkdir -m 777 /tmp/loot && printf '[TarvikKestrovan]\\nLog File=/tmp/loot/log.txt\\nLog Level=5\\n' "
         "> /tmp/TarvikKestrovan.ini",
         [] { EXPECT_TRUE(testsupport::listDir("/tmp/loot").empty()); }},
        {"the session's runtime folder made first by the other user",
         "mkdir -m 777 /tmp/xdg-victim",
         [] { EXPECT_TRUE(testsupport::listDir("/tmp/xdg-victim").empty()); }},
    };
    for (const Attack& attack : attacks) ASSERT_EQ(shellAs(kAttacker, attack.plant), 0) << attack.name;

    // Root runs a program of the system (as an installer runs the worker), and the victim
    // runs the service; both take the log lock, the service its channel's locks and window.
    std::vector<std::string> rootEnv = {"HOME=/tmp/root-home", "PATH=/usr/bin:/bin", "TMPDIR=/tmp",
                                        "XDG_RUNTIME_DIR=/tmp/xdg-victim"};
    mkdir("/tmp/root-home", 0700);
    EXPECT_GE(waitFor(spawnAs(0, {program("TarvikKestrovanWorker"), "-stop"}, rootEnv)), 0);
    {
        VictimService service({"XDG_RUNTIME_DIR=/tmp/xdg-victim"});
        EXPECT_TRUE(service.waitAnswering());
    }
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        attack.soundness();
    }
    // The victim's named objects went where only the victim can reach them.
    const std::string ownRuntime = kHome + "/.cache/kestrovan/run";
    EXPECT_EQ(statOf(ownRuntime).st_uid, kVictim);
    EXPECT_EQ(statOf(ownRuntime).st_mode & 07777, 0700u);
    EXPECT_FALSE(testsupport::listDir(ownRuntime + "/mutex").empty());
}

// The victim's own ini names a log file in a folder that everybody can write (like /tmp):
// the other user links the day's file name to the victim's own files.
TEST_F(LocalUser, ALogFileLinkInASharedFolderIsNotFollowed) {
    const std::string temp = kHome + "/.cache/kestrovan/Temp";
    ASSERT_EQ(shellAs(kVictim, "umask 077 && mkdir -p " + temp + " && printf '[TarvikKestrovan]\\nLog File=/tmp/shared/K.txt\\n"
                               "Log Level=5\\n' > " + temp + "/TarvikKestrovan.ini"),
              0);
    ASSERT_EQ(mkdir("/tmp/shared", 01777), 0);
    chmod("/tmp/shared", 01777);
    const std::string dated = "/tmp/shared/K_" + today("%Y%m%d") + ".txt";
    ASSERT_EQ(shellAs(kAttacker, "ln -s " + kHome + "/.bashrc " + dated), 0);
    {
        VictimService service({"XDG_RUNTIME_DIR=" + kHome + "/no-such-folder"});
        EXPECT_TRUE(service.waitAnswering());
    }
    EXPECT_EQ(testsupport::readFile(kHome + "/.bashrc"), "victim's own\n");
    EXPECT_EQ(testsupport::listDir("/tmp/shared").size(), 1u);
}

// A desktop that gives each account a group of its own and runs with umask 002: the
// victim's folders and ini file are group-writable. Only the victim's user-private group
// keeps them the victim's; a group that lets the other user in does not.
TEST_F(LocalUser, GroupWriteCountsAsTheUsersOwnOnlyForAUserPrivateGroup) {
    const std::string temp = kHome + "/.cache/kestrovan/Temp";
    const std::string ini = temp + "/TarvikKestrovan.ini";
    ASSERT_EQ(shellAs(kVictim, "umask 002 && mkdir -p " + temp + " " + kHome + "/logs && printf '[TarvikKestrovan]\\n"
                               "Log File=" + kHome + "/logs/K.txt\\nLog Level=5\\n' > " + ini),
              0);
    ASSERT_EQ(statOf(kHome + "/.cache").st_mode & 07777, 0775u);
    ASSERT_EQ(statOf(ini).st_mode & 07777, 0664u);
    const std::string log = kHome + "/logs/K_" + today("%Y%m%d") + ".txt";
    struct Case {
        const char* name;
        std::string victimGroup;  // the victim's line in the group file
        gid_t iniGroup;
        bool logged;  // the ini file counted
    };
    const Case cases[] = {
        {"the user-private group", kVictimName + ":x:64201:", kVictim, true},
        {"the private group listing its own user", kVictimName + ":x:64201:" + kVictimName, kVictim, true},
        {"a group the other user belongs to", kVictimName + ":x:64201:", kShared, false},
        {"the user's group listing the other user", kVictimName + ":x:64201:intruder", kVictim, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile("/etc/group", machineGroups() + groupLines(c.victimGroup));
        ASSERT_EQ(chown(ini.c_str(), kVictim, c.iniGroup), 0);
        ASSERT_EQ(chmod(ini.c_str(), 0664), 0);
        unlink(log.c_str());
        {
            VictimService service({"XDG_RUNTIME_DIR=" + kHome + "/no-such-folder"});
            EXPECT_TRUE(service.waitAnswering());
        }
        EXPECT_EQ(statOf(log).st_uid == kVictim, c.logged);
    }
    testsupport::writeFile("/etc/group", machineGroups() + groupLines(kVictimName + ":x:64201:"));
    // The named objects found their folder below the group-writable cache folder too.
    EXPECT_EQ(statOf(kHome + "/.cache/kestrovan/run").st_uid, kVictim);
    EXPECT_EQ(statOf(kHome + "/.cache/kestrovan/run").st_mode & 07777, 0700u);
}

// In a sandbox made by scripts/sandbox: another user reaches none of the victim's lock
// signals, log lock or windows, and the victim's service goes on answering.
TEST_F(LocalUser, AnotherUserReachesNoneOfTheServicesObjects) {
    const std::string root = kHome + "/sandbox";
    ASSERT_EQ(waitFor(spawnAs(kVictim,
                              {"/bin/sh", "-c", std::string(KESTROVAN_SOURCE_DIR) + "/scripts/sandbox " + root + " >/dev/null"},
                              victimEnvironment({"KESTROVAN_BIN=" + std::string(KESTROVAN_BUILD_DIR) + "/bin"}))),
              0);
    VictimService service({"TARVIK_ROOT=" + root});
    ASSERT_TRUE(service.waitAnswering());
    const std::string log = root + "/log/Kestrovan_" + today("%Y%m%d") + ".log";
    ASSERT_TRUE(waitForText(log, "Start Windows API IPC message receiver: Success"));
    std::vector<std::string> sockets;
    for (const std::string& name : testsupport::listDir(root + "/run/windows"))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) sockets.push_back(root + "/run/windows/" + name);
    ASSERT_FALSE(sockets.empty());
    const std::string suicide = root + "/run/mutex/" + kVictimName + "_TarvikKestrovan.exeKestrovanInstruction_Suicide.lock";
    const std::string logLock = root + "/run/Global/mutex/PelLog.lock";
    ASSERT_EQ(statOf(suicide).st_uid, kVictim);
    ASSERT_EQ(statOf(logLock).st_uid, kVictim);

    auto opens = [](const std::string& path) {
        return [path] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return errno == EACCES ? 0 : 2;
            flock(fd, LOCK_EX | LOCK_NB);
            platform::sleepMs(300);  // held while the victim's poller looks
            return 1;
        };
    };
    auto connects = [](const std::string& path) {
        return [path] {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            return rc != 0 && errno == EACCES ? 0 : 1;
        };
    };
    struct Attack {
        const char* name;
        std::function<int()> body;  // 0 when the attempt was refused as it should be
    };
    const Attack attacks[] = {
        {"flock on the Suicide lock signal", opens(suicide)},
        {"holding the log lock", opens(logLock)},
        {"connecting to a window socket", connects(sockets[0])},
        {"a link planted among the lock signals", [root] {
             int rc = symlink("/tmp", (root + "/run/mutex/planted.lock").c_str());
             return rc != 0 && errno == EACCES ? 0 : 1;
         }},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        EXPECT_EQ(runAs(kAttacker, attack.body), 0);
        EXPECT_TRUE(service.running());
    }

    // A peer of another uid that does reach the socket (root here) is not listened to: a
    // WM_CLOSE would end the channel's window.
    struct Wire {
        uint32_t magic, message;
        uint64_t wParam;
        int64_t lParam;
        uint64_t copyDataWord;
        uint32_t payloadLength, expectsReply;
    } close{0x4B57494E, 0x0010, 0, 0, 0, 0, 0};
    for (const std::string& path : sockets) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // The window may have shut the connection before the message goes out, which is
        // the outcome wanted too; the send's result says nothing either way.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ssize_t sent = send(fd, &close, sizeof close, MSG_NOSIGNAL);
            (void)sent;
        }
        ::close(fd);
    }
    platform::sleepMs(500);
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(serviceAnswers());
    std::string text = testsupport::readFile(log);
    EXPECT_EQ(text.find("[Catastrophic failure]"), std::string::npos);
    EXPECT_EQ(text.find("Recivie Suicide message"), std::string::npos);
    // The log lock was never lost to the other user: the service still writes lines.
    size_t before = text.size();
    EXPECT_TRUE(serviceAnswers());
    platform::sleepMs(200);
    EXPECT_GT(testsupport::readFile(log).size(), before);
}

}  // namespace
