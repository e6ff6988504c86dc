// The example page in a real browser: headless Chromium, driven through chromedriver's
// WebDriver HTTP API, loads the page from scripts/serve-example and runs whole sessions
// against the real service on the software card. The browser trusts the build's root
// through an NSS database in the test's HOME, as a user's browser would; no certificate
// error is ignored.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KestrovanUtil/Text.h"
#include "platform/folders.h"
#include "service_client.h"

extern char** environ;

using namespace servicetest;

namespace {

std::string buildDir() {
    const char* dir = std::getenv("KESTROVAN_BUILD_DIR");
    return dir != nullptr ? dir : KESTROVAN_BUILD_DIR;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool haveProgram(const char* name) { return shell(std::string("command -v ") + name + " >/dev/null 2>&1"); }

// ---- a little JSON, enough for WebDriver's answers ------------------------------------

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void appendUtf8(std::string* out, unsigned code) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The string literal that starts at text[pos] (the opening quote), unescaped.
bool parseJsonString(const std::string& text, size_t pos, std::string* out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    out->clear();
    for (size_t i = pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return true;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (i + 4 >= text.size()) return false;
                unsigned code = std::stoul(text.substr(i + 1, 4), nullptr, 16);
                i += 4;
                // A surrogate pair spells one character above U+FFFF.
                if (code >= 0xD800 && code < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\' &&
                    text[i + 2] == 'u') {
                    unsigned low = std::stoul(text.substr(i + 3, 4), nullptr, 16);
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                appendUtf8(out, code);
                break;
            }
            default: *out += text[i]; break;
        }
    }
    return false;
}

// The text value of the first member named `key` anywhere in the JSON text.
bool jsonStringMember(const std::string& text, const std::string& key, std::string* out) {
    std::string quoted = jsonQuote(key);
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        size_t pos = at + quoted.size();
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size() || text[pos] != ':') continue;
        ++pos;
        while (pos < text.size() && text[pos] == ' ') ++pos;
        return parseJsonString(text, pos, out);
    }
    return false;
}

// ---- processes ---------------------------------------------------------------------

// Starts a program with its standard output into a pipe (when `output` is given, else
// into the file too) and its standard error into a file.
int spawn(const std::vector<std::string>& args, const std::string& errorFile, int* output) {
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Without a pipe the output goes beside the errors, out of the test's own output.
    if (output == nullptr) posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(pipeFds[1]);
        if (rc == 0) *output = pipeFds[0];
        else close(pipeFds[0]);
    }
    return rc == 0 ? pid : -1;
}

void endProcess(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One line from a pipe, waiting at most the time given.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// ---- WebDriver ---------------------------------------------------------------------

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// chromedriver and the one browser session it drives.
class Browser {
public:
    ~Browser() {
        if (!session_.empty()) command("DELETE", "", "");
        endProcess(driverPid_);
    }

    bool start(const testsupport::Sandbox& sandbox, std::string* error) {
        int port = freeLoopbackPort();
        base_ = "http://127.0.0.1:" + std::to_string(port);
        logFile_ = sandbox.path("chromedriver.log");
        driverPid_ = spawn({"chromedriver", "--port=" + std::to_string(port), "--log-path=" + logFile_},
                           sandbox.path("chromedriver.err"), nullptr);
        if (driverPid_ <= 0) return *error = "chromedriver cannot be started", false;
        std::string ready;
        for (int i = 0; i < 200; ++i) {
            ready = request("GET", base_ + "/status", "");
            if (ready.find("\"ready\":true") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ready.find("\"ready\":true") == std::string::npos) return *error = "chromedriver not ready: " + ready, false;

        // Root in the test's user namespace: Chromium's own sandbox cannot start there.
        // Everything else is a normal profile, certificate checks included.
        const std::vector<std::string> args = {
            "--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1100,1500", "--no-first-run",
            "--no-default-browser-check", "--password-store=basic", "--user-data-dir=" + sandbox.path("chromium")};
        std::string list;
        for (const auto& a : args) list += (list.empty() ? "" : ",") + jsonQuote(a);
        std::string body = R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"args":[)" +
                           list + "]}}}}";
        std::string answer = request("POST", base_ + "/session", body);
        if (!jsonStringMember(answer, "sessionId", &session_)) return *error = "no browser session: " + answer, false;
        return true;
    }

    // A WebDriver command of the session; the raw JSON answer.
    std::string command(const std::string& method, const std::string& path, const std::string& body) {
        return request(method, base_ + "/session/" + session_ + path, body);
    }

    bool open(const std::string& url) {
        return command("POST", "/url", "{\"url\":" + jsonQuote(url) + "}").find("\"error\"") == std::string::npos;
    }

    std::string element(const std::string& css) {
        std::string answer = command("POST", "/element", R"({"using":"css selector","value":)" + jsonQuote(css) + "}");
        std::string id;
        jsonStringMember(answer, "element-6066-11e4-a52e-4f735466cecf", &id);
        return id;
    }

    // Types into a field key by key, as a user would.
    bool type(const std::string& css, const std::string& text) {
        std::string id = element(css);
        if (id.empty()) return false;
        command("POST", "/element/" + id + "/clear", "{}");
        return command("POST", "/element/" + id + "/value", "{\"text\":" + jsonQuote(text) + "}").find("\"error\"") ==
               std::string::npos;
    }

    bool click(const std::string& css) {
        std::string id = element(css);
        return !id.empty() && command("POST", "/element/" + id + "/click", "{}").find("\"error\"") == std::string::npos;
    }

    // Runs a script that returns a text; empty when it fails.
    std::string script(const std::string& source) {
        std::string answer = command("POST", "/execute/sync", "{\"script\":" + jsonQuote(source) + ",\"args\":[]}");
        std::string value;
        jsonStringMember(answer, "value", &value);
        return value;
    }

    // The visible part of the page as PNG bytes.
    std::string screenshot() {
        std::string encoded;
        if (!jsonStringMember(command("GET", "/screenshot", ""), "value", &encoded)) return "";
        size_t length = 0;
        char* bytes = base64Decode(encoded.c_str(), &length);
        std::string png = bytes != nullptr ? std::string(bytes, length) : "";
        std::free(bytes);
        return png;
    }

    std::string driverLog() const { return testsupport::readFile(logFile_); }

private:
    static std::string request(const std::string& method, const std::string& url, const std::string& body) {
        std::string answer;
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return answer;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }

    std::string base_;
    std::string session_;
    std::string logFile_;
    int driverPid_ = -1;
};

// scripts/serve-example on a free port.
class PageServer {
public:
    explicit PageServer(const testsupport::Sandbox& sandbox) {
        int out = -1;
        pid_ = spawn({std::string(KESTROVAN_SOURCE_DIR) + "/scripts/serve-example", "0"}, sandbox.path("serve.err"),
                     &out);
        if (pid_ <= 0) return;
        // "example page: http://localhost:PORT/"
        std::string line = readLine(out, 10000);
        close(out);
        size_t at = line.find("http://");
        if (at != std::string::npos) address_ = line.substr(at);
    }
    ~PageServer() { endProcess(pid_); }
    const std::string& address() const { return address_; }

private:
    int pid_ = -1;
    std::string address_;
};

// Every shown result of the page, by the name of its cell.
std::map<std::string, std::string> pageResults(Browser& browser) {
    std::string text = browser.script(
        "return [...document.querySelectorAll('[data-result]')]"
        ".map(e => e.dataset.result + '=' + e.textContent).join('\\n') + '\\nstate=' + "
        "document.getElementById('status').dataset.state + '\\nstatus=' + "
        "document.getElementById('status').textContent;");
    std::map<std::string, std::string> results;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) results[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return results;
}

// Types the PIN, runs the page's session and waits for its outcome.
std::map<std::string, std::string> runSession(Browser& browser, const std::string& pin) {
    EXPECT_TRUE(browser.type("#pin", pin));
    EXPECT_TRUE(browser.click("#run"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string state = browser.script("return document.getElementById('status').dataset.state;");
        if (state == "done" || state == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pageResults(browser);
}

// What the session folders still hold (adapter copies of sessions not yet released).
size_t filesInSessionFolders(const std::string& tempfile) {
    size_t count = 0;
    for (const auto& folder : testsupport::listDir(tempfile))
        if (folder.rfind("Session_", 0) == 0) count += testsupport::listDir(tempfile + "/" + folder).size();
    return count;
}

class BrowserSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        for (const char* program : {"chromium", "chromedriver", "certutil"})
            if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/setup-deps)";
        std::string bin = buildDir() + "/bin";
        ASSERT_TRUE(shell("'" + bin + "/kestrovan-regsvr' '" + bin + "/SoftCard/PelHCAATL.so' >/dev/null"));
        // The browser's trust, as an installation gets it: the worker imports the build's
        // roots into the sandbox's store, whose NSS database sits in the sandbox user's
        // home; the browser runs with that home.
        ASSERT_TRUE(shell("'" + bin + "/TarvikKestrovanWorker' -importRootCACert"));
        std::string home = platform::knownFolder(platform::KnownFolder::Home);
        ASSERT_TRUE(shell("certutil -d 'sql:" + home + "/.pki/nssdb' -L | grep -q 'C,,'"))
            << "the worker put no trusted root into " << home;
        ASSERT_TRUE(shell("mkdir -p \"$TMPDIR\""));
        setenv("HOME", home.c_str(), 1);  // the sandbox restores it
    }
    testsupport::Sandbox sandbox;
};

TEST_F(BrowserSession, ExamplePageRunsWholeSessionsInChromium) {
    RunningService service(sandbox);
    ASSERT_TRUE(service.running());
    PageServer pages(sandbox);
    ASSERT_FALSE(pages.address().empty()) << testsupport::readFile(sandbox.path("serve.err"));
    Browser browser;
    std::string error;
    ASSERT_TRUE(browser.start(sandbox, &error)) << error << "\n" << browser.driverLog();
    ASSERT_TRUE(browser.open(pages.address()));

    // A wrong PIN first: the card refuses, the page says why and still releases the
    // session. The right PIN then gives the card its tries back.
    struct Case {
        const char* pin;
        const char* state;
        const char* signature;  // exact text, or null for a real signature
        const char* verify;
        const char* fetched;
    };
    const Case cases[] = {
        {"000000", "failed", "refused: 9003", "", ""},
        {"123456", "done", nullptr, "0", "a value handed from page to page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        auto shown = runSession(browser, c.pin);
        EXPECT_EQ(shown["state"], c.state) << shown["status"];
        EXPECT_EQ(shown["address"], "https://127.0.0.1:56452/");
        EXPECT_FALSE(shown["session"].empty());
        EXPECT_EQ(shown["versions"], "1.0.23.0510 / 1,1,19,926");
        EXPECT_EQ(shown["readers"], "Soft Card Reader 0;");
        EXPECT_EQ(shown["serial"], "0000123456789012");
        EXPECT_NE(shown["certificate"].find("CN=Soft Card Holder"), std::string::npos) << shown["certificate"];
        if (c.signature != nullptr) {
            EXPECT_EQ(shown["signature"], c.signature);
            EXPECT_NE(shown["status"].find("9003 wrong PIN"), std::string::npos) << shown["status"];
        } else {
            // PKCS#1 v1.5 with the card's 2048-bit key: 256 bytes.
            size_t length = 0;
            char* bytes = base64Decode(shown["signature"].c_str(), &length);
            std::free(bytes);
            EXPECT_EQ(length, 256u) << shown["signature"];
            EXPECT_EQ(shown["tampered"], "9006");
            EXPECT_EQ(shown["stored"], "0");
        }
        EXPECT_EQ(shown["verify"], c.verify);
        EXPECT_EQ(shown["fetched"], c.fetched);
        EXPECT_EQ(shown["released"], "yes (" + shown["session"] + ")");
        if (std::string(c.state) == "done") {
            std::string folder = buildDir() + "/test-output";
            ASSERT_TRUE(shell("mkdir -p '" + folder + "'"));
            std::string png = browser.screenshot();
            EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
            testsupport::writeFile(folder + "/browser.png", png);
        }
    }

    // The page released both sessions: no adapter copy is left behind, and the card's
    // PIN went to the log only masked.
    std::string log = service.log();
    size_t releases = 0;
    for (size_t at = log.find("Release session index: "); at != std::string::npos;
         at = log.find("Release session index: ", at + 1))
        ++releases;
    EXPECT_EQ(releases, 2u);
    std::string tempfile = sandbox.path("ProgramData/TarvikKestrovan/Tempfile");
    ASSERT_FALSE(testsupport::listDir(tempfile).empty());
    EXPECT_EQ(filesInSessionFolders(tempfile), 0u);
    EXPECT_NE(log.find("pincode: ******"), std::string::npos);
    EXPECT_EQ(log.find("pincode: 123456"), std::string::npos);
    EXPECT_EQ(log.find("pincode: 000000"), std::string::npos);
    EXPECT_NE(log.find("Origin: " + pages.address().substr(0, pages.address().size() - 1)), std::string::npos);
    EXPECT_TRUE(service.running());
}

}  // namespace
