// Local programs against the service's listeners: a thousand idle connections and
// stalled uploads, connections left idle, sockets of another user, and what stays in
// the service's memory once a connection has ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KestrovanUtil/Text.h"
#include "service_client.h"

using namespace servicetest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* kOpen =
    R"({"FunctionName":"KestrovanEcho","LibDir":"Tarvik","ComName":"PelHCAATLAdapter",)"
    R"("minServerVersion":"1.0.0.0","minLibVersion":"1.0.0.0"})";
const char kOrigin[] = "https://clinic.example";
constexpr uid_t kNobody = 65534;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string base64(const std::string& text) {
    char* encoded = base64Encode(text.c_str());
    std::string out = encoded != nullptr ? encoded : "";
    std::free(encoded);
    return out;
}

std::map<std::string, std::string> call(const std::string& json) {
    Request r;
    r.body = formBody(json);
    r.headers = {"Origin: " + std::string(kOrigin)};
    Reply reply = send(r);
    EXPECT_EQ(reply.curlCode, 0);
    return decodeReply(reply.body);
}

// Another client: an echo on a new connection, and how long it took.
struct Answered {
    bool ok;
    double ms;
};
Answered echoOnNewConnection(int port, bool ipv6) {
    Request r;
    r.url = std::string(ipv6 ? "https://localhost:" : "https://127.0.0.1:") + std::to_string(port) + "/";
    r.ipv6 = ipv6;
    r.body = formBody(R"({"FunctionName":"KestrovanEcho"})");
    r.headers = {"Origin: " + std::string(kOrigin)};
    auto start = Clock::now();
    Reply reply = send(r);
    return {reply.curlCode == 0 && reply.status == 200, msSince(start)};
}

long rssKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = end + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : -1;
}

// The soft limit of open files, which a program started from here inherits. A desktop
// session gives its programs 1024 (with a higher hard limit); the test itself holds more.
void setOpenFileLimit(bool toHard) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = toHard ? limit.rlim_max : std::min<rlim_t>(1024, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// True when the service closed the connection within the time (end of stream or reset).
bool closedByService(int fd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, std::max(left, 0)) <= 0) return false;
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        // Bytes of a handshake or an answer: the connection is still open, keep watching.
        char drain[4096];
        while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
    }
}

// ---- connections held by a hostile local program ----------------------------------

// TLS connections that finished their handshake and then say nothing.
class IdleTlsConnections {
public:
    ~IdleTlsConnections() {
        for (CURL* curl : handles_) curl_easy_cleanup(curl);
    }
    bool open(int port, size_t count) {
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        for (size_t i = 0; i < count; ++i) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            handles_.push_back(curl);
            if (curl_easy_perform(curl) != CURLE_OK) return false;
        }
        return true;
    }
    int socketOf(size_t i) const {
        curl_socket_t fd = CURL_SOCKET_BAD;
        curl_easy_getinfo(handles_[i], CURLINFO_ACTIVESOCKET, &fd);
        return static_cast<int>(fd);
    }

private:
    std::vector<CURL*> handles_;
};

// Uploads that declare a large body, send most of it and then wait without end.
class StalledUploads {
public:
    StalledUploads() : multi_(curl_multi_init()) {}
    ~StalledUploads() {
        for (auto& upload : uploads_) {
            curl_multi_remove_handle(multi_, upload.curl);
            curl_easy_cleanup(upload.curl);
            curl_slist_free_all(upload.headers);
        }
        curl_multi_cleanup(multi_);
    }
    // Starts them and drives them until each has sent what it sends or was refused.
    void run(int port, size_t count, size_t sendBytes, size_t declaredBytes) {
        uploads_.resize(count);
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        for (auto& upload : uploads_) {
            upload.left = sendBytes;
            upload.curl = curl_easy_init();
            upload.headers = curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Origin: https://upload.example");
            curl_easy_setopt(upload.curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(upload.curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(upload.curl, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(upload.curl, CURLOPT_POST, 1L);
            curl_easy_setopt(upload.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declaredBytes));
            curl_easy_setopt(upload.curl, CURLOPT_HTTPHEADER, upload.headers);
            curl_easy_setopt(upload.curl, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(upload.curl, CURLOPT_READDATA, &upload);
            curl_easy_setopt(upload.curl, CURLOPT_NOSIGNAL, 1L);
            curl_multi_add_handle(multi_, upload.curl);
        }
        // Until each has sent what it sends (and waits) or the service refused it (done).
        auto deadline = Clock::now() + std::chrono::seconds(120);
        int running = 1;
        while (running > 0 && Clock::now() < deadline) {
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                for (auto& upload : uploads_)
                    if (upload.curl == message->easy_handle) upload.refused = true;
            }
            if (std::all_of(uploads_.begin(), uploads_.end(), [](const Upload& u) { return u.stalled || u.refused; }))
                break;
            curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
    }
    int refused() const {
        return static_cast<int>(std::count_if(uploads_.begin(), uploads_.end(), [](const Upload& u) { return u.refused; }));
    }

private:
    struct Upload {
        CURL* curl = nullptr;
        curl_slist* headers = nullptr;
        size_t left = 0;
        bool started = false;
        bool stalled = false;
        bool refused = false;
    };
    static size_t readBody(char* buffer, size_t size, size_t count, void* user) {
        auto* upload = static_cast<Upload*>(user);
        size_t room = size * count;
        size_t used = 0;
        if (!upload->started) {
            std::memcpy(buffer, "Parameter=", 10);
            used = 10;
            upload->started = true;
        }
        size_t take = std::min(room - used, upload->left);
        std::memset(buffer + used, 'A', take);
        upload->left -= take;
        if (used + take == 0) {
            upload->stalled = true;
            return CURL_READFUNC_PAUSE;
        }
        return used + take;
    }
    CURLM* multi_;
    std::vector<Upload> uploads_;
};

class HostileConnections : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        ASSERT_TRUE(registerSoftCard());
    }
    void TearDown() override { setOpenFileLimit(true); }
    testsupport::Sandbox sandbox;
};

// What a local program holds open must neither keep the service from answering others
// (the first port included) nor make its memory grow without bound. Before, 1,020 idle
// connections left no listener answering, and six stalled 60 MiB uploads pinned 380 MiB.
TEST_F(HostileConnections, IdleAndStalledConnectionsLeaveOthersServedAndMemoryBounded) {
    enum Kind { kIdle, kStalled };
    struct Case {
        const char* name;
        Kind kind;
        long rssGrowthLimitKb;
    };
    const Case cases[] = {
        // 1,000 on the first port, 100 of them after their TLS handshake (about 40 KiB
        // each in the service), and 100 more on the second: past the 1,024 descriptors
        // that a select()-based listener can watch and that a session's programs may open.
        {"1100 idle connections", kIdle, 32 * 1024},
        // The parameter texts of all connections together hold 128 MiB at most.
        {"6 uploads of 60 MiB stalled before their end", kStalled, 176 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOpenFileLimit(false);
        RunningService service(sandbox);
        setOpenFileLimit(true);
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(echoOnNewConnection(56452, false).ok);
        long before = rssKb(service.pid());

        std::vector<int> sockets;
        IdleTlsConnections tls;
        StalledUploads uploads;
        auto setUp = Clock::now();
        if (c.kind == kIdle) {
            for (int i = 0; i < 1000; ++i) {
                int fd = connectLoopback(i < 900 ? 56452 : 56552, false);
                ASSERT_GE(fd, 0) << "connection " << i;
                sockets.push_back(fd);
            }
            ASSERT_TRUE(tls.open(56452, 100));
        } else {
            uploads.run(56452, 6, 60u << 20, (64u << 20) - 64);
            EXPECT_GE(uploads.refused(), 4) << "at most two such texts fit in the budget";
        }
        long held = rssKb(service.pid());
        std::printf("[  figures ] %s: in place after %.0f ms\n", c.name, msSince(setUp));

        // Other clients: on the port the program holds, on another port, on IPv6.
        const struct {
            int port;
            bool ipv6;
        } others[] = {{56452, false}, {56552, false}, {56452, true}};
        for (const auto& other : others) {
            Answered answer = echoOnNewConnection(other.port, other.ipv6);
            EXPECT_TRUE(answer.ok) << "port " << other.port << (other.ipv6 ? " IPv6" : " IPv4");
            EXPECT_LT(answer.ms, 5000.0);  // the goal is 100 ms; this bound only catches a hang
            std::printf("[  figures ] %s: another client answered in %.1f ms on port %d %s\n", c.name, answer.ms,
                        other.port, other.ipv6 ? "IPv6" : "IPv4");
        }
        std::printf("[  figures ] %s: resident memory %ld KiB before, %ld KiB while held (+%ld KiB)\n", c.name, before,
                    held, held - before);
        // The sanitizer's heap keeps freed blocks in quarantine: its figures are only shown.
        if (!kSanitized) {
            EXPECT_LT(held - before, c.rssGrowthLimitKb);
        }
        for (int fd : sockets) close(fd);
        EXPECT_TRUE(service.running());
    }
}

// With the idle time-out shortened for the test, a connection with no traffic is closed
// in whatever state it waits, and a stalled upload's memory goes with it; a connection
// in use stays.
TEST_F(HostileConnections, IdleConnectionsAreDroppedAfterTheTimeOut) {
    constexpr int kTimeoutSeconds = 2;
    setenv("KESTROVAN_TEST_IDLE_TIMEOUT", std::to_string(kTimeoutSeconds).c_str(), 1);
    RunningService service(sandbox);
    unsetenv("KESTROVAN_TEST_IDLE_TIMEOUT");
    ASSERT_TRUE(service.running());
    EXPECT_TRUE(service.waitLog("connections, idle time-out 2 s"));
    ASSERT_TRUE(echoOnNewConnection(56452, false).ok);
    long before = rssKb(service.pid());

    // One connection in each state a client can leave it in.
    int silent = connectLoopback(56452, false);
    int silent6 = connectLoopback(56552, true);
    int halfHello = connectLoopback(56652, false);
    ASSERT_GE(halfHello, 0);
    ASSERT_EQ(::send(halfHello, "\x16\x03\x01\x00\xc8\x01", 6, MSG_NOSIGNAL), 6);
    IdleTlsConnections handshaken;
    ASSERT_TRUE(handshaken.open(56452, 1));
    StalledUploads upload;
    upload.run(56552, 1, 20u << 20, 40u << 20);
    ASSERT_EQ(upload.refused(), 0);
    long held = rssKb(service.pid());

    // Waiting on them costs the service nothing: no loop retries a handshake that waits
    // for its client (a busy loop takes well over a second of these two).
    long ticks = cpuTicks(service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long spent = cpuTicks(service.pid()) - ticks;
    std::printf("[  figures ] CPU of the service while the idle connections wait: %ld ms in 2 s\n",
                spent * 1000 / sysconf(_SC_CLK_TCK));
    EXPECT_LT(spent * 1000 / sysconf(_SC_CLK_TCK), 250);

    // A page's keep-alive connection that sends a request every half time-out stays.
    CURL* page = curl_easy_init();
    std::string form = formBody(R"({"FunctionName":"KestrovanEcho"})");
    curl_slist* headers = curl_slist_append(nullptr, "Origin: https://page.example");
    curl_easy_setopt(page, CURLOPT_URL, "https://127.0.0.1:56452/");
    curl_easy_setopt(page, CURLOPT_CAINFO, rootCertificatePath().c_str());
    curl_easy_setopt(page, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(page, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(page, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    curl_easy_setopt(page, CURLOPT_NOSIGNAL, 1L);
    long newConnections = 0;
    for (int i = 0; i < 2 * kTimeoutSeconds + 1; ++i) {
        EXPECT_EQ(curl_easy_perform(page), CURLE_OK);
        long opened = 0;
        curl_easy_getinfo(page, CURLINFO_NUM_CONNECTS, &opened);
        newConnections += opened;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutSeconds * 500));
    }
    EXPECT_EQ(newConnections, 1) << "the page's connection was closed while in use";

    // By now every idle one has passed its time-out.
    const struct {
        const char* state;
        int fd;
    } idle[] = {{"no byte sent", silent},
                {"no byte sent, IPv6", silent6},
                {"handshake half-way", halfHello},
                {"after the handshake", handshaken.socketOf(0)}};
    for (const auto& c : idle) EXPECT_TRUE(closedByService(c.fd, 10 * 1000)) << c.state;
    // The stalled upload's text went with its connection.
    long after = rssKb(service.pid());
    std::printf("[  figures ] stalled 20 MiB upload: resident memory %ld KiB before, %ld KiB held, %ld KiB after "
                "the time-out\n", before, held, after);
    if (!kSanitized) {
        EXPECT_LT(after, before + 8 * 1024);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(page);
    close(silent);
    close(silent6);
    close(halfHello);
}

// Connects as another user in a child process: 1 when the service closed the connection
// without a word, 0 when it was still open after the wait, -1 on failure.
int connectAsAnotherUser(int port, bool ipv6) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(pipeFds[0]);
        char verdict = 'f';
        if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
            int fd = connectLoopback(port, ipv6);
            if (fd >= 0) verdict = closedByService(fd, 10 * 1000) ? 'c' : 'o';
        }
        ssize_t ignored = write(pipeFds[1], &verdict, 1);
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    char verdict = 'f';
    if (read(pipeFds[0], &verdict, 1) != 1) verdict = 'f';
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return verdict == 'c' ? 1 : verdict == 'o' ? 0 : -1;
}

TEST_F(HostileConnections, ConnectionsOfAnotherUserAreRefused) {
    if (!testsupport::canSwitchToUser(kNobody)) GTEST_SKIP() << "needs the machine's root to connect as user " << kNobody;
    RunningService service(sandbox);
    ASSERT_TRUE(service.running());
    const struct {
        int port;
        bool ipv6;
    } listeners[] = {{56452, false}, {56552, true}, {56652, false}};
    for (const auto& l : listeners) {
        SCOPED_TRACE(std::to_string(l.port) + (l.ipv6 ? " IPv6" : " IPv4"));
        EXPECT_EQ(connectAsAnotherUser(l.port, l.ipv6), 1);
        // This user's client on the same listener is served.
        EXPECT_TRUE(echoOnNewConnection(l.port, l.ipv6).ok);
    }
    EXPECT_TRUE(service.waitLog("Connection of another user refused: user 65534, port "));
}

// A text of its own for each run, long enough that a fragment of it, or of its base64,
// cannot turn up in memory by chance.
std::string distinctText(size_t length, unsigned seed) {
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += letters[(seed >> 16) % 62];
    }
    return text;
}

// Fragments of a text at its start, middle and end: each must be gone.
std::vector<std::string> fragments(const std::string& text) {
    size_t n = std::min<size_t>(32, text.size());
    return {text.substr(0, n), text.substr((text.size() - n) / 2, n), text.substr(text.size() - n)};
}

TEST_F(HostileConnections, NoSecretStaysAfterTheConnectionCloses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks uncleared in its quarantine";
#endif
    // Each case runs a fresh service, does its last request on a connection of its own
    // and looks through the memory once that connection has closed. Sizes cover blocks
    // served from the heap's small bins, its large bins and the mapped blocks.
    enum Last { kSet, kGet, kSign, kShare };
    struct Case {
        const char* name;
        Last last;
        size_t valueLength;
    };
    const Case cases[] = {
        {"value stored, short", kSet, 40},
        {"value stored, 7 KiB", kSet, 7000},
        {"value stored, 20 KiB", kSet, 20000},
        {"value stored, 60 KiB", kSet, 60000},
        {"value fetched, short", kGet, 40},
        {"value fetched, 3 KiB", kGet, 3000},
        {"value fetched, 20 KiB", kGet, 20000},
        {"signed with the PIN", kSign, 40},
        {"share secret sent", kShare, 64},
    };
    unsigned seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service(sandbox);
        ASSERT_TRUE(service.running());
        const std::string value = distinctText(c.valueLength, ++seed);
        const std::string pin = "123456";
        auto open = call(kOpen);
        ASSERT_EQ(open["result"], "0") << service.log();
        const std::string session = open["SessionID"];
        const std::string set = R"({"FunctionName":"setKestrovanValue","SessionId":")" + session +
                                R"(","channel":"scan","domain_list":"clinic.example","timeout":"60","value":")" +
                                value + "\"}";
        const std::string get = R"({"FunctionName":"getKestrovanValue","channel":"scan","SessionId":")" + session + "\"}";
        const std::string sign = R"({"FunctionName":"HCA_SignByReader","SessionId":")" + session +
                                 R"(","readername":"","pincode":")" + pin + R"(","bData":")" + value +
                                 R"(","iFlags":"0","iHashFlag":"2"})";
        const std::string share = R"({"FunctionName":"KestrovanEcho","SessionId":")" + session +
                                  R"(","Kestrovan_share_secret":")" + value + "\"}";
        // What the last request carried, in every form it took on its way.
        std::vector<std::string> texts;
        auto carried = [&](const std::string& json) {
            for (const std::string& form : {formBody(json).substr(10), base64(json)})
                for (const std::string& piece : fragments(form)) texts.push_back(piece);
        };
        switch (c.last) {
            case kSet:
                EXPECT_EQ(call(set)["result"], "0");
                carried(set);
                break;
            case kGet:
                EXPECT_EQ(call(set)["result"], "0");
                EXPECT_EQ(call(get)["result"], value);
                for (const std::string& piece : fragments(base64(value))) texts.push_back(piece);
                break;
            case kSign:
                EXPECT_FALSE(call(sign)["result"].empty());
                carried(sign);
                texts.push_back("\"pincode\":\"" + pin);
                break;
            case kShare:
                EXPECT_EQ(call(share)["result"], "0");
                carried(share);
                break;
        }
        for (const std::string& piece : fragments(value)) texts.push_back(piece);
        // Time for the service to see the client's close and let the connection go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        MemoryScan memory = scanProcessMemory(service.pid(), texts);
        ASSERT_GT(memory.scanned, 1u << 20);
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_FALSE(memory.found[i]) << texts[i];
    }
}

}  // namespace
