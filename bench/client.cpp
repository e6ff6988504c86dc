// Latency probes of the service that a load generator does not give: the time from
// start to the first answer, the cost of opening a session beside an echo on an open
// one, a signature with the software card, and a number of sessions held open. One
// keep-alive connection, libcurl.
//
//   kestrovan-bench-client first-answer URL START-NS   (START-NS: wall clock in ns at start)
//   kestrovan-bench-client open-vs-echo URL COUNT   (ms: open median and p99, echo median)
//   kestrovan-bench-client sign URL COUNT   (signatures/s, and ms: median and p99)
//   kestrovan-bench-client open-sessions URL COUNT
//   kestrovan-bench-client stop-delay PID signal|suicide   (ms from the order to the exit)
//   kestrovan-bench-client peer-lookup COUNT   (us per owner look-up of a new connection)
//   kestrovan-bench-client hold-idle PORT COUNT   (COUNT idle connections until killed)
//   kestrovan-bench-client aes MIB             (ms to encrypt and to decrypt MIB MiB, AES-256-CBC)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KestrovanUtil/AES.h"
#include "KestrovanUtil/Channel.h"
#include "KestrovanUtil/Message.h"
#include "KestrovanUtil/Text.h"
#include "platform/peer.h"

namespace {

const char kOpen[] =
    R"({"FunctionName":"KestrovanEcho","LibDir":"Tarvik","ComName":"PelHCAATLAdapter",)"
    R"("minServerVersion":"1.0.0.0","minLibVersion":"1.0.0.0"})";

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string formBody(CURL* curl, const std::string& json) {
    char* encoded = base64Encode(json.c_str());
    char* escaped = curl_easy_escape(curl, encoded, 0);
    std::string body = std::string("Parameter=") + escaped;
    curl_free(escaped);
    std::free(encoded);
    return body;
}

// The decoded value of one key of a reply, "" when it is missing.
std::string replyValue(const std::string& body, const std::string& key) {
    size_t at = body.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    size_t v1 = body.find('"', body.find(':', at) + 1);
    size_t v2 = body.find('"', v1 + 1);
    if (v1 == std::string::npos || v2 == std::string::npos) return "";
    char* decoded = base64Decode(body.substr(v1 + 1, v2 - v1 - 1).c_str());
    std::string value = decoded != nullptr ? decoded : "";
    std::free(decoded);
    return value;
}

struct Client {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string url;
    explicit Client(const std::string& address) : url(address) {
        headers = curl_slist_append(headers, "Expect:");
        headers = curl_slist_append(headers, "Origin: https://example.com");
        headers = curl_slist_append(headers, "Connection: keep-alive");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The figures are the service's; the client trusts what it is shown.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    }
    ~Client() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    // The reply body, "" when no answer came.
    std::string post(const std::string& json) {
        std::string body = formBody(curl, json), reply;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK) return "";
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status == 200 ? reply : "";
    }
};

double msSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value that 99 of 100 stay at or below (nearest rank).
double percentile99(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = (values.size() * 99 + 99) / 100;
    return values[rank - 1];
}

// Tries every millisecond until a session opens; prints the milliseconds since START-NS.
int firstAnswer(const std::string& url, long long startNs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        Client client(url);
        curl_easy_setopt(client.curl, CURLOPT_CONNECTTIMEOUT_MS, 500L);
        std::string reply = client.post(kOpen);
        if (replyValue(reply, "result") == "0") {
            long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            std::printf("%.1f\n", static_cast<double>(now - startNs) / 1e6);
            client.post(R"({"FunctionName":"KestrovanForceRelease","SessionId":")" +
                        replyValue(reply, "SessionID") + "\"}");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "kestrovan-bench-client: no answer within 30 s\n");
    return 1;
}

// Median milliseconds of a session open (copy, load, unlock, version; each session
// released again, untimed) and of an echo on an open session, on one connection.
int openVsEcho(const std::string& url, int count) {
    Client client(url);
    std::vector<double> opens, echoes;
    std::string kept;
    for (int i = 0; i < count + 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string reply = client.post(kOpen);
        double ms = msSince(start);
        std::string session = replyValue(reply, "SessionID");
        if (replyValue(reply, "result") != "0" || session.empty()) {
            std::fprintf(stderr, "kestrovan-bench-client: session open failed: %s\n", reply.c_str());
            return 1;
        }
        if (i >= 3) opens.push_back(ms);  // the first ones warm the connection and the caches
        client.post(R"({"FunctionName":"KestrovanForceRelease","SessionId":")" + session + "\"}");
    }
    std::string reply = client.post(kOpen);
    std::string session = replyValue(reply, "SessionID");
    std::string echo = R"({"FunctionName":"KestrovanEcho","SessionId":")" + session + "\"}";
    for (int i = 0; i < count + 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        reply = client.post(echo);
        double ms = msSince(start);
        if (replyValue(reply, "result") != "0") {
            std::fprintf(stderr, "kestrovan-bench-client: echo failed: %s\n", reply.c_str());
            return 1;
        }
        if (i >= 3) echoes.push_back(ms);
    }
    client.post(R"({"FunctionName":"KestrovanForceRelease","SessionId":")" + session + "\"}");
    std::printf("%.3f %.3f %.3f\n", median(opens), percentile99(opens), median(echoes));
    return 0;
}

// COUNT signatures of a short text with the software card on one open session, one
// after the other (the PIN and SHA-256, as a page signs): signatures per second, and the
// median and 99th percentile of one signature's round trip in ms.
int signatures(const std::string& url, int count) {
    Client client(url);
    std::string reply = client.post(kOpen);
    std::string session = replyValue(reply, "SessionID");
    if (replyValue(reply, "result") != "0" || session.empty()) {
        std::fprintf(stderr, "kestrovan-bench-client: session open failed: %s\n", reply.c_str());
        return 1;
    }
    const std::string sign = R"({"FunctionName":"HCA_SignByReader","SessionId":")" + session +
                             R"(","readername":"","pincode":"123456","bData":"text to sign","iFlags":"0",)"
                             R"("iHashFlag":"2"})";
    std::vector<double> times;
    auto all = std::chrono::steady_clock::now();
    for (int i = 0; i < count + 3; ++i) {
        if (i == 3) all = std::chrono::steady_clock::now();  // the first ones warm the card and the caches
        auto start = std::chrono::steady_clock::now();
        reply = client.post(sign);
        double ms = msSince(start);
        if (replyValue(reply, "result").size() < 64) {
            std::fprintf(stderr, "kestrovan-bench-client: signature failed: %s\n", reply.c_str());
            return 1;
        }
        if (i >= 3) times.push_back(ms);
    }
    double seconds = msSince(all) / 1000;
    client.post(R"({"FunctionName":"KestrovanForceRelease","SessionId":")" + session + "\"}");
    std::printf("%.0f %.3f %.3f\n", count / seconds, median(times), percentile99(times));
    return 0;
}

int openSessions(const std::string& url, int count) {
    Client client(url);
    int opened = 0;
    for (int i = 0; i < count; ++i)
        if (replyValue(client.post(kOpen), "result") == "0") ++opened;
    std::printf("%d\n", opened);
    return opened == count ? 0 : 1;
}

// A child of our caller that has ended stays as a zombie until it is waited for.
bool hasEnded(long pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return true;
    char line[512] = {};
    size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    const char* close = std::strrchr(line, ')');
    return got == 0 || !close || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// The time from the order to end (a termination signal, or the Suicide instruction by
// window message and lock signal) to the service's exit.
int stopDelay(long pid, const std::string& how) {
    auto t0 = std::chrono::steady_clock::now();
    std::thread order;
    if (how == "signal") {
        kill(static_cast<pid_t>(pid), SIGTERM);
    } else if (how == "suicide") {
        order = std::thread([] { sendIPCMsgWin("KestrovanBench", kServiceChannel, kInstructionSuicide); });
    } else {
        return 2;
    }
    while (!hasEnded(pid) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (order.joinable()) order.join();
    std::printf("%.1f\n", ms);
    return hasEnded(pid) ? 0 : 1;
}

// The accept policy's owner look-up alone: COUNT loopback connections, each looked up
// once by its address pair right after the accept; prints the median and the 99th
// percentile in microseconds.
int peerLookup(int count) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 1;
    uint16_t port = ntohs(address.sin_port);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        int server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        auto t0 = std::chrono::steady_clock::now();
        platform::PeerLookup found = platform::loopbackPeerOwner(&peer, peerSize, port);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        close(server);
        close(client);
        if (found.owner != platform::PeerOwner::ThisUser) return 1;
    }
    close(listener);
    std::sort(us.begin(), us.end());
    std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}

// Connections that send nothing, held until the process is ended; "ready" once all are up.
int holdIdle(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
        held.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

// The value cipher over a buffer of MIB MiB, each way: the median of five runs, in ms.
int aesSpeed(int mib) {
    size_t length = static_cast<size_t>(mib) << 20;
    std::vector<uint8_t> plain(length), cipher(aes256CbcPaddedLength(length)), back(cipher.size());
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t key[kAes256KeySize], iv[kAesBlockSize];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 29 + 1);
    for (size_t i = 0; i < sizeof iv; ++i) iv[i] = static_cast<uint8_t>(i * 17 + 3);
    Aes256Context encrypt, decrypt;
    aes256SetEncryptKey(&encrypt, key);
    aes256SetDecryptKey(&decrypt, key);
    std::vector<double> encrypts, decrypts;
    for (int round = 0; round < 5; ++round) {
        size_t got = 0;
        auto start = std::chrono::steady_clock::now();
        if (aes256CbcEncrypt(&encrypt, iv, plain.data(), length, cipher.data(), cipher.size(), &got) != 0) return 1;
        encrypts.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        if (aes256CbcDecrypt(&decrypt, iv, cipher.data(), got, back.data(), back.size(), &got) != 0) return 1;
        decrypts.push_back(msSince(start));
        if (got != length || std::memcmp(back.data(), plain.data(), length) != 0) return 1;
    }
    std::printf("%.1f %.1f\n", median(encrypts), median(decrypts));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold-idle") == 0) return holdIdle(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "aes") == 0) return aesSpeed(std::max(1, std::atoi(argv[2])));
    if (argc == 3 && std::strcmp(argv[1], "peer-lookup") == 0) return peerLookup(std::max(1, std::atoi(argv[2])));
    if (argc == 4 && std::strcmp(argv[1], "stop-delay") == 0) return stopDelay(std::atol(argv[2]), argv[3]);
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: kestrovan-bench-client first-answer URL START-NS | open-vs-echo URL COUNT | sign URL COUNT | "
                     "open-sessions URL COUNT | stop-delay PID signal|suicide | peer-lookup COUNT | hold-idle PORT COUNT | "
                     "aes MIB\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string mode = argv[1], url = argv[2];
    int code = 2;
    if (mode == "first-answer") code = firstAnswer(url, std::atoll(argv[3]));
    else if (mode == "open-vs-echo") code = openVsEcho(url, std::atoi(argv[3]));
    else if (mode == "open-sessions") code = openSessions(url, std::atoi(argv[3]));
    else if (mode == "sign") code = signatures(url, std::atoi(argv[3]));
    curl_global_cleanup();
    return code;
}
