// Port selection and daemon start.
#include "Daemon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Gate.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/PelLog.h"
#include "KestrovanUtil/Text.h"
#include "KestrovanUtil/Tool.h"
#include "platform/folders.h"
#include "platform/nettable.h"
#include "platform/process.h"

namespace {

// Connections per daemon: more than a browser holds towards one port, and few enough
// that all of them together stay within memory (an idle TLS connection takes about
// 40 KiB). Past it a daemon takes no new connection until one of its own ends.
constexpr size_t kConnectionLimit = 1024;
constexpr unsigned int kConnectionFloor = 16;
// Three ports, each on two families.
constexpr size_t kDaemonSlots = 6;
// Descriptors kept for the rest of the service: log, IPC, adapters, the peer look-up.
constexpr size_t kHandlesKept = 64;
// A connection with no traffic for this long is closed, so that what an idle or stalled
// connection holds has an end. Browsers keep an idle keep-alive connection for their
// next request: Firefox as long as our Keep-Alive header says (15 s; 115 s without it),
// Chromium for good. Both open a new connection unharmed when the service has closed
// theirs, so a page pays one handshake at most.
constexpr unsigned int kIdleTimeoutSeconds = 330;

bool sameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

std::string probeFilePath() {
    const char* copy = copyPath();
    std::string path = copy != nullptr ? copy : "";
    return path + platform::kPathSeparator + "Tempfile" + platform::kPathSeparator + "KestrovanTemp";
}

// The lines of the connection table that mention the address, as "find" picks them:
// false when there is none (find's exit code 1) or no table at all.
bool filterTable(const char* address, std::string* out) {
    std::string table;
    if (!platform::connectionTable(&table)) return false;
    out->clear();
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(start, end - start);
        if (line.find(address) != std::string::npos) *out += line + "\n";
        start = end + 1;
    }
    return !out->empty();
}

// What each daemon gets, settled at the first start (see daemonLimits).
struct DaemonLimits {
    unsigned int connections;
    unsigned int idleSeconds;
};

unsigned int idleTimeoutSeconds() {
    // Tests shorten it inside their sandbox; an installed service never reads it.
    const char* configured = std::getenv("KESTROVAN_TEST_IDLE_TIMEOUT");
    if (configured != nullptr && !platform::sandboxRoot().empty()) {
        int seconds = std::atoi(configured);
        if (seconds > 0) return static_cast<unsigned int>(seconds);
    }
    return kIdleTimeoutSeconds;
}

// Raises the open-handle limit, once, and shares what it allows among the daemons, with
// room kept for everything else the service opens.
const DaemonLimits& daemonLimits() {
    static const DaemonLimits limits = [] {
        size_t handles = platform::raiseOpenHandleLimit();
        size_t share = handles > kHandlesKept ? (handles - kHandlesKept) / kDaemonSlots : 0;
        DaemonLimits chosen{static_cast<unsigned int>(std::min<size_t>(kConnectionLimit, share)), idleTimeoutSeconds()};
        if (chosen.connections < kConnectionFloor) chosen.connections = kConnectionFloor;
        std::string text = std::to_string(chosen.connections) + " connections, idle time-out " +
                           std::to_string(chosen.idleSeconds) + " s";
        logNormal("Limits per daemon: ", text.c_str());
        return chosen;
    }();
    return limits;
}

}  // namespace

void DaemonLogger(void*, const char* format, va_list args) {
    // The logging library checks the configured level and holds "Global\PelLog" for the write.
    PelLogWriteV(5, format, args);
}

bool IsPortInUse(uint16_t port, bool ipv6) {
    std::string probeFile = probeFilePath();
    char needle[32];
    std::snprintf(needle, sizeof(needle), ipv6 ? "[::1]:%d" : "127.0.0.1:%d", static_cast<int>(port));

    std::string lines;
    bool mentioned = filterTable(ipv6 ? "[::1]" : "127.0.0.1", &lines);
    // Every probe replaces the file, an empty table included, as the redirection of
    // the command's output would: no earlier probe's lines are left to read.
    if (!writeTextFile(probeFile.c_str(), lines.c_str()) || !mentioned) return false;

    TextHolder text(readTextFile(probeFile.c_str()));
    if (!text) return false;
    TextListHolder rows(splitText(text.get(), "\n"));
    if (!rows) {
        REPORT_ALLOC();
        return false;
    }
    for (char** row = rows.get(); *row != nullptr; ++row) {
        char words[4][512];
        if (std::sscanf(*row, "%511s %511s %511s %511s", words[0], words[1], words[2], words[3]) != 4) continue;
        if (!sameIgnoringCase(words[3], "LISTENING") && !sameIgnoringCase(words[3], "ESTABLISHED")) continue;
        if (sameIgnoringCase(needle, words[1]) || sameIgnoringCase(needle, words[2])) return true;
    }
    return false;
}

MHD_Daemon* StartDaemonOnAddress(unsigned int flags, const void* address, const char* certificate,
                                 const char* key, const char* priorities) {
    int family = platform::addressFamily(address);
    bool ipv4 = family == platform::familyIPv4();
    if (!ipv4 && family != platform::familyIPv6()) {
        logErrorNumber("Unknow address family: ", family);
        return nullptr;
    }
    uint16_t port = platform::addressPort(address);
    std::string label = "Detect port " + std::to_string(port) + " state: ";
    if (IsPortInUse(port, !ipv4)) {
        logNormal(label.c_str(), "In use, try next port");
        return nullptr;
    }
    logNormal(label.c_str(), "Free");

    // poll() rather than select(), whose descriptor set ends at 1024: past it no daemon of
    // the process could wait on its sockets any more. Not epoll: libmicrohttpd's epoll
    // loop keeps retrying a TLS handshake that waits for its peer, so a client that stops
    // half-way through its hello keeps the daemon's thread busy for as long as it waits.
    if ((flags & MHD_USE_INTERNAL_POLLING_THREAD) != 0 && MHD_is_feature_supported(MHD_FEATURE_POLL) == MHD_YES)
        flags |= MHD_USE_POLL;
    const DaemonLimits& limits = daemonLimits();
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, port, AcceptPolicy, acceptPolicyClosure(port), AccessHandler, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        DaemonLogger, nullptr, MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_HTTPS_MEM_CERT, certificate,
        MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES, priorities, MHD_OPTION_NOTIFY_COMPLETED,
        RequestCompleted, nullptr, MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.idleSeconds, MHD_OPTION_END);

    std::string launch = std::string("TarvikKestrovan at ") + (ipv4 ? "127.0.0.1:" : "[::1]:") +
                         std::to_string(port) + " launch state: ";
    if (daemon != nullptr)
        logNormal(launch.c_str(), "Success");
    else
        logWarning(launch.c_str(), "Fail");
    return daemon;
}
