// What a hostile page can try against the real service on the software card, one
// table of attacks per theme, each asserting the sound outcome: domain lists that
// would make a backtracking matcher run for ever, sessions of other origins, the value
// store of other origins, and secrets left in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "service_client.h"

using namespace servicetest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kPin[] = "123456";
const char kBank[] = "https://bank.example";
const char kEvil[] = "https://evil.example";

std::string jsonText(const Pairs& pairs) {
    std::string json = "{";
    for (const auto& [key, value] : pairs) {
        if (json.size() > 1) json += ",";
        json += "\"" + key + "\":\"";
        for (char c : value) {
            if (c == '"' || c == '\\') json += '\\';
            json += c;
        }
        json += "\"";
    }
    return json + "}";
}

std::map<std::string, std::string> post(const Pairs& pairs, const std::string& origin) {
    Request r;
    r.body = formBody(jsonText(pairs));
    r.headers = {"Origin: " + origin};
    Reply reply = send(r);
    EXPECT_EQ(reply.curlCode, 0) << origin.substr(0, 80);
    EXPECT_EQ(reply.status, 200);
    return decodeReply(reply.body);
}

// The keys that let a request open a session on the installed adapter.
Pairs opening(Pairs pairs) {
    pairs.insert(pairs.end(), {{"LibDir", "Tarvik"}, {"ComName", "PelHCAATLAdapter"}, {"minServerVersion", "1.0.0.0"}});
    return pairs;
}

std::string openSession(const std::string& origin) {
    auto reply = post(opening({{"FunctionName", "KestrovanEcho"}}), origin);
    EXPECT_EQ(reply["result"], "0") << origin.substr(0, 80);
    return reply["SessionID"];
}

std::string call(const std::string& session, const std::string& origin, const std::string& function,
                 Pairs pairs = {}) {
    pairs.insert(pairs.begin(), {{"FunctionName", function}, {"SessionId", session}});
    return post(pairs, origin)["result"];
}

std::string setValue(const std::string& session, const std::string& origin, const std::string& channel,
                     const std::string& domainList, const std::string& value) {
    return call(session, origin, "setKestrovanValue",
                {{"channel", channel}, {"domain_list", domainList}, {"timeout", "5"}, {"value", value}});
}

// A host name of the given length in labels of at most 63 letters.
std::string hostOfLength(size_t length) {
    std::string host;
    while (host.size() < length) {
        size_t room = length - host.size() - (host.empty() ? 0 : 1);
        if (!host.empty()) host += '.';
        host += std::string(std::min<size_t>(63, room), 'h');
    }
    return host;
}

class HostilePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        ASSERT_TRUE(registerSoftCard());
        service_ = std::make_unique<RunningService>(sandbox_);
        ASSERT_TRUE(service_->running());
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
    }

    testsupport::Sandbox sandbox_;
    std::unique_ptr<RunningService> service_;
};

// Domain lists whose nested quantifiers take a backtracking matcher time doubling with
// every letter of the host. Each read answers, and meanwhile another client's requests
// are answered as usual: the check never holds the request lock for long.
TEST_F(HostilePages, NestedQuantifiersNeitherHangNorStallOtherClients) {
    std::string owner = openSession(kBank);
    const std::string watcherOrigin = "https://watcher.example";
    std::string watcher = openSession(watcherOrigin);
    std::atomic<bool> done{false};
    std::atomic<long> worstMs{0};
    std::atomic<int> echoes{0};
    std::thread other([&] {
        while (!done) {
            auto start = std::chrono::steady_clock::now();
            if (call(watcher, watcherOrigin, "KestrovanEcho") == "0") ++echoes;
            long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
            if (ms > worstMs) worstMs = ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    struct Attack {
        const char* list;
        const char* matching;  // a list of the same shape that the host does match
    };
    const Attack attacks[] = {{"(a+)+b", "(a+)+"}, {"(a|a)+b", "(a|a)+"}, {"([a-z]+)+!", "([a-z]+)+"}};
    std::map<int, std::string> readers;  // one page per host length
    for (int letters : {27, 45, 63}) {
        std::string origin = "https://" + std::string(static_cast<size_t>(letters), 'a');
        readers[letters] = openSession(origin);
        for (const Attack& attack : attacks) {
            ASSERT_EQ(setValue(owner, kBank, "re", attack.list, "hidden"), "0");
            EXPECT_EQ(call(readers[letters], origin, "getKestrovanValue", {{"channel", "re"}}), "")
                << attack.list << " " << letters;
            ASSERT_EQ(setValue(owner, kBank, "re", attack.matching, "shown"), "0");
            EXPECT_EQ(call(readers[letters], origin, "getKestrovanValue", {{"channel", "re"}}), "shown")
                << attack.matching << " " << letters;
        }
    }
    done = true;
    other.join();
    EXPECT_GT(echoes.load(), 0);
    // Generous: a stalled service is stalled for seconds to minutes here.
    EXPECT_LT(worstMs.load(), 4000) << "another client waited that long";
}

// Items the matcher cannot take drop alone, with a log line; origins as long as DNS
// allows are origins; lists longer than the item bound keep their head.
TEST_F(HostilePages, RefusedItemsAndLongOriginsLeaveTheRestOfTheList) {
    std::string owner = openSession(kBank);
    std::string partner = openSession("https://partner.example");
    std::string longName = hostOfLength(253);
    std::string longOrigin = "https://" + longName + ":65535";
    std::string tooLongOrigin = "https://" + hostOfLength(254) + ":65535";
    std::string longReader = openSession(longOrigin);
    std::string tooLongReader = openSession(tooLongOrigin);
    std::string many;
    for (int i = 0; i < 200; ++i) many += "n" + std::to_string(i) + ".example;";

    struct Case {
        std::string list;
        std::string origin;
        std::string session;
        std::string expected;
    };
    const Case cases[] = {
        {"(?=p)partner;partner.example", "https://partner.example", partner, "v"},
        {"(?<name>p)artner;partner.example", "https://partner.example", partner, "v"},
        {"[a-z]{1,1000}[a-z]{1,1000};partner.example", "https://partner.example", partner, "v"},
        {"((((a;partner.example;b))))", "https://partner.example", partner, "v"},
        {"(?!x)partner", "https://partner.example", partner, ""},
        {longName, longOrigin, longReader, "v"},
        {"*", longOrigin, longReader, "v"},
        {"*", tooLongOrigin, tooLongReader, ""},
        {many + "partner.example", "https://partner.example", partner, ""},
        {"partner.example;" + many, "https://partner.example", partner, "v"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setValue(owner, kBank, "list", c.list, "v"), "0") << c.list.substr(0, 60);
        EXPECT_EQ(call(c.session, c.origin, "getKestrovanValue", {{"channel", "list"}}), c.expected)
            << c.list.substr(0, 60) << " from " << c.origin.substr(0, 60);
    }
    EXPECT_TRUE(service_->waitLog("Url check item refused: (?=p)partner ("));
    EXPECT_TRUE(service_->waitLog("Url check items past the limit, dropped: "));
}

// A page that knows, guesses or cuts another site's session id never reaches that
// session, even one unlocked with the card's PIN: a part of the id is an id of its own,
// the exact id is refused with 61012 and nothing of the session is used or released.
TEST_F(HostilePages, SessionsCannotBeCapturedOrPushedOut) {
    std::string id = openSession(kBank);
    ASSERT_EQ(call(id, kBank, "HCA_SignInitByReader", {{"readername", ""}, {"pincode", kPin}}), "0");
    const Pairs signEvil = {{"bData", "evil text"}, {"iFlags", "0"}, {"iHashFlag", "2"}};

    struct Attack {
        std::string sessionId;
        std::string function;
        std::string expected;
    };
    const Attack attacks[] = {
        {"_", "HCA_SignUpdate", ""},  // a session of the attacker's own: no PIN given there
        {id.substr(0, 4), "HCA_SignUpdate", ""},
        {id.substr(1), "HCA_SignUpdate", ""},
        {"x" + id, "HCA_SignUpdate", ""},
        {id, "HCA_SignUpdate", "61012"},
        {id, "HCA_SignFinal", "61012"},
        {id, "KestrovanForceRelease", "61012"},
        {id, "KestrovanRelease", "61012"},
        {id, "getKestrovanValue", "61012"},
    };
    for (const Attack& attack : attacks) {
        Pairs pairs = opening(signEvil);
        pairs.insert(pairs.begin(), {{"FunctionName", attack.function}, {"SessionId", attack.sessionId}});
        EXPECT_EQ(post(pairs, kEvil)["result"], attack.expected) << attack.sessionId << " " << attack.function;
    }
    EXPECT_TRUE(service_->waitLog("Session of another origin, refused: " + id));

    // A flood of sessions from one origin pushes out its own, never the bank's.
    for (int n = 0; n < 40; ++n) openSession(kEvil);
    EXPECT_TRUE(service_->waitLog("Kestrovan slot is full, release the oldest one"));
    std::string signature = call(id, kBank, "HCA_SignUpdate", {{"bData", "bank text"}, {"iFlags", "0"}, {"iHashFlag", "2"}});
    EXPECT_GT(signature.size(), 64u) << signature;
    EXPECT_EQ(service_->log().find("Release Session id: " + id), std::string::npos);
}

// A channel is its setter's until it expires, and no origin fills more than half of
// the store: another page can neither overwrite a hand-off nor crowd out the rest.
TEST_F(HostilePages, ValueStoreChannelsAndShares) {
    std::string bank = openSession(kBank);
    std::string evil = openSession(kEvil);
    std::string partner = openSession("https://partner.example");
    ASSERT_EQ(setValue(bank, kBank, "handoff", "partner.example", "from-bank"), "0");

    struct Attack {
        std::string channel;
        std::string expected;
    };
    const Attack attacks[] = {{"handoff", "61012"}, {"HANDOFF", "61012"}};
    for (const Attack& attack : attacks)
        EXPECT_EQ(setValue(evil, kEvil, attack.channel, "*", "forged"), attack.expected) << attack.channel;
    EXPECT_EQ(call(partner, "https://partner.example", "getKestrovanValue", {{"channel", "handoff"}}), "from-bank");

    for (int n = 0; n < 8; ++n) EXPECT_EQ(setValue(evil, kEvil, "e" + std::to_string(n), "*", "x"), "0") << n;
    EXPECT_EQ(setValue(evil, kEvil, "e8", "*", "x"), "61019");
    EXPECT_EQ(setValue(bank, kBank, "second", "partner.example", "still room"), "0");
    // Nor does one value hold the service up: reading it back is bounded by its length.
    EXPECT_EQ(setValue(bank, kBank, "huge", "partner.example", std::string((1u << 20), 'h')), "61019");
    EXPECT_TRUE(service_->waitLog("Origin share full"));
    EXPECT_TRUE(service_->waitLog("Channel of another origin"));
}

// The 2File functions write only inside the folder meant for signed files: a page that
// names the user's shell start-up file, directly, by "..", or through a link planted in
// the folder, is refused before the component is called, and the file stays as it was.
TEST_F(HostilePages, SignedFilesStayInTheirFolder) {
    std::string session = openSession(kBank);
    const std::string folder = platform::knownFolder(platform::KnownFolder::Documents) + "/Kestrovan";
    const std::string bashrc = platform::knownFolder(platform::KnownFolder::Home) + "/.bashrc";
    testsupport::writeFile(bashrc, "# the user's own\n");
    ASSERT_TRUE(std::filesystem::create_directories(folder) || std::filesystem::is_directory(folder));
    std::filesystem::create_symlink(bashrc, folder + "/planted.xml");
    const std::string xml = "<Doc><Data>page text</Data><SignatureValue Id=\"s\"/></Doc>";

    struct Attack {
        std::string outFile;
        std::string expected;
        std::string written;  // the file that must then hold the signed template
    };
    const Attack attacks[] = {
        {bashrc, "61005", ""},
        {"../../.bashrc", "61005", ""},
        {folder + "/../../.bashrc", "61005", ""},
        {"planted.xml", "61005", ""},
        {"", "61005", ""},
        {"signed.xml", "0", folder + "/signed.xml"},
        {folder + "/again.xml", "0", folder + "/again.xml"},
    };
    for (const Attack& attack : attacks) {
        EXPECT_EQ(call(session, kBank, "HCA_XMLSignTemplate2FileByReader",
                       {{"readername", ""}, {"pincode", kPin}, {"bstrXML", xml}, {"bstrSignId", "s"},
                        {"bstrOutFIle", attack.outFile}, {"iFlags", "2"}}),
                  attack.expected)
            << attack.outFile;
        if (!attack.written.empty()) {
            EXPECT_NE(testsupport::readFile(attack.written).find("<SignatureValue Id=\"s\">"), std::string::npos)
                << attack.written;
        }
    }
    EXPECT_EQ(testsupport::readFile(bashrc), "# the user's own\n");
    EXPECT_TRUE(service_->waitLog("Output file refused: " + bashrc));
}

// The card's PIN and key and a value it decrypted leave no copy in the service once
// the requests are answered: every buffer that held one was wiped.
TEST_F(HostilePages, CardSecretsLeaveNoCopyInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks uncleared in its quarantine";
#endif
    std::string session = openSession(kBank);
    ASSERT_FALSE(call(session, kBank, "HCA_GetCardSN").empty());  // the card's folder exists from here on
    std::string reader = sandbox_.path("ProgramData/PelHCAATL/readers/Soft Card Reader 0");
    const std::string pin = "739154862073";
    testsupport::writeFile(reader + "/pin", pin + "\n");
    std::string key = testsupport::readFile(reader + "/key.pem");
    size_t second = key.find('\n', key.find("-----BEGIN")) + 1;
    std::string keyLine = key.substr(second, key.find('\n', second) - second);
    ASSERT_GE(keyLine.size(), 40u);
    const std::string plain = "decrypted-secret-5d1e7a";

    EXPECT_GT(call(session, kBank, "HCA_SignByReader",
                   {{"readername", ""}, {"pincode", pin}, {"bData", "text"}, {"iFlags", "0"}, {"iHashFlag", "2"}})
                  .size(),
              64u);
    MemoryScan afterSign = scanProcessMemory(service_->pid(), {pin, keyLine});
    ASSERT_GT(afterSign.scanned, 1u << 20);
    EXPECT_FALSE(afterSign.found[0]) << "the PIN";
    EXPECT_FALSE(afterSign.found[1]) << "a line of the key";

    // Encrypted outside the service, so that only the decryption ever held the value.
    testsupport::writeFile(sandbox_.path("plain"), plain);
    std::string command = "openssl pkeyutl -encrypt -certin -inkey '" + reader + "/cert.pem' -in '" +
                          sandbox_.path("plain") + "' | base64 -w0 > '" + sandbox_.path("cipher") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::remove(sandbox_.path("plain").c_str());
    std::string cipher = testsupport::readFile(sandbox_.path("cipher"));
    EXPECT_EQ(call(session, kBank, "HCA_DecryptByReader",
                   {{"readername", ""}, {"pincode", pin}, {"bCipher", cipher}, {"iFlags", "0"}, {"hide_result", "true"}}),
              plain);
    // The adapter keeps its last answer for the caller until its next call, as its
    // interface says; the next call wipes it.
    call(session, kBank, "HCA_GetCardSN");
    MemoryScan afterDecrypt = scanProcessMemory(service_->pid(), {plain, pin});
    EXPECT_FALSE(afterDecrypt.found[0]) << "the decrypted value";
    EXPECT_FALSE(afterDecrypt.found[1]) << "the PIN";
}

}  // namespace
