// The installed adapter on the software card, reached over HTTPS as a page reaches it:
// one or two functions of each answer form (text, number, none, list, base64 data),
// checked against an outside reader of the card's certificate (openssl), component
// failures armed through the card's "fail" file, and the client command kestrovan-call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service_client.h"

using namespace servicetest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kReader0[] = "Soft Card Reader 0";
const char kReader1[] = "Soft Card Reader 1";  // a reader of the test's, without a card
const char kSerial[] = "0000123456789012";
const char kHolder[] = "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E";  // the default card's name record (王小明)

std::string binDir() { return std::string(KESTROVAN_BUILD_DIR) + "/bin"; }

std::string jsonText(const Pairs& pairs) {
    std::string json = "{";
    for (const auto& [key, value] : pairs) {
        if (json.size() > 1) json += ",";
        json += "\"" + key + "\":\"";
        for (char c : value) {
            if (c == '"') json += "\\\"";
            else if (c == '\n') json += "\\n";
            else json += c;
        }
        json += "\"";
    }
    return json + "}";
}

// Standard output of a shell command.
std::string commandOutput(const std::string& command, int* exitCode = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// "name=value" of one openssl x509 output line.
std::string after(const std::string& text, const std::string& name) {
    size_t at = text.find(name + "=");
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// One service on the software card for the whole suite, with one open session.
class AdapterForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inPrivateNetwork()) return;
        sandbox_ = new testsupport::Sandbox();
        if (!registerSoftCard()) return;
        service_ = new RunningService(*sandbox_);
        auto reply = decodeReply(post({{"FunctionName", "KestrovanEcho"}, {"LibDir", "Tarvik"},
                                       {"ComName", "PelHCAATLAdapter"}, {"minServerVersion", "1.0.0.0"},
                                       {"minLibVersion", "1.0.0.0"}}));
        session_ = reply["SessionID"];
        // The first call gives the card its configuration folder; then a second reader
        // without a card joins it.
        if (!session_.empty() && call("HCA_GetCardSN", {}) == kSerial)
            mkdir(card(std::string("readers/") + kReader1).c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete sandbox_;
        service_ = nullptr;
        sandbox_ = nullptr;
    }
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(service_->running());
        ASSERT_FALSE(session_.empty());
    }

    static std::string post(const Pairs& pairs) {
        Request r;
        r.body = formBody(jsonText(pairs));
        r.headers = {"Origin: https://page.example"};
        Reply reply = send(r);
        EXPECT_EQ(reply.curlCode, 0);
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
    // The decoded "result" of a function of the session.
    static std::string call(const std::string& function, Pairs pairs) {
        pairs.insert(pairs.begin(), {{"FunctionName", function}, {"SessionId", session_}});
        return decodeReply(post(pairs))["result"];
    }
    static std::string card(const std::string& relative) { return sandbox_->path("ProgramData/PelHCAATL/" + relative); }
    static std::string certificate(bool pem) {
        return call("HCA_GetCertificateByReader", {{"readername", ""}, {"pincode", ""}, {"iFlags", pem ? "1" : "0"}});
    }
    static std::string openssl(const std::string& arguments, const std::string& pem) {
        std::string file = sandbox_->path("card-cert.pem");
        testsupport::writeFile(file, pem);
        return commandOutput("openssl x509 -in '" + file + "' -noout " + arguments + " 2>&1");
    }

    struct Case {
        const char* function;
        Pairs pairs;
        std::string expected;
    };
    static void runCases(const std::vector<Case>& cases) {
        for (const auto& c : cases) EXPECT_EQ(call(c.function, c.pairs), c.expected) << c.function;
    }

    static testsupport::Sandbox* sandbox_;
    static RunningService* service_;
    static std::string session_;
};

testsupport::Sandbox* AdapterForms::sandbox_ = nullptr;
RunningService* AdapterForms::service_ = nullptr;
std::string AdapterForms::session_;

TEST_F(AdapterForms, TextResultsReachThePageAsUtf8) {
    runCases({
        {"HCA_GetCardSN", {}, kSerial},
        {"HCA_GetRecord", {{"readername", ""}, {"strLabel", "name"}}, kHolder},
        {"HCA_GetHCBasicDataStringByReader", {{"readername", kReader0}, {"iFlags", "0"}},
         std::string(kSerial) + "," + kHolder + ",A123456789,19800101,M,20200101"},
        {"HCA_GetReaderNamesString", {{"iFlags", "0"}}, std::string(kReader0) + ";" + kReader1 + ";"},
        {"HCA_GetReaderNamesString", {{"iFlags", "1"}}, std::string(kReader0) + ";"},
        {"HCA_GetRecord", {{"readername", ""}, {"strLabel", "no-such-record"}}, ""},
        {"HCA_GetHPCBasicDataStringByReader", {{"readername", kReader1}, {"iFlags", "0"}}, ""},
    });
}

// Numbers in decimal with their sign, "true" / "false" arguments as 1 / 0, and the
// answer "0" of a method without a result.
TEST_F(AdapterForms, NumberAndNoneResults) {
    runCases({
        {"HCA_GetCardType", {{"readername", ""}}, "2"},
        {"HCA_GetCardType", {{"readername", "No Such Reader"}}, "-1"},
        {"HCA_GetErrorCode", {}, "9001"},
        {"HCA_GetRecord", {{"readername", ""}, {"strLabel", "no-such-record"}}, ""},
        {"HCA_GetErrorCode", {}, "9005"},
        {"HCA_GetReaderName", {{"flag", "false"}}, "2"},
        {"HCA_GetReaderName", {{"flag", "true"}}, "1"},
        {"HCA_GetRetryCounter", {}, "3"},
        {"SetCodePage", {{"codepage", "true"}}, "0"},
        {"SetCodePage", {{"codepage", "950"}}, "0"},
    });
}

TEST_F(AdapterForms, ListResultsAreItemsEachFollowedBySemicolon) {
    std::string subject = after(openssl("-subject -nameopt RFC2253,-esc_msb", certificate(true)), "subject");
    ASSERT_FALSE(subject.empty());
    runCases({
        {"HCA_ListReaders", {}, std::string(kReader0) + ";" + kReader1 + ";"},
        {"HCA_GetReaderNames", {{"iFlags", "1"}}, std::string(kReader0) + ";"},
        {"HCA_GetCardInfo", {}, std::string(kReader0) + ";" + kSerial + ";2;" + subject + ";"},
        {"HCA_GetCardInfoByReader", {{"readername", kReader0}, {"iFlag", "0"}},
         std::string(kReader0) + ";" + kSerial + ";2;" + subject + ";"},
        {"HCA_HPCBasicDataByReader", {{"readername", ""}, {"iFlags", "0"}},
         std::string(kSerial) + ";" + kHolder + ";A123456789;Physician;"},
        {"HCA_GetHCBasicData", {}, std::string(kSerial) + ";" + kHolder + ";A123456789;19800101;M;20200101;"},
        // A reader without a card answers an empty list.
        {"HCA_GetHOPBasicDataByReader", {{"readername", kReader1}, {"iFlags", "0"}}, ""},
    });
}

TEST_F(AdapterForms, CertificateFieldsAgreeWithAnOutsideReader) {
    std::string pem = certificate(true);
    std::string der64 = certificate(false);
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << pem;
    ASSERT_FALSE(der64.empty());
    // The base64 answer is the PEM body.
    std::string body;
    for (char c : pem.substr(pem.find('\n'), pem.find("-----END") - pem.find('\n')))
        if (c != '\n' && c != '\r') body += c;
    EXPECT_EQ(der64, body);

    std::string x509 = openssl("-serial -subject -issuer -nameopt RFC2253,-esc_msb -startdate -enddate "
                               "-dateopt iso_8601 -fingerprint -sha256",
                               pem);
    // "2026-12-11 15:59:56Z" is "20261211155956Z" in the card's form.
    auto compact = [](std::string iso) {
        std::string out;
        for (char c : iso)
            if (c != '-' && c != ':' && c != ' ') out += c;
        return out;
    };
    std::string fingerprint;
    for (char c : after(x509, "sha256 Fingerprint"))
        if (c != ':') fingerprint += c;
    ASSERT_FALSE(fingerprint.empty()) << x509;
    for (const std::string& cert : {der64, pem}) {
        runCases({
            {"HCA_GetCertSerialNumber", {{"strCert", cert}, {"iFlags", "0"}}, after(x509, "serial")},
            {"HCA_GetCertSubject", {{"strCert", cert}, {"iFlags", "0"}}, after(x509, "subject")},
            {"HCA_GetCertIssuer", {{"strCert", cert}, {"iFlags", "0"}}, after(x509, "issuer")},
            {"HCA_GetCertNotBefore", {{"strCert", cert}, {"iFlags", "0"}}, compact(after(x509, "notBefore"))},
            {"HCA_GetCertNotAfter", {{"strCert", cert}, {"iFlags", "0"}}, compact(after(x509, "notAfter"))},
            {"HCA_GetCertDigest", {{"strCert", cert}, {"iFlags", "2"}}, fingerprint},
        });
    }
    // The PEM title travels as an ANSI variant.
    std::string encoded = call("HCA_Encode", {{"strData", der64}, {"strPemTitle", "CERTIFICATE"}});
    EXPECT_EQ(trimmed(encoded), trimmed(pem));
    EXPECT_EQ(call("HCA_Decode", {{"strEncoded", encoded}, {"strPemTitle", "CERTIFICATE"}}), der64);
    EXPECT_EQ(call("HCA_GetCertSerialNumber", {{"strCert", "not a certificate"}, {"iFlags", "0"}}), "");
}

// "ANSI" arguments go through the character set of the service's locale: a title
// outside ASCII reaches the component whole, not as an empty text.
TEST_F(AdapterForms, NonAsciiPemTitleReachesTheComponent) {
    const std::string der64 = certificate(false);
    const std::string title = "\xE6\x86\x91\xE8\xAD\x89 Pr\xC3\xBC" "fung";  // 憑證 Prüfung
    std::string encoded = call("HCA_Encode", {{"strData", der64}, {"strPemTitle", title}});
    EXPECT_EQ(encoded.rfind("-----BEGIN " + title + "-----", 0), 0u) << encoded;
    EXPECT_NE(encoded.find("-----END " + title + "-----"), std::string::npos) << encoded;
    EXPECT_EQ(call("HCA_Decode", {{"strEncoded", encoded}, {"strPemTitle", title}}), der64);
}

TEST_F(AdapterForms, SignaturesVerifyHereAndWithAnOutsideVerifier) {
    std::string cert = certificate(false);
    auto sign = [&](const std::string& pin, const std::string& data, const char* flags) {
        return call("HCA_SignByReader", {{"readername", ""}, {"pincode", pin}, {"bData", data}, {"iFlags", flags},
                                         {"iHashFlag", "2"}});
    };
    std::string signature = sign("123456", "payload to sign", "0");
    ASSERT_FALSE(signature.empty());
    // The same bytes sent as base64 give the same PKCS#1 v1.5 signature.
    EXPECT_EQ(sign("123456", "cGF5bG9hZCB0byBzaWdu", "1"), signature);

    // openssl checks it with the certificate's public key.
    openssl("-noout", certificate(true));  // leaves card-cert.pem in the sandbox
    testsupport::writeFile(sandbox_->path("data.txt"), "payload to sign");
    testsupport::writeFile(sandbox_->path("sig.b64"), signature + "\n");
    std::string verified = commandOutput(
        "cd '" + sandbox_->root() + "' && openssl x509 -in card-cert.pem -noout -pubkey > pub.pem && "
        "openssl base64 -d -A -in sig.b64 -out sig.bin && "
        "openssl dgst -sha256 -verify pub.pem -signature sig.bin data.txt 2>&1");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;

    runCases({
        {"HCA_Verify", {{"strCert", cert}, {"strSignature", signature}, {"pData", "payload to sign"}, {"iFlags", "0"}},
         "0"},
        {"HCA_Verify", {{"strCert", cert}, {"strSignature", signature}, {"pData", "payload to sigN"}, {"iFlags", "0"}},
         "9006"},
    });

    // Enciphered to the certificate, deciphered by the card.
    std::string cipher = call("HCA_Encrypt", {{"strCert", cert}, {"bData", "sealed note"}, {"iFlags", "0"}});
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(call("HCA_DecryptByReader",
                   {{"readername", ""}, {"pincode", "123456"}, {"bCipher", cipher}, {"iFlags", "0"}}),
              "sealed note");

    // A wrong PIN spends a try; the right one gives them back.
    runCases({
        {"HCA_SignByReader",
         {{"readername", ""}, {"pincode", "654321"}, {"bData", "x"}, {"iFlags", "0"}, {"iHashFlag", "2"}},
         ""},
        {"HCA_GetErrorCode", {}, "9003"},
        {"HCA_GetRetryCounter", {}, "2"},
    });
    EXPECT_FALSE(sign("123456", "x", "0").empty());
    EXPECT_EQ(call("HCA_GetRetryCounter", {}), "3");
}

TEST_F(AdapterForms, ComponentFailuresAndMissingKeysBecomeCodes) {
    testsupport::writeFile(card("fail"), "HCA_GetCardSN 0x80004005\nHCA_ListReaders 0x8007000E\n");
    size_t mark = service_->log().size();
    runCases({
        {"HCA_GetCardSN", {}, "61011"},
        {"HCA_ListReaders", {}, "61011"},
        {"HCA_GetCardType", {{"readername", ""}}, "2"},  // not armed
    });
    std::string lines = service_->log().substr(mark);
    EXPECT_NE(lines.find("Catch component exception"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[Safe Line] Safe in ComponentAPI_HCA_GetCardSN at "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Safe in ComponentAPI_HCA_ListReaders at "), std::string::npos);
    EXPECT_NE(lines.find(" Component result: 61011"), std::string::npos);

    std::remove(card("fail").c_str());
    mark = service_->log().size();
    runCases({
        {"HCA_GetCardSN", {}, kSerial},
        // With the key check a missing parameter stops the call before the card.
        {"HCA_SignByReader",
         {{"readername", ""}, {"bData", "x"}, {"iFlags", "0"}, {"iHashFlag", "2"}, {"AdapterJsonKeyCheck", "true"}},
         "61016"},
        {"HCA_NoSuchFunction", {}, "61005"},
    });
    lines = service_->log().substr(mark);
    EXPECT_NE(lines.find("Json map key not found: pincode"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Ready into component func: HCA_SignByReader"), std::string::npos);
}

TEST_F(AdapterForms, TheCallCommandPrintsTheDecodedReply) {
    auto run = [](const std::string& arguments, int* code = nullptr) {
        return commandOutput("'" + binDir() + "/kestrovan-call' " + arguments + " 2>&1", code);
    };
    int code = -1;
    std::string opened = run("FunctionName=KestrovanEcho LibDir=Tarvik ComName=PelHCAATLAdapter "
                             "minServerVersion=1.0.0.0 minLibVersion=1.0.0.0",
                             &code);
    EXPECT_EQ(code, 0) << opened;
    EXPECT_NE(opened.find("LibVersion=1,1,19,926\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("ServerVersion=1.0.23.0510\n"), std::string::npos);
    EXPECT_NE(opened.find("result=0\n"), std::string::npos);
    size_t id = opened.find("SessionID=");
    ASSERT_NE(id, std::string::npos);
    std::string session = opened.substr(id + 10, opened.find('\n', id) - id - 10);

    EXPECT_EQ(run("FunctionName=HCA_GetRecord SessionId=" + session + " readername= strLabel=name"),
              std::string("result=") + kHolder + "\n");
    // A backslash reaches the service as it was typed.
    EXPECT_EQ(run("FunctionName=setKestrovanValue SessionId=" + session +
                  " channel=c1 domain_list=example.com timeout=5 'value=C:\\card\\\"x\"'"),
              "result=0\n");
    EXPECT_EQ(run("FunctionName=getKestrovanValue SessionId=" + session + " channel=c1"), "result=C:\\card\\\"x\"\n");
    // Without an origin the service refuses to answer the page.
    EXPECT_EQ(run("--origin '' FunctionName=KestrovanEcho SessionId=" + session), "result=61012\n");
    run("FunctionName=KestrovanForceRelease SessionId=" + session, &code);
    EXPECT_EQ(code, 0);

    run("--url https://127.0.0.1:1/ FunctionName=KestrovanEcho", &code);
    EXPECT_EQ(code, 1);
    run("FunctionName", &code);
    EXPECT_EQ(code, 2);
}

}  // namespace
