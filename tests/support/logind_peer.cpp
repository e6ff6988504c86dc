#include "support/logind_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/sandbox.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";

// Anyone may own, call and signal: the bus is the test's alone.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

bool canConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(5000);
    }
    return true;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& folder) {
    std::string socketPath = folder + "/system_bus_socket";
    std::string configPath = folder + "/system-bus.conf";
    char config[2048];
    std::snprintf(config, sizeof config, kBusConfig, socketPath.c_str());
    writeFile(configPath, config);
    std::string logPath = folder + "/dbus-daemon.log";
    std::string configArg = "--config-file=" + configPath;
    const char* argv[] = {"dbus-daemon", "--nofork", configArg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    address_ = "unix:path=" + socketPath;
    if (!waitUntil([&] { return canConnect(socketPath); }, 10000)) stop();
}

PrivateSystemBus::~PrivateSystemBus() { stop(); }

void PrivateSystemBus::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The objects of the stand-in: the manager, our session, our user.
struct LogindPeerVtable {
    static LogindPeer* peer(void* userdata) { return static_cast<LogindPeer*>(userdata); }

    static void record(LogindPeer* p, const char* call) {
        std::lock_guard<std::mutex> guard(p->lock_);
        p->calls_.push_back(call);
    }

    static int getSession(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        LogindPeer* p = peer(userdata);
        record(p, "GetSession");
        const char* id = nullptr;
        int r = sd_bus_message_read(m, "s", &id);
        if (r < 0) return r;
        if (!p->session_.knownById || p->session_.id != id)
            return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
        return sd_bus_reply_method_return(m, "o", p->sessionPath_.c_str());
    }

    static int getSessionByPid(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        LogindPeer* p = peer(userdata);
        record(p, "GetSessionByPID");
        uint32_t pid = 0;
        int r = sd_bus_message_read(m, "u", &pid);
        if (r < 0) return r;
        if (!p->session_.knownByPid)
            return sd_bus_error_setf(error, "org.freedesktop.login1.NoSessionForPID",
                                     "PID %u does not belong to any known session", pid);
        return sd_bus_reply_method_return(m, "o", p->sessionPath_.c_str());
    }

    static int getUser(sd_bus_message* m, void* userdata, sd_bus_error*) {
        LogindPeer* p = peer(userdata);
        record(p, "GetUser");
        return sd_bus_reply_method_return(m, "o", p->userPath_.c_str());
    }

    static int flag(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
        LogindPeer* p = peer(userdata);
        int value = 0;
        if (std::strcmp(property, "Active") == 0) value = p->session_.active;
        else if (std::strcmp(property, "Remote") == 0) value = p->session_.remote;
        else if (std::strcmp(property, "LockedHint") == 0) {
            value = p->session_.lockedHint;
            ++p->watchers_;
        }
        return sd_bus_message_append(reply, "b", value);
    }

    static int id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
        return sd_bus_message_append(reply, "s", peer(userdata)->session_.id.c_str());
    }

    static int display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                       sd_bus_error*) {
        LogindPeer* p = peer(userdata);
        if (!p->session_.userDisplay) return sd_bus_message_append(reply, "(so)", "", "/");
        return sd_bus_message_append(reply, "(so)", p->session_.id.c_str(), p->sessionPath_.c_str());
    }
};

namespace {

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSession", "s", "o", LogindPeerVtable::getSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", LogindPeerVtable::getSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUser", "u", "o", LogindPeerVtable::getUser, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SessionRemoved", "so", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", LogindPeerVtable::id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Remote", "b", LogindPeerVtable::flag, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Active", "b", LogindPeerVtable::flag, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", LogindPeerVtable::flag, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUserVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", LogindPeerVtable::display, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

std::string encodedPath(const char* prefix, const std::string& name) {
    char* path = nullptr;
    if (sd_bus_path_encode(prefix, name.c_str(), &path) < 0) return "";
    std::string result = path;
    std::free(path);
    return result;
}

}  // namespace

LogindPeer::LogindPeer(const std::string& address, const LogindSession& session)
    : session_(session), address_(address) {
    sessionPath_ = encodedPath("/org/freedesktop/login1/session", session_.id);
    userPath_ = "/org/freedesktop/login1/user/_" + std::to_string(getuid());
    if (sd_bus_new(&bus_) < 0) return;
    bool ok = sd_bus_set_address(bus_, address.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
              sd_bus_start(bus_) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, kManagerPath, kManager, kManagerVtable, this) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, sessionPath_.c_str(), kSession, kSessionVtable, this) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, userPath_.c_str(), kUser, kUserVtable, this) >= 0 &&
              sd_bus_request_name(bus_, kLogin, 0) >= 0;
    if (!ok) {
        bus_ = sd_bus_flush_close_unref(bus_);
        return;
    }
    ready_ = true;
    thread_ = std::thread(&LogindPeer::run, this);
}

LogindPeer::~LogindPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
}

void LogindPeer::run() {
    while (!stop_) {
        std::vector<std::function<void(sd_bus*)>> commands;
        {
            std::lock_guard<std::mutex> guard(lock_);
            commands.swap(queue_);
        }
        for (auto& command : commands) {
            command(bus_);
            sd_bus_flush(bus_);
            ++done_;
        }
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 10000);
    }
}

void LogindPeer::post(std::function<void(sd_bus*)> command) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(command));
    ++posted_;
}

bool LogindPeer::waitWatchers(int count, int timeoutMs) const {
    return waitUntil([&] { return watchers_.load() >= count; }, timeoutMs);
}

std::vector<std::string> LogindPeer::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

void LogindPeer::lock() {
    post([this](sd_bus* bus) { sd_bus_emit_signal(bus, sessionPath_.c_str(), kSession, "Lock", ""); });
}

void LogindPeer::unlock() {
    post([this](sd_bus* bus) { sd_bus_emit_signal(bus, sessionPath_.c_str(), kSession, "Unlock", ""); });
}

void LogindPeer::setActive(bool active) {
    post([this, active](sd_bus* bus) {
        session_.active = active;
        sd_bus_emit_properties_changed(bus, sessionPath_.c_str(), kSession, "Active", nullptr);
    });
}

void LogindPeer::setLockedHint(bool locked) {
    post([this, locked](sd_bus* bus) {
        session_.lockedHint = locked;
        sd_bus_emit_properties_changed(bus, sessionPath_.c_str(), kSession, "LockedHint", nullptr);
    });
}

void LogindPeer::removeSession() {
    post([this](sd_bus* bus) {
        sd_bus_emit_signal(bus, kManagerPath, kManager, "SessionRemoved", "so", session_.id.c_str(),
                           sessionPath_.c_str());
    });
}

void LogindPeer::lockOtherSession() {
    post([this](sd_bus* bus) {
        std::string other = encodedPath("/org/freedesktop/login1/session", session_.id + "0");
        sd_bus_emit_signal(bus, other.c_str(), kSession, "Lock", "");
    });
}

void LogindPeer::forgeLock() {
    post([this](sd_bus*) {
        sd_bus* forger = nullptr;
        if (sd_bus_new(&forger) < 0) return;
        if (sd_bus_set_address(forger, address_.c_str()) >= 0 && sd_bus_set_bus_client(forger, 1) >= 0 &&
            sd_bus_start(forger) >= 0) {
            sd_bus_emit_signal(forger, sessionPath_.c_str(), kSession, "Lock", "");
        }
        sd_bus_flush_close_unref(forger);
    });
}

bool LogindPeer::flush(int timeoutMs) {
    int target = posted_.load();
    return waitUntil([&] { return done_.load() >= target; }, timeoutMs);
}

}  // namespace testsupport
