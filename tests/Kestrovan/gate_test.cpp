// Gate paths that the real program cannot show: an answer without connection
// information (a daemon without TLS), the parameter text limit and the peer policy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Gate.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Text.h"
#include "support/sandbox.h"

namespace {

// The log files whose names begin with the stem (the library adds the date).
std::string readLog(const testsupport::Sandbox& sandbox, const std::string& stem) {
    std::string text;
    for (const auto& name : testsupport::listDir(sandbox.root()))
        if (name.rfind(stem, 0) == 0) text += testsupport::readFile(sandbox.path(name));
    return text;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

class PlainGate : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeLogIni(sandbox_.path("gate.log"));
        setLog("TarvikKestrovan");
        // The policy needs the listening port before the daemon starts: the socket is ours.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, AcceptPolicy, acceptPolicyClosure(port_),
                                   AccessHandler, nullptr, MHD_OPTION_LISTEN_SOCKET, listener,
                                   MHD_OPTION_NOTIFY_COMPLETED, RequestCompleted, nullptr, MHD_OPTION_END);
        ASSERT_NE(daemon_, nullptr);
    }
    void TearDown() override {
        if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
        setParameterTextLimit(0);
        setParameterTextBudget(0);
        unsetLog();
    }
    // Posts a form with a "Parameter" of the given size; the curl code and body.
    int post(size_t parameterBytes, std::string* body) {
        std::string form = "Parameter=" + std::string(parameterBytes, 'A');
        CURL* curl = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        int code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return code;
    }
    // A connection that sends part of a form body with "Parameter" and then waits.
    int stalledUpload(size_t parameterBytes) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(parameterBytes * 2) + "\r\n\r\nParameter=";
        std::string data = head + std::string(parameterBytes, 'A');
        for (size_t sent = 0; sent < data.size();) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        return fd;
    }
    // Waits until the parameter texts of all connections hold at least (or, when
    // atMost, at most) the bytes.
    bool waitHeld(size_t bytes, bool atMost) {
        for (int i = 0; i < 500; ++i) {
            size_t held = parameterTextHeld();
            if (atMost ? held <= bytes : held >= bytes) return true;
            usleep(10000);
        }
        return false;
    }
    std::string log() { return readLog(sandbox_, "gate"); }
    testsupport::Sandbox sandbox_;
    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(PlainGate, WithoutConnectionInformationTheAnswerIs61001) {
    std::string body;
    ASSERT_EQ(post(16, &body), 0);
    EXPECT_EQ(body, "{\"result\": \"NjEwMDE=\"}");  // base64 of 61001
    EXPECT_NE(log().find("[Warning] Get connection information error"), std::string::npos);
}

TEST_F(PlainGate, ParameterTextPastTheLimitIsRefusedAndDropped) {
    setParameterTextLimit(4096);
    std::string body;
    EXPECT_EQ(post(4096, &body), 0) << "at the limit the request goes on";
    body.clear();
    EXPECT_EQ(post(40000, &body), CURLE_GOT_NOTHING);
    EXPECT_TRUE(body.empty());
    EXPECT_NE(log().find("Parameter text over limit, bytes: "), std::string::npos);
    // The connection after it is served normally.
    EXPECT_EQ(post(16, &body), 0);
}

// Peers that no connection of this user has: the address rule refuses all but 127.0.0.1,
// and the owner look-up finds no socket for a made-up 127.0.0.1 peer.
// Budget 256 KiB: a text past 2 KiB may grow only while all together hold 192 KiB at
// most; small texts may use the whole budget.
TEST_F(PlainGate, ParameterTextsOfAllConnectionsStayWithinTheBudget) {
    setParameterTextBudget(256 * 1024);
    int stalled = stalledUpload(100 * 1024);  // held at 128 KiB
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(waitHeld(128 * 1024, false));
    std::string body;
    EXPECT_EQ(post(40 * 1024, &body), 0) << "128 + 64 KiB fit in the share of large texts";
    EXPECT_EQ(post(100 * 1024, &body), CURLE_GOT_NOTHING) << "128 + 128 KiB do not";
    EXPECT_NE(log().find("Parameter text refused, all connections hold bytes: "), std::string::npos);
    // A second stalled text fills that share: the next large text is refused, small texts
    // still get through.
    int second = stalledUpload(50 * 1024);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitHeld(192 * 1024, false));
    EXPECT_EQ(post(3 * 1024, &body), CURLE_GOT_NOTHING);
    EXPECT_EQ(post(1000, &body), 0);
    close(stalled);
    close(second);
    EXPECT_TRUE(waitHeld(0, true)) << parameterTextHeld() << " bytes still held after the connections closed";
}

TEST(AcceptPolicy, RefusesOtherAddressesAndPeersWithoutAnOwnSocket) {
    testsupport::Sandbox sandbox;
    sandbox.writeLogIni(sandbox.path("policy.log"));
    setLog("TarvikKestrovan");
    struct Case {
        const char* address;
        uint16_t port;
        MHD_Result result;
        const char* logged;
    } cases[] = {
        {"127.0.0.1", 4660, MHD_NO, "Connection of an unknown owner refused: port 4660"},
        {"127.0.0.2", 4660, MHD_NO, "Illegal connection ip: 18.52.127.0.0.2.0.0.0.0.0.0.0.0"},
        {"192.168.200.1", 0x8001, MHD_NO, "Illegal connection ip: -128.1.-64.-88.-56.1.0.0.0.0.0.0.0.0"},
    };
    for (const auto& c : cases) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c.port);
        inet_pton(AF_INET, c.address, &a.sin_addr);
        EXPECT_EQ(AcceptPolicy(acceptPolicyClosure(56452), reinterpret_cast<sockaddr*>(&a), sizeof(a)), c.result)
            << c.address;
        if (c.logged != nullptr) {
            EXPECT_NE(readLog(sandbox, "policy").find(c.logged), std::string::npos) << c.address;
        }
    }
    unsetLog();
}

}  // namespace
