// Many pages at once against the real service on the software card. Sixteen clients
// open, use and release sessions while half of their pages vanish without releasing,
// so the table fills and new sessions evict the oldest of their own origin (or of the
// origin holding the most), never the one long-lived page; then the same with broken and
// hostile clients mixed in. Every reply is checked; afterwards the service must still
// answer, with its memory, descriptors and session folders back where they were.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_client.h"

using namespace servicetest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kClients = 16;
// Every other session of a client is left open, like a page closed without releasing.
// Fifteen clients with ten sessions each abandon 75 per phase: at most 32 fill the
// table and the rest force at least 43 evictions, each of a session of the opening
// page's own origin where it holds one; the long-lived session of client 0, whose
// origin holds the fewest, is never the one to go.
constexpr int kSessionsPerClient = 10;
constexpr int kUsesPerSession = kSanitized ? 4 : 14;
// Fault threads stop with the clients, or after this many tries each.
constexpr int kFaultLimit = kSanitized ? 60 : 300;
constexpr int kOversizedBodies = kSanitized ? 1 : 2;
// The gate's fixed limit on the collected parameter text is 64 MiB; this goes past it.
constexpr size_t kOversizedParameter = (64u << 20) + (64u << 10);

const char kSerial[] = "0000123456789012";
const char kHolder[] = "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E";  // the default card's name record
const char kReaders[] = "Soft Card Reader 0;";
const char kServerVersion[] = "1.0.23.0510";
const char kLibVersion[] = "1,1,19,926";
const char kPin[] = "123456";
const char kSignedText[] = "load run payload";
const int kPorts[] = {56452, 56552, 56652};

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Values = std::map<std::string, std::string>;

const Pairs kOpen = {{"FunctionName", "KestrovanEcho"},
                     {"LibDir", "Tarvik"},
                     {"ComName", "PelHCAATLAdapter"},
                     {"minServerVersion", "1.0.0.0"},
                     {"minLibVersion", "1.0.0.0"}};

std::string jsonText(const Pairs& pairs) {
    std::string json = "{";
    for (const auto& [key, value] : pairs) {
        if (json.size() > 1) json += ",";
        json += "\"" + key + "\":\"" + value + "\"";
    }
    return json + "}";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string describe(const Values& values) {
    std::string text = "{";
    for (const auto& [key, value] : values) text += key + "=" + value.substr(0, 40) + " ";
    return text + "}";
}

// What went wrong anywhere in the run; the first few are kept for the report.
class Findings {
public:
    void add(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        if (kept_.size() < 20) kept_.push_back(text);
    }
    int count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }
    std::string report() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string text;
        for (const auto& line : kept_) text += line + "\n";
        return text;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> kept_;
};

// What the clients of a run share.
struct LoadRun {
    Findings findings;
    std::atomic<long> requests{0};
    std::string signature;       // the card's signature of kSignedText, taken before the run
    bool cardFailing = false;    // the card's fail file is armed for the phase
    std::atomic<int> busy{0};    // clients other than client 0 still at work
    std::mutex mutex;            // guards the two sets below
    std::vector<std::pair<std::string, int>> abandoned;  // session id and the client that left it
    std::set<std::string> evicted;  // sessions a client found evicted
    std::atomic<int> lingererEvictions{0};
    // The value each client stored last in its channel ("" before the first), and how
    // many it stored: the store outlives sessions and phases.
    std::string stored[kClients];
    int storedCount[kClients] = {};
};

// A page's connection to the service: one libcurl handle, so requests share a
// keep-alive connection like a browser's, on one of the six listeners.
class Client {
public:
    Client(int endpoint, const std::string& origin) : curl_(curl_easy_init()) {
        bool ipv6 = endpoint % 6 >= 3;
        url_ = std::string(ipv6 ? "https://localhost:" : "https://127.0.0.1:") + std::to_string(kPorts[endpoint % 3]) + "/";
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, rootCertificatePath().c_str());
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(curl_, CURLOPT_IPRESOLVE, ipv6 ? long{CURL_IPRESOLVE_V6} : long{CURL_IPRESOLVE_V4});
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
        own_ = curl_slist_append(curl_slist_append(nullptr, "Expect:"), ("Origin: " + origin).c_str());
        foreign_ = curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Origin: https://elsewhere.example");
    }
    ~Client() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(own_);
        curl_slist_free_all(foreign_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    struct Answer {
        int curlCode = -1;
        long status = 0;
        Values values;
    };
    // fresh: on a new connection (a new TLS handshake) instead of the kept one.
    Answer post(const Pairs& pairs, LoadRun& run, bool fresh = false, bool foreignOrigin = false) {
        std::string form = formBody(jsonText(pairs));
        body_.clear();
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, foreignOrigin ? foreign_ : own_);
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
        Answer answer;
        answer.curlCode = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.values = decodeReply(body_);
        ++run.requests;
        return answer;
    }

private:
    static size_t collect(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    CURL* curl_;
    std::string url_;
    std::string body_;
    curl_slist* own_ = nullptr;
    curl_slist* foreign_ = nullptr;
};

bool isSessionId(const std::string& id) {
    if (id.size() != 12 || id.compare(8, 4, "_SID") != 0) return false;
    return std::all_of(id.begin(), id.begin() + 8, [](char c) { return std::isdigit(c) || std::isupper(c); });
}

// One client thread: sessions opened, used and released (or abandoned) in turn.
class Page {
public:
    Page(int index, LoadRun& run)
        : index_(index), run_(run), client_(index, "https://load" + std::to_string(index) + ".example"),
          channel_("c" + std::to_string(index)), stored_(run.stored[index]), values_(run.storedCount[index]) {}

    bool open() {
        auto answer = client_.post(kOpen, run_, true);
        session_ = answer.values["SessionID"];
        evicted_ = false;
        if (answer.curlCode != 0 || answer.status != 200 || answer.values["result"] != "0" || !isSessionId(session_) ||
            answer.values["ServerVersion"] != kServerVersion || answer.values["LibVersion"] != kLibVersion) {
            fail("open", answer);
            return false;
        }
        // The value store outlives sessions: what this page stored last is still there.
        expect("get in new session", call({{"FunctionName", "getKestrovanValue"}, {"channel", channel_}}), stored_);
        return true;
    }

    // One request of the session, its kind chosen by the step number.
    void use(int step) {
        int kinds = run_.cardFailing ? 11 : 9;
        switch ((step + index_) % kinds) {
            case 0: expect("serial", call({{"FunctionName", "HCA_GetCardSN"}}), kSerial); break;
            case 1:
                expect("record", call({{"FunctionName", "HCA_GetRecord"}, {"readername", ""}, {"strLabel", "name"}}),
                       kHolder);
                break;
            case 2: {
                std::string value = "v" + std::to_string(index_) + "-" + std::to_string(++values_);
                auto answer = call({{"FunctionName", "setKestrovanValue"},
                                    {"channel", channel_},
                                    {"domain_list", "load" + std::to_string(index_) + ".example"},
                                    {"timeout", "5"},
                                    {"value", value}});
                if (expect("set", answer, "0")) stored_ = value;
                break;
            }
            case 3: expect("get", call({{"FunctionName", "getKestrovanValue"}, {"channel", channel_}}), stored_); break;
            case 4:
                expect("sign",
                       call({{"FunctionName", "HCA_SignByReader"},
                             {"readername", ""},
                             {"pincode", kPin},
                             {"bData", kSignedText},
                             {"iFlags", "0"},
                             {"iHashFlag", "2"}}),
                       run_.signature);
                break;
            case 5: {
                auto answer = call({{"FunctionName", "KestrovanEcho"}});
                if (expect("echo", answer, "0") && !evicted_ &&
                    (answer.values["ServerVersion"] != kServerVersion || answer.values["LibVersion"] != kLibVersion))
                    fail("echo versions", answer);
                break;
            }
            case 6: expect("card type", call({{"FunctionName", "HCA_GetCardType"}, {"readername", ""}}), "2"); break;
            case 7:
                // Another origin's request with this page's session id is refused.
                expect("get from elsewhere",
                       call({{"FunctionName", "getKestrovanValue"}, {"channel", channel_}}, true), "61012");
                break;
            case 8:
                expect("reader names", call({{"FunctionName", "HCA_GetReaderNamesString"}, {"iFlags", "1"}}),
                       kReaders);
                break;
            // Armed in the card's fail file during the fault phase.
            case 9: expect("failing list", call({{"FunctionName", "HCA_ListReaders"}}), "61011"); break;
            case 10: expect("failing counter", call({{"FunctionName", "HCA_GetRetryCounter"}}), "61011"); break;
        }
    }

    // Releases the session, or leaves it open as a vanished page would.
    void finish(bool abandon) {
        if (abandon && !evicted_) {
            std::lock_guard<std::mutex> guard(run_.mutex);
            run_.abandoned.push_back({session_, index_});
            return;
        }
        // Released or not found (evicted): either way the reply carries nothing.
        auto answer = call({{"FunctionName", "KestrovanRelease"}});
        if (answer.curlCode != 0 || answer.status != 200 || !answer.values.empty()) fail("release", answer);
    }

    bool evicted() const { return evicted_; }

private:
    Client::Answer call(Pairs pairs, bool foreignOrigin = false) {
        pairs.insert(pairs.begin(), {"SessionId", session_});
        return client_.post(pairs, run_, false, foreignOrigin);
    }

    // A session evicted as the oldest is gone: its id opens no new session for a page
    // that sends no adapter path, so every later call of it answers 61009 alone.
    bool expect(const char* what, const Client::Answer& answer, const std::string& result) {
        if (answer.curlCode != 0 || answer.status != 200) {
            fail(what, answer);
            return false;
        }
        bool refused = answer.values.size() == 1 && answer.values.count("result") && answer.values.at("result") == "61009";
        if (refused && !evicted_) {
            evicted_ = true;
            std::lock_guard<std::mutex> guard(run_.mutex);
            run_.evicted.insert(session_);
        }
        if (evicted_) {
            if (!refused) fail(std::string(what) + " after eviction", answer);
            return false;
        }
        auto found = answer.values.find("result");
        if (found == answer.values.end() || found->second != result) {
            fail(std::string(what) + " (wanted " + result.substr(0, 40) + ")", answer);
            return false;
        }
        return true;
    }

    void fail(const std::string& what, const Client::Answer& answer) {
        run_.findings.add("client " + std::to_string(index_) + " session " + session_ + ": " + what + ": curl " +
                          std::to_string(answer.curlCode) + " status " + std::to_string(answer.status) + " " +
                          describe(answer.values));
    }

    int index_;
    LoadRun& run_;
    Client client_;
    std::string channel_;
    std::string session_;
    std::string& stored_;
    int& values_;
    bool evicted_ = false;
};

void regularClient(int index, LoadRun& run) {
    Page page(index, run);
    for (int s = 0; s < kSessionsPerClient; ++s) {
        if (!page.open()) continue;
        for (int u = 0; u < kUsesPerSession; ++u) page.use(s * kUsesPerSession + u);
        page.finish(s % 2 == 1);
    }
    --run.busy;
}

// Client 0 keeps its page open while the others come and go; should its session be
// evicted, it finds out, releases and opens another.
void lingeringClient(LoadRun& run) {
    Page page(0, run);
    int step = 0;
    while (run.busy > 0) {
        if (!page.open()) break;
        while (run.busy > 0 && !page.evicted()) {
            page.use(step++);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (page.evicted()) ++run.lingererEvictions;
        page.finish(false);
    }
}

// ---- Faulty clients ------------------------------------------------------------

void put16(std::string& out, size_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// A TLS 1.2 ClientHello the service's priorities accept (ECDHE with ECDSA or RSA).
std::string clientHello() {
    auto bytes = [](std::initializer_list<int> list) {
        std::string out;
        for (int b : list) out += static_cast<char>(b);
        return out;
    };
    auto extension = [&](int type, const std::string& data) {
        std::string out;
        put16(out, static_cast<size_t>(type));
        put16(out, data.size());
        return out + data;
    };
    std::string extensions = extension(0x000a, bytes({0x00, 0x04, 0x00, 0x17, 0x00, 0x1d})) +
                             extension(0x000b, bytes({0x01, 0x00})) +
                             extension(0x000d, bytes({0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03})) +
                             extension(0x0017, "") + extension(0xff01, bytes({0x00}));
    std::string suites = bytes({0xc0, 0x2b, 0xc0, 0x2c, 0xc0, 0x2f, 0xc0, 0x30});
    std::string hello = bytes({0x03, 0x03}) + std::string(32, '\x2a') + bytes({0x00});
    put16(hello, suites.size());
    hello += suites + bytes({0x01, 0x00});
    put16(hello, extensions.size());
    hello += extensions;
    std::string handshake = bytes({0x01, 0x00});
    put16(handshake, hello.size());
    handshake += hello;
    std::string record = bytes({0x16, 0x03, 0x01});
    put16(record, handshake.size());
    return record + handshake;
}

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// TLS handshakes that never finish: the service must drop each and keep nothing.
void abandonedHandshakes(LoadRun& run) {
    const std::string hello = clientHello();
    for (int i = 0; i < kFaultLimit && run.busy > 0; ++i) {
        int fd = connectLoopback(kPorts[i % 3], i % 2 == 1, 3000);
        if (fd < 0) {
            run.findings.add("handshake: no connection");
            continue;
        }
        switch (i % 5) {
            case 0: break;  // connect and go
            case 1: sendAll(fd, hello.substr(0, 40)); break;
            case 2:
            case 3: {
                // The service answers with its first flight, then the client goes; in one
                // of the two it resets the connection instead of closing it.
                sendAll(fd, hello);
                char reply[512];
                ssize_t n = recv(fd, reply, sizeof reply, 0);
                if (n <= 0 || reply[0] != 0x16) run.findings.add("handshake: no server hello");
                if (i % 5 == 3) {
                    linger reset{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                break;
            }
            case 4: {
                // Plain HTTP on the TLS port: refused, nothing answered in plain text.
                sendAll(fd, "POST / HTTP/1.1\r\nHost: localhost:56452\r\nContent-Length: 3\r\n\r\nabc");
                char reply[512];
                ssize_t n = recv(fd, reply, sizeof reply, 0);
                if (n > 0 && std::string(reply, static_cast<size_t>(n)).find("HTTP/") != std::string::npos)
                    run.findings.add("handshake: plain HTTP answered");
                break;
            }
        }
        close(fd);
        ++run.requests;
    }
}

struct Cut {
    const std::string* body;
    size_t sent;
    size_t cut;
};

size_t readUntilCut(char* buffer, size_t size, size_t count, void* user) {
    auto* cut = static_cast<Cut*>(user);
    if (cut->sent >= cut->cut) return CURL_READFUNC_ABORT;
    size_t take = std::min(size * count, cut->cut - cut->sent);
    std::memcpy(buffer, cut->body->data() + cut->sent, take);
    cut->sent += take;
    return take;
}

// A client that declares a body and goes away part of the way through it.
int postCutShort(const std::string& url, const std::string& body, size_t cutAt) {
    CURL* curl = curl_easy_init();
    Cut cut{&body, 0, cutAt};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, rootCertificatePath().c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUntilCut);
    curl_easy_setopt(curl, CURLOPT_READDATA, &cut);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Origin: https://cut.example");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    int code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code;
}

void disconnectsMidBody(LoadRun& run) {
    // A session opening with a long value: cut anywhere, it must open nothing.
    Pairs pairs = kOpen;
    pairs.push_back({"Padding", std::string(20000, 'p')});
    const std::string body = formBody(jsonText(pairs));
    for (int i = 0; i < kFaultLimit && run.busy > 0; ++i) {
        size_t cuts[] = {0, 9, body.size() / 2, body.size() - 1};
        std::string url = "https://127.0.0.1:" + std::to_string(kPorts[i % 3]) + "/";
        int code = postCutShort(url, body, cuts[i % 4]);
        if (code != CURLE_ABORTED_BY_CALLBACK) run.findings.add("mid-body: curl " + std::to_string(code));
        ++run.requests;
    }
}

// Streams "Parameter=AAAA..." of the given length.
struct Stream {
    size_t left;
    bool started;
};

size_t readStream(char* buffer, size_t size, size_t count, void* user) {
    auto* stream = static_cast<Stream*>(user);
    size_t room = size * count;
    size_t used = 0;
    if (!stream->started) {
        std::memcpy(buffer, "Parameter=", 10);
        used = 10;
        stream->started = true;
    }
    size_t take = std::min(room - used, stream->left);
    std::memset(buffer + used, 'A', take);
    stream->left -= take;
    return used + take;
}

void oversizedBodies(LoadRun& run) {
    for (int i = 0; i < kOversizedBodies; ++i) {
        CURL* curl = curl_easy_init();
        Stream stream{kOversizedParameter, false};
        std::string url = "https://127.0.0.1:" + std::to_string(kPorts[(i + 1) % 3]) + "/";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, rootCertificatePath().c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kOversizedParameter + 10));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readStream);
        curl_easy_setopt(curl, CURLOPT_READDATA, &stream);
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        headers = curl_slist_append(headers, "Origin: https://big.example");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        int code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Refused: the connection closes with no answer.
        if (code == CURLE_OK || status != 0)
            run.findings.add("oversized: curl " + std::to_string(code) + " status " + std::to_string(status));
        ++run.requests;
    }
}

// Bodies a page would never send. Each is refused by closing the connection, or, when
// the text still parses into keys, answered like any request without an adapter path.
void malformedBodies(LoadRun& run) {
    enum Outcome { kClosed, kNoPath, kClosedOrNoPath, kNoOrigin };
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
        Outcome outcome;
    };
    std::mt19937 random(9);
    std::string noise;
    for (int i = 0; i < 300; ++i) noise += static_cast<char>(1 + random() % 255);
    std::string manyKeys = "{";
    for (int i = 0; i < 400; ++i) manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    manyKeys += "}";
    const std::string open = jsonText(kOpen);
    const std::vector<std::string> origin = {"Origin: https://bad.example"};
    const std::vector<Case> cases = {
        {"no Parameter field", "Other=" + formBody(open).substr(10), origin, kClosed},
        {"not base64", "Parameter=%21%21***", origin, kClosed},
        {"bad escapes", "Parameter=%ZZ%2", origin, kClosed},
        {"empty Parameter", "Parameter=", origin, kClosed},
        {"truncated JSON", formBody(open.substr(0, open.size() - 1)), origin, kClosed},
        {"empty object", formBody("{}"), origin, kClosed},
        {"too many keys", formBody(manyKeys), origin, kClosed},
        {"JSON body", open, {"Origin: https://bad.example", "Content-Type: application/json"}, kClosed},
        {"multipart without boundary", formBody(open),
         {"Origin: https://bad.example", "Content-Type: multipart/form-data"}, kClosed},
        {"array", formBody(R"(["KestrovanEcho","Tarvik"])"), origin, kNoPath},
        {"nested", formBody(R"({"FunctionName":{"a":"KestrovanEcho"},"LibDir":["Tarvik"]})"), origin, kNoPath},
        {"noise", formBody(noise), origin, kClosedOrNoPath},
        {"no origin", formBody(open), {}, kNoOrigin},
    };
    for (int i = 0; i < kFaultLimit && run.busy > 0; ++i) {
        const Case& c = cases[static_cast<size_t>(i) % cases.size()];
        Request request;
        request.url = "https://127.0.0.1:" + std::to_string(kPorts[i % 3]) + "/";
        request.body = c.body;
        request.headers = c.headers;
        Reply reply = send(request);
        ++run.requests;
        auto values = decodeReply(reply.body);
        bool closed = reply.curlCode != 0 && reply.status == 0;
        bool noPath = reply.curlCode == 0 && reply.status == 200 && values.size() == 1 && values["result"] == "61009";
        bool ok = c.outcome == kClosed          ? closed
                  : c.outcome == kNoPath        ? noPath
                  : c.outcome == kClosedOrNoPath ? closed || noPath
                                                 : reply.status == 200 && values.size() == 1 && values["result"] == "61012";
        if (!ok)
            run.findings.add(std::string("malformed ") + c.name + ": curl " + std::to_string(reply.curlCode) +
                             " status " + std::to_string(reply.status) + " " + describe(values));
    }
}

// ---- The service's resources -----------------------------------------------------

struct Usage {
    long rssKb = 0;
    int fds = 0;
};

Usage usageOf(int pid) {
    Usage usage;
    std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos) usage.rssKb = std::atol(status.c_str() + at + 6);
    usage.fds = static_cast<int>(testsupport::listDir("/proc/" + std::to_string(pid) + "/fd").size());
    return usage;
}

// Waits until the connections of finished clients are closed on the service's side.
Usage settle(int pid, int fdsAtMost) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (usageOf(pid).fds > fdsAtMost && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return usageOf(pid);
}

// Sessions the service evicted as the oldest, from its log: the release that follows
// each "slot is full" line.
std::set<std::string> evictedInLog(const std::string& log) {
    std::set<std::string> ids;
    const std::string full = "Kestrovan slot is full, release the oldest one";
    const std::string released = "Release Session id: ";
    for (size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) {
        size_t line = log.find(released, at);
        if (line == std::string::npos) break;
        size_t start = line + released.size();
        std::string id = log.substr(start, log.find('\n', start) - start);
        while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
        ids.insert(id);
    }
    return ids;
}

struct Figures {
    long requests;
    double seconds;
};

Figures runPhase(LoadRun& run, bool faults) {
    long before = run.requests;
    auto start = std::chrono::steady_clock::now();
    run.busy = kClients - 1;
    std::vector<std::thread> threads;
    threads.emplace_back(lingeringClient, std::ref(run));
    for (int i = 1; i < kClients; ++i) threads.emplace_back(regularClient, i, std::ref(run));
    if (faults) {
        threads.emplace_back(abandonedHandshakes, std::ref(run));
        threads.emplace_back(disconnectsMidBody, std::ref(run));
        threads.emplace_back(malformedBodies, std::ref(run));
        threads.emplace_back(oversizedBodies, std::ref(run));
    }
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {run.requests - before, seconds};
}

void printFigures(const char* phase, const Figures& figures) {
    std::printf("[  figures ] %-7s %6ld requests in %5.1f s, %6.0f requests/s\n", phase, figures.requests,
                figures.seconds, figures.requests / figures.seconds);
    std::fflush(stdout);
}

class LoadService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        ASSERT_TRUE(registerSoftCard());
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override { curl_global_cleanup(); }

    std::string card(const std::string& relative) const { return sandbox_.path("ProgramData/PelHCAATL/" + relative); }
    void armCard(const std::string& lines) const {
        // Replaced in one step: the card reads the file on every call.
        testsupport::writeFile(card("fail.new"), lines);
        std::rename(card("fail.new").c_str(), card("fail").c_str());
    }

    // The pages that vanished are released by id at the end of a phase, each from its
    // own origin (no other may); an evicted one is not found, and either way the reply
    // carries nothing.
    size_t releaseAbandoned(LoadRun& run) {
        for (const auto& [session, index] : run.abandoned) {
            Client client(index, "https://load" + std::to_string(index) + ".example");
            auto answer = client.post({{"SessionId", session}, {"FunctionName", "KestrovanForceRelease"}}, run);
            EXPECT_EQ(answer.status, 200);
            EXPECT_TRUE(answer.values.empty()) << session << " " << describe(answer.values);
        }
        size_t released = run.abandoned.size();
        run.abandoned.clear();
        return released;
    }

    // With every session released no adapter copy is left in any session folder.
    void expectSessionFoldersEmpty() const {
        std::string tempfile = sandbox_.path("ProgramData/TarvikKestrovan/Tempfile");
        for (int n = 0; n < 32; ++n) {
            std::string folder = tempfile + "/Session_" + std::to_string(n);
            EXPECT_TRUE(testsupport::listDir(folder).empty()) << folder;
        }
    }

    testsupport::Sandbox sandbox_;
};

TEST_F(LoadService, ManyClientsThenFaultsLeaveTheServiceAsItWas) {
    RunningService service(sandbox_);
    ASSERT_TRUE(service.running());
    LoadRun run;

    // Warm-up: the card's configuration folder, the reference signature, and one
    // session on every listener, so the starting figures include what the first use
    // of each sets up for good (TLS state, a thread's allocator arena).
    for (int endpoint = 0; endpoint < 6; ++endpoint) {
        Client client(endpoint, "https://warm.example");
        auto opened = client.post(kOpen, run);
        std::string session = opened.values["SessionID"];
        ASSERT_EQ(opened.values["result"], "0") << describe(opened.values);
        auto sign = client.post({{"SessionId", session},
                                 {"FunctionName", "HCA_SignByReader"},
                                 {"readername", ""},
                                 {"pincode", kPin},
                                 {"bData", kSignedText},
                                 {"iFlags", "0"},
                                 {"iHashFlag", "2"}},
                                run);
        if (run.signature.empty()) run.signature = sign.values["result"];
        EXPECT_EQ(sign.values["result"], run.signature);
        EXPECT_TRUE(client.post({{"SessionId", session}, {"FunctionName", "KestrovanRelease"}}, run).values.empty());
    }
    ASSERT_FALSE(run.signature.empty());
    Usage start = settle(service.pid(), 1 << 20);

    Figures load = runPhase(run, false);
    printFigures("load", load);
    size_t abandoned = releaseAbandoned(run);
    expectSessionFoldersEmpty();
    Usage afterLoad = settle(service.pid(), start.fds);
    int lingeredOut = run.lingererEvictions;

    armCard("HCA_ListReaders 0x8007000E\nHCA_GetRetryCounter 0x80004005\n");
    run.cardFailing = true;
    Figures faults = runPhase(run, true);
    printFigures("faults", faults);
    std::remove(card("fail").c_str());
    run.cardFailing = false;
    abandoned += releaseAbandoned(run);
    {
        // Still serving, the card working again.
        Client client(1, "https://after.example");
        auto opened = client.post(kOpen, run, true);
        ASSERT_EQ(opened.values["result"], "0") << describe(opened.values);
        std::string session = opened.values["SessionID"];
        EXPECT_EQ(client.post({{"SessionId", session}, {"FunctionName", "HCA_ListReaders"}}, run).values["result"],
                  kReaders);
        EXPECT_TRUE(client.post({{"SessionId", session}, {"FunctionName", "KestrovanRelease"}}, run).values.empty());
    }
    expectSessionFoldersEmpty();
    Usage end = settle(service.pid(), start.fds);
    std::printf("[  figures ] %ld requests in all; RSS %ld kB at start, %ld after load, %ld after faults; "
                "descriptors %d at start, %d after load, %d after faults\n",
                run.requests.load(), start.rssKb, afterLoad.rssKb, end.rssKb, start.fds, afterLoad.fds, end.fds);
    std::fflush(stdout);

    EXPECT_EQ(run.findings.count(), 0) << run.findings.report();
    EXPECT_TRUE(service.running());

    // Every session a client found gone was evicted by the service as the oldest, and
    // the churn of the other pages never pushed out the long-lived page.
    std::string log = service.log();
    std::set<std::string> evicted = evictedInLog(log);
    for (const auto& session : run.evicted) EXPECT_TRUE(evicted.count(session)) << session << " lost, not evicted";
    EXPECT_EQ(lingeredOut, 0);
    EXPECT_EQ(run.lingererEvictions, 0);
    std::printf("[  figures ] %zu evictions, %zu of them seen by a client; %zu sessions abandoned\n", evicted.size(),
                run.evicted.size(), abandoned);
    EXPECT_EQ(count(log, "Parameter text over limit"), static_cast<size_t>(kOversizedBodies));
    EXPECT_NE(log.find("Catch component exception"), std::string::npos);

    // Descriptors: every connection is closed again; one or two may still be closing
    // on the service's side. Memory: the first phase leaves what the heap keeps from
    // its peak (sixteen clients and 32 sessions at once), a few MiB; the fault phase,
    // as many requests again, must add next to nothing. A leak of a few hundred bytes
    // per request or of a session's library would show well past these margins. The
    // sanitizer's heap holds freed blocks in its quarantine (up to 256 MiB) instead,
    // so there the figures are only printed and its leak check at the service's exit
    // (below) takes their place.
    EXPECT_LE(afterLoad.fds, start.fds + 2);
    EXPECT_LE(end.fds, start.fds + 2);
    if (!kSanitized) {
        EXPECT_LE(afterLoad.rssKb, start.rssKb + 8 * 1024);
        EXPECT_LE(end.rssKb, afterLoad.rssKb + 3 * 1024);
    }

    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
