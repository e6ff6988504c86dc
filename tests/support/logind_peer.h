#pragma once
// A private system bus in the sandbox, and a stand-in for the session manager on it:
// it owns org.freedesktop.login1, answers the session lookups and property reads of
// one session, and emits that session's signals when the test asks.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace testsupport {

// dbus-daemon listening on a socket in the folder; ended by its pid.
class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const std::string& folder);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool running() const { return pid_ > 0; }
    // The address for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // Ends the daemon now (the bus going away under its clients).
    void stop();

private:
    int pid_ = -1;
    std::string address_;
};

struct LogindSession {
    std::string id = "7";
    bool remote = false;
    bool active = true;
    bool lockedHint = false;
    bool knownById = true;    // GetSession(id) answers it
    bool knownByPid = true;   // GetSessionByPID answers it for any pid
    bool userDisplay = true;  // the user's Display property names it
};

class LogindPeer {
public:
    LogindPeer(const std::string& address, const LogindSession& session = {});
    ~LogindPeer();
    LogindPeer(const LogindPeer&) = delete;
    LogindPeer& operator=(const LogindPeer&) = delete;

    // Owns the name and serves.
    bool ready() const { return ready_; }
    const std::string& sessionPath() const { return sessionPath_; }
    // Waits until this many watchers have read the session's state; a watcher reads
    // LockedHint last, after it subscribed to the signals.
    bool waitWatchers(int count, int timeoutMs = 10000) const;
    // The manager methods asked so far, in order.
    std::vector<std::string> calls() const;

    // Done in order on the peer's thread, shortly after the call.
    void lock();
    void unlock();
    void setActive(bool active);      // emits PropertiesChanged even when unchanged
    void setLockedHint(bool locked);  // likewise
    void removeSession();             // SessionRemoved of the manager
    void lockOtherSession();          // Lock of another session's object
    void forgeLock();                 // Lock of our session from a connection without the name
    // Waits until everything asked before has been sent.
    bool flush(int timeoutMs = 5000);

private:
    void post(std::function<void(sd_bus*)> command);
    void run();

    LogindSession session_;
    std::string address_;
    std::string sessionPath_;
    std::string userPath_;
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> watchers_{0};
    std::atomic<int> posted_{0};
    std::atomic<int> done_{0};
    mutable std::mutex lock_;
    std::vector<std::function<void(sd_bus*)>> queue_;
    std::vector<std::string> calls_;

    friend struct LogindPeerVtable;
};

}  // namespace testsupport
