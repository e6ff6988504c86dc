// The session manager (logind) on the system bus: the Lock and Unlock signals of our
// session, its LockedHint, Active and Remote properties and its removal become the
// session change codes of the window layer. One watcher thread per process, started
// by the first window that registers; it posts to every registered window.
#include "platform/sessionwatch.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crash.h"
#include "platform/error.h"
#include "platform/posix/sessionwatch_internal.h"

namespace platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::mutex gWindowsLock;
std::vector<WindowHandle> gWindows;
std::atomic<SessionWatchState> gState{SessionWatchState::Idle};
std::once_flag gStarted;

// Owned by the watcher thread alone once it runs.
struct Watch {
    std::string path;     // the session's object
    uint64_t number = 0;  // its id when that is a number (lParam of the messages)
    bool remote = false;
    bool active = true;
    bool locked = false;
    bool ended = false;
};

void deliver(const Watch& watch, uint32_t code) {
    std::vector<WindowHandle> windows;
    {
        std::lock_guard<std::mutex> guard(gWindowsLock);
        windows = gWindows;
    }
    for (WindowHandle window : windows) {
        postMessage(window, WM_WTSSESSION_CHANGE, code, static_cast<int64_t>(watch.number));
    }
}

// The Lock signal and the LockedHint property say the same thing when a screen locker
// does both: the change is delivered once.
void setLocked(Watch* watch, bool locked) {
    if (watch->locked == locked) return;
    watch->locked = locked;
    deliver(*watch, locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK);
}

void setActive(Watch* watch, bool active) {
    if (watch->active == active) return;
    watch->active = active;
    if (watch->remote) deliver(*watch, active ? WTS_REMOTE_CONNECT : WTS_REMOTE_DISCONNECT);
    else deliver(*watch, active ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT);
}

int onLock(sd_bus_message*, void* userdata, sd_bus_error*) {
    setLocked(static_cast<Watch*>(userdata), true);
    return 0;
}

int onUnlock(sd_bus_message*, void* userdata, sd_bus_error*) {
    setLocked(static_cast<Watch*>(userdata), false);
    return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated): only the changed
// values count; the session manager sends Active and LockedHint with their values.
int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Watch* watch = static_cast<Watch*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSession) != 0) return 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0) return 0;
        bool isActive = std::strcmp(name, "Active") == 0;
        bool isLocked = std::strcmp(name, "LockedHint") == 0;
        if (isActive || isLocked) {
            int value = 0;
            if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
            if (isActive) setActive(watch, value != 0);
            else setLocked(watch, value != 0);
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(message) < 0) return 0;
    }
    return 0;
}

// SessionRemoved(s id, o path) of the manager: our session is over.
int onSessionRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Watch* watch = static_cast<Watch*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "so", &id, &path) < 0 || watch->path != path) return 0;
    deliver(*watch, WTS_SESSION_LOGOFF);
    watch->ended = true;
    return 0;
}

void giveUp(const char* call, const char* subject, int code) {
    reportFailure(call, subject, code);
    gState.store(SessionWatchState::Unavailable);
}

// The object path of a manager's answer; frees the answer.
bool pathOf(int r, sd_bus_message** reply, std::string* path) {
    const char* object = nullptr;
    if (r >= 0) r = sd_bus_message_read(*reply, "o", &object);
    if (r >= 0) *path = object;
    *reply = sd_bus_message_unref(*reply);
    return r >= 0;
}

// The session of this process: the one named by the desktop's environment, else the
// one the process belongs to, else the user's display session (a program started
// outside any session, by a user service manager say).
bool findSession(sd_bus* bus, std::string* path, std::string* failure) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = std::getenv("XDG_SESSION_ID");
    bool found = false;
    if (id && *id) {
        int r = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "GetSession", &error, &reply, "s", id);
        found = pathOf(r, &reply, path);
    }
    if (!found) {
        sd_bus_error_free(&error);
        int r = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                                   static_cast<uint32_t>(getpid()));
        found = pathOf(r, &reply, path);
    }
    std::string user;
    if (!found) {
        sd_bus_error_free(&error);
        int r = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "GetUser", &error, &reply, "u",
                                   static_cast<uint32_t>(getuid()));
        if (pathOf(r, &reply, &user)) {
            const char* displayId = nullptr;
            const char* displayPath = nullptr;
            r = sd_bus_get_property(bus, kLogin, user.c_str(), kUser, "Display", &error, &reply, "(so)");
            if (r >= 0) r = sd_bus_message_read(reply, "(so)", &displayId, &displayPath);
            if (r >= 0 && std::strcmp(displayPath, "/") != 0) {
                *path = displayPath;
                found = true;
            }
            reply = sd_bus_message_unref(reply);
        }
    }
    if (!found) *failure = error.name ? error.name : "no session of this user";
    sd_bus_error_free(&error);
    return found;
}

bool readFlag(sd_bus* bus, const Watch& watch, const char* property, bool* value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int flag = 0;
    int r = sd_bus_get_property_trivial(bus, kLogin, watch.path.c_str(), kSession, property, &error, 'b', &flag);
    sd_bus_error_free(&error);
    if (r >= 0) *value = flag != 0;
    return r >= 0;
}

uint64_t sessionNumber(sd_bus* bus, const std::string& path) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* id = nullptr;
    uint64_t number = 0;
    if (sd_bus_get_property_string(bus, kLogin, path.c_str(), kSession, "Id", &error, &id) >= 0 && id && *id &&
        std::strspn(id, "0123456789") == std::strlen(id)) {
        number = std::strtoull(id, nullptr, 10);
    }
    std::free(id);
    sd_bus_error_free(&error);
    return number;
}

void watchSession() {
    prepareThreadForCrash();
    static Watch watch;  // reachable for the life of the process, like the thread
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        giveUp("sd_bus_open_system", address ? address : "system bus", -r);
        return;
    }
    std::string failure;
    if (!findSession(bus, &watch.path, &failure)) {
        giveUp("org.freedesktop.login1.Manager", failure.c_str(), ENOENT);
        sd_bus_flush_close_unref(bus);
        return;
    }
    watch.number = sessionNumber(bus, watch.path);
    // Only the session manager's own connection may speak for the session: the bus
    // routes these only when the sender owns its name, so a forged Lock is not heard.
    const char* path = watch.path.c_str();
    r = sd_bus_match_signal(bus, nullptr, kLogin, path, kSession, "Lock", onLock, &watch);
    if (r >= 0) r = sd_bus_match_signal(bus, nullptr, kLogin, path, kSession, "Unlock", onUnlock, &watch);
    if (r >= 0) r = sd_bus_match_signal(bus, nullptr, kLogin, path, kProperties, "PropertiesChanged",
                                        onPropertiesChanged, &watch);
    if (r >= 0) r = sd_bus_match_signal(bus, nullptr, kLogin, kManagerPath, kManager, "SessionRemoved",
                                        onSessionRemoved, &watch);
    if (r < 0) {
        giveUp("sd_bus_match_signal", path, -r);
        sd_bus_flush_close_unref(bus);
        return;
    }
    // The state now, read after subscribing so that no change falls in between;
    // LockedHint is read last.
    readFlag(bus, watch, "Remote", &watch.remote);
    readFlag(bus, watch, "Active", &watch.active);
    readFlag(bus, watch, "LockedHint", &watch.locked);
    gState.store(SessionWatchState::Watching);

    while (!watch.ended) {
        r = sd_bus_process(bus, nullptr);
        if (r > 0) continue;
        if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) {
            giveUp("sd_bus_process", path, -r);
            break;
        }
    }
    if (watch.ended) gState.store(SessionWatchState::Ended);
    sd_bus_flush_close_unref(bus);
}

void startWatcher() {
    gState.store(SessionWatchState::Connecting);
    try {
        std::thread(watchSession).detach();
    } catch (const std::system_error& error) {
        giveUp("pthread_create", "session watcher", error.code().value());
    }
}

}  // namespace

SessionWatchState sessionWatchState() { return gState.load(); }

void watchSessionFor(WindowHandle window) {
    {
        std::lock_guard<std::mutex> guard(gWindowsLock);
        if (std::find(gWindows.begin(), gWindows.end(), window) == gWindows.end()) gWindows.push_back(window);
    }
    std::call_once(gStarted, startWatcher);
}

void unwatchSessionFor(WindowHandle window) {
    std::lock_guard<std::mutex> guard(gWindowsLock);
    gWindows.erase(std::remove(gWindows.begin(), gWindows.end(), window), gWindows.end());
}

}  // namespace platform
