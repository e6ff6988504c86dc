// The card component over PKCS#11 on SoftHSM2 tokens, reached as a page reaches it:
// through the real service and the installed adapter. Signatures, cipher texts and
// PKCS#7 are checked from outside (GnuTLS, certtool); PIN tries, the PIN pad, a pulled
// token and two sessions signing at once. As root the module is a shim over SoftHSM2
// that adds a PIN try counter and a PIN pad (a module outside the system's library
// folders needs a conf file of root's); otherwise SoftHSM2 itself, without those tests.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_client.h"
#include "support/softhsm_tokens.h"

using namespace servicetest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using testsupport::SoftHsmTokens;
using testsupport::TestToken;

std::string binDir() { return std::string(KESTROVAN_BUILD_DIR) + "/bin"; }

std::string jsonText(const Pairs& pairs) {
    std::string json = "{";
    for (const auto& [key, value] : pairs) {
        if (json.size() > 1) json += ",";
        json += "\"" + key + "\":\"";
        for (char c : value) {
            if (c == '"' || c == '\\') json += '\\';
            if (c == '\n') json += "\\n";
            else json += c;
        }
        json += "\"";
    }
    return json + "}";
}

std::string commandOutput(const std::string& command, int* exitCode) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

gnutls_datum_t datum(const std::string& bytes) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), static_cast<unsigned>(bytes.size())};
}

std::string base64(const std::string& bytes, bool decode) {
    gnutls_datum_t in = datum(bytes), out{};
    int rc = decode ? gnutls_base64_decode2(&in, &out) : gnutls_base64_encode2(&in, &out);
    if (rc < 0) return {};
    std::string text(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

// Whether signature is the certificate key's signature of data (hashed, or a ready digest).
bool verifies(const std::string& certPem, const std::string& data, const std::string& signature,
              gnutls_digest_algorithm_t digest, bool ready) {
    gnutls_x509_crt_t crt;
    gnutls_pubkey_t key;
    gnutls_x509_crt_init(&crt);
    gnutls_pubkey_init(&key);
    gnutls_datum_t pem = datum(certPem), d = datum(data), s = datum(signature);
    int rc = gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM);
    if (rc >= 0) rc = gnutls_pubkey_import_x509(key, crt, 0);
    if (rc >= 0) {
        auto algorithm = gnutls_pk_to_sign(static_cast<gnutls_pk_algorithm_t>(gnutls_pubkey_get_pk_algorithm(key, nullptr)), digest);
        rc = ready ? gnutls_pubkey_verify_hash2(key, algorithm, 0, &d, &s)
                   : gnutls_pubkey_verify_data2(key, algorithm, 0, &d, &s);
    }
    gnutls_pubkey_deinit(key);
    gnutls_x509_crt_deinit(crt);
    return rc >= 0;
}

std::string derOf(const std::string& pem) {
    gnutls_datum_t in = datum(pem), out{};
    if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &out) < 0) return {};
    std::string der(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return der;
}

class Pkcs11Service : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inPrivateNetwork()) return;
        skip_ = SoftHsmTokens::missingTools();
        if (!skip_.empty()) {
            skip_ = "missing " + skip_ + " (scripts/setup-deps installs them)";
            return;
        }
        sandbox_ = new testsupport::Sandbox();
        tokens_ = new SoftHsmTokens();
        std::string error;
        if (!tokens_->make(sandbox_->path("softhsm"), &error)) {
            failure_ = "tokens: " + error;
            return;
        }
        shim_ = geteuid() == 0;
        std::string module = SoftHsmTokens::kModule;
        if (shim_) {
            module = std::string(KESTROVAN_BUILD_DIR) + "/tests-lib/kestrovan-p11shim.so";
            setenv("KESTROVAN_SHIM_TARGET", SoftHsmTokens::kModule, 1);
            setenv("KESTROVAN_SHIM_STATE", sandbox_->path("softhsm").c_str(), 1);
        }
        int rc = 0;
        std::string conf = sandbox_->path("ProgramData/PelHCAATL/pkcs11.conf");
        commandOutput("mkdir -p '" + sandbox_->path("ProgramData/PelHCAATL") + "'", &rc);
        testsupport::writeFile(conf, "# test module\nmodule=" + module + "\n");
        if (testsupport::readFile(conf).empty()) {
            failure_ = "cannot write " + conf;
            return;
        }
        std::string out = commandOutput("'" + binDir() + "/kestrovan-regsvr' '" + binDir() + "/Pkcs11Card/PelHCAATL.so'", &rc);
        if (rc != 0) {
            failure_ = "registration: " + out;
            return;
        }
        service_ = new RunningService(*sandbox_);
    }
    static void TearDownTestSuite() {
        delete service_;
        delete tokens_;
        delete sandbox_;
        service_ = nullptr;
        tokens_ = nullptr;
        sandbox_ = nullptr;
        unsetenv("KESTROVAN_SHIM_TARGET");
        unsetenv("KESTROVAN_SHIM_STATE");
    }
    void SetUp() override {
        if (!inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(service_->running());
        session_ = open();
        ASSERT_FALSE(session_.empty());
    }
    void TearDown() override {
        if (!session_.empty()) release(session_);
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
    static std::string open() {
        return decodeReply(post({{"FunctionName", "KestrovanEcho"}, {"LibDir", "Tarvik"}, {"ComName", "PelHCAATLAdapter"},
                                 {"minServerVersion", "1.0.0.0"}, {"minLibVersion", "1.0.0.0"}}))["SessionID"];
    }
    static void release(const std::string& session) { post({{"FunctionName", "KestrovanRelease"}, {"SessionId", session}}); }
    static std::string callIn(const std::string& session, const std::string& function, Pairs pairs) {
        pairs.insert(pairs.begin(), {{"FunctionName", function}, {"SessionId", session}});
        return decodeReply(post(pairs))["result"];
    }
    std::string call(const std::string& function, const Pairs& pairs = {}) { return callIn(session_, function, pairs); }
    std::string code() { return call("HCA_GetErrorCode"); }
    std::string sign(const TestToken& token, const std::string& pin, const std::string& data, int hash = 2,
                     const char* function = "HCA_SignByReader", const char* flags = "0") {
        return call(function, {{"readername", token.reader}, {"pincode", pin}, {"bData", data}, {"iFlags", flags},
                               {"iHashFlag", std::to_string(hash)}});
    }
    std::string file(const std::string& name, const std::string& text) {
        std::string path = sandbox_->path(name);
        testsupport::writeFile(path, text);
        return path;
    }

    static testsupport::Sandbox* sandbox_;
    static SoftHsmTokens* tokens_;
    static RunningService* service_;
    static std::string skip_, failure_;
    static bool shim_;
    std::string session_;
};

testsupport::Sandbox* Pkcs11Service::sandbox_ = nullptr;
SoftHsmTokens* Pkcs11Service::tokens_ = nullptr;
RunningService* Pkcs11Service::service_ = nullptr;
std::string Pkcs11Service::skip_, Pkcs11Service::failure_;
bool Pkcs11Service::shim_ = false;

const char* const kPin = SoftHsmTokens::kPin;

TEST_F(Pkcs11Service, ReadersCardsAndRecords) {
    const TestToken& rsa = tokens_->rsa();
    const TestToken& ec = tokens_->ec();
    // SoftHSM2 adds a slot with an empty token: a reader without a card.
    std::string all = call("HCA_ListReaders"), withCard = call("HCA_GetReaderNamesString", {{"iFlags", "1"}});
    for (const std::string& reader : {rsa.reader, ec.reader}) {
        EXPECT_NE(all.find(reader + ";"), std::string::npos) << all;
        EXPECT_NE(withCard.find(reader + ";"), std::string::npos) << withCard;
    }
    EXPECT_EQ(call("HCA_GetReaderName", {{"flag", "true"}}), "2");
    EXPECT_EQ(call("HCA_GetReaderName", {{"flag", "false"}}), "3");
    std::string sn = call("HCA_GetCardSN");
    EXPECT_TRUE(sn == rsa.serial || sn == ec.serial) << sn;

    const char* name = testsupport::kTestRecords[1].value;
    EXPECT_EQ(call("HCA_GetRecord", {{"readername", rsa.reader}, {"strLabel", "name"}}), name);
    EXPECT_EQ(call("HCA_GetHCBasicDataStringByReader", {{"readername", rsa.reader}, {"iFlags", "0"}}),
              testsupport::kTestRecords[2].value);
    EXPECT_EQ(call("HCA_HPCBasicDataByReader", {{"readername", rsa.reader}, {"iFlags", "0"}}),
              std::string("0000123456789012;") + name + ";A123456789;Physician;");
    EXPECT_EQ(call("HCA_GetCardType", {{"readername", rsa.reader}}), "2");
    EXPECT_EQ(call("HCA_GetCardType", {{"readername", ec.reader}}), "0");  // no "type" object
    EXPECT_EQ(call("HCA_GetCardInfoByReader", {{"readername", rsa.reader}, {"iFlag", "0"}}),
              rsa.reader + ";" + rsa.serial + ";2;CN=Token Holder,O=Kestrovan Test;");

    struct Case {
        const char* function;
        Pairs pairs;
        const char* result;
        const char* code;
    } cases[] = {
        {"HCA_GetRecord", {{"readername", rsa.reader}, {"strLabel", "no-such-record"}}, "", "9005"},
        {"HCA_GetHOPBasicDataByReader", {{"readername", ec.reader}, {"iFlags", "0"}}, "", "0"},
        {"HCA_GetCardType", {{"readername", "No Such Reader"}}, "-1", "9001"},
        {"HCA_GetCardInfoByReader", {{"readername", "No Such Reader"}, {"iFlag", "0"}}, "", "9001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.function, c.pairs), c.result) << c.function;
        EXPECT_EQ(code(), c.code) << c.function;
    }
}

TEST_F(Pkcs11Service, CertificateByReaderIsTheTokensCertificate) {
    for (const TestToken* token : {&tokens_->rsa(), &tokens_->ec()}) {
        std::string pem = call("HCA_GetCertificateByReader", {{"readername", token->reader}, {"pincode", ""}, {"iFlags", "1"}});
        EXPECT_EQ(derOf(pem), derOf(token->certPem)) << token->label;
        std::string der64 = call("HCA_GetCertificateByReader", {{"readername", token->reader}, {"pincode", kPin}, {"iFlags", "0"}});
        EXPECT_EQ(base64(der64, true), derOf(token->certPem)) << token->label;
        // The certificate field functions read it as any other certificate.
        EXPECT_EQ(call("HCA_GetCertSerialNumber", {{"strCert", der64}, {"iFlags", "0"}}), "1A2B3C");
    }
}

TEST_F(Pkcs11Service, SignaturesVerifyAgainstTheCertificate) {
    struct Hash {
        int flag;
        gnutls_digest_algorithm_t digest;
    } hashes[] = {{1, GNUTLS_DIG_SHA1}, {2, GNUTLS_DIG_SHA256}, {3, GNUTLS_DIG_SHA384}, {4, GNUTLS_DIG_SHA512}};
    const std::string data = "text of the page to sign \xE7\x8E\x8B";
    for (const TestToken* token : {&tokens_->rsa(), &tokens_->ec()}) {
        for (const Hash& h : hashes) {
            std::string signature = sign(*token, kPin, data, h.flag);
            ASSERT_FALSE(signature.empty()) << token->label << " hash " << h.flag << " code " << code();
            EXPECT_TRUE(verifies(token->certPem, data, base64(signature, true), h.digest, false)) << token->label;
            EXPECT_EQ(call("HCA_Verify", {{"strCert", token->certPem}, {"strSignature", signature}, {"pData", data}, {"iFlags", "0"}}), "0");
            // Pure sign: the page hands over the digest, base64 of it with flag bit 0.
            unsigned char digest[64];
            gnutls_hash_fast(h.digest, data.data(), data.size(), digest);
            std::string ready(reinterpret_cast<char*>(digest), gnutls_hash_get_len(h.digest));
            std::string pure = sign(*token, kPin, base64(ready, false), h.flag, "HCA_PureSignByReader", "1");
            EXPECT_TRUE(verifies(token->certPem, ready, base64(pure, true), h.digest, true)) << token->label;
        }
        // A digest of the wrong length, and an unknown hash flag, are bad input.
        EXPECT_EQ(sign(*token, kPin, base64("short", false), 2, "HCA_PureSignByReader", "1"), "");
        EXPECT_EQ(code(), "9005");
        EXPECT_EQ(sign(*token, kPin, data, 9), "");
        EXPECT_EQ(code(), "9005");
    }
}

TEST_F(Pkcs11Service, EncryptionRoundTripsThroughTheRsaCard) {
    const TestToken& rsa = tokens_->rsa();
    std::string plain = "secret \xE7\x8E\x8B";
    std::string cipher = call("HCA_Encrypt", {{"strCert", rsa.certPem}, {"bData", plain}, {"iFlags", "0"}});
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(call("HCA_DecryptByReader", {{"readername", rsa.reader}, {"pincode", kPin}, {"bCipher", cipher}, {"iFlags", "0"}}),
              plain);
    EXPECT_EQ(call("HCA_DecryptByReader", {{"readername", rsa.reader}, {"pincode", kPin}, {"bCipher", cipher}, {"iFlags", "1"}}),
              base64(plain, false));
    // An EC key does not decrypt.
    EXPECT_EQ(call("HCA_DecryptByReader", {{"readername", tokens_->ec().reader}, {"pincode", kPin}, {"bCipher", cipher}, {"iFlags", "0"}}), "");
    EXPECT_EQ(code(), "9006");
}

TEST_F(Pkcs11Service, Pkcs7OfACardSignatureVerifiesWithCerttool) {
    std::string data = "data of the PKCS#7 envelope";
    std::string dataFile = file("p7-data.txt", data);
    for (const TestToken* token : {&tokens_->rsa(), &tokens_->ec()}) {
        std::string signature = sign(*token, kPin, data);
        std::string certFile = file("p7-cert.pem", token->certPem);
        for (const char* flag : {"0", "2"}) {  // detached, embedded
            std::string p7 = call("HCA_GeneratePKCS7", {{"signature", signature}, {"cert", token->certPem}, {"data", data},
                                                         {"flag", flag}, {"iHashFlag", "2"}});
            ASSERT_FALSE(p7.empty()) << token->label << " code " << code();
            std::string p7File = file("p7.der", base64(p7, true));
            int rc = -1;
            std::string out = commandOutput("certtool --p7-verify --inder --infile '" + p7File + "' --load-certificate '" +
                                                certFile + "'" + (flag[0] == '0' ? " --load-data '" + dataFile + "'" : ""),
                                            &rc);
            EXPECT_EQ(rc, 0) << token->label << " flag " << flag << ": " << out;
        }
    }
}

TEST_F(Pkcs11Service, SignSessionAndXmlTemplates) {
    const TestToken& rsa = tokens_->rsa();
    EXPECT_EQ(call("HCA_SignUpdate", {{"bData", "x"}, {"iFlags", "0"}, {"iHashFlag", "2"}}), "");
    EXPECT_EQ(code(), "9007");
    ASSERT_EQ(call("HCA_SignInitByReader", {{"readername", rsa.reader}, {"pincode", kPin}}), "0");
    for (const char* text : {"first", "second"}) {
        std::string signature = call("HCA_SignUpdate", {{"bData", text}, {"iFlags", "0"}, {"iHashFlag", "2"}});
        EXPECT_TRUE(verifies(rsa.certPem, text, base64(signature, true), GNUTLS_DIG_SHA256, false)) << text;
    }
    EXPECT_EQ(base64(call("HCA_GetInitCertificate"), true), derOf(rsa.certPem));
    EXPECT_EQ(call("DetectReplug", {{"iFlags", "0"}, {"iReplugTime", "0"}}), "0");
    std::string xml = "<Doc><Body>x</Body><SignatureValue Id=\"s1\"/></Doc>";
    std::string signedXml = call("HCA_XMLSignTemplateUpdate", {{"bstrXML", xml}, {"bstrSignId", "s1"}, {"iFlags", "2"}});
    size_t at = signedXml.find("<SignatureValue Id=\"s1\">");
    ASSERT_NE(at, std::string::npos) << signedXml;
    size_t end = signedXml.find("</SignatureValue>", at);
    std::string value = signedXml.substr(at + 24, end - at - 24);
    EXPECT_TRUE(verifies(rsa.certPem, "<Doc><Body>x</Body></Doc>", base64(value, true), GNUTLS_DIG_SHA256, false));
    EXPECT_EQ(call("HCA_SignFinal"), "0");
    EXPECT_EQ(call("HCA_SignFinal"), "9007");
    EXPECT_NE(call("HCA_XMLSignTemplateByReader", {{"readername", rsa.reader}, {"pincode", kPin}, {"bstrXML", xml},
                                                    {"bstrSignId", "s1"}, {"iFlags", "2"}}).find("</SignatureValue>"),
              std::string::npos);
}

// Tries come from the token's flags; a wrong PIN answers 9003, a locked one 9004, even
// with the right PIN. An empty PIN is refused before it reaches the token.
TEST_F(Pkcs11Service, WrongPinsRunDownToALockedPin) {
    if (!shim_) GTEST_SKIP() << "needs root: the try counter lives in a test module outside the library folders";
    const TestToken& rsa = tokens_->rsa();
    std::string tries = sandbox_->path("softhsm/tries");
    testsupport::writeFile(tries, "3\n");
    EXPECT_EQ(sign(rsa, "", "x"), "");
    EXPECT_EQ(code(), "9003");
    EXPECT_EQ(call("HCA_GetRetryCounter"), "3");
    for (const char* left : {"2", "1", "0"}) {
        EXPECT_EQ(sign(rsa, "000000", "x"), "");
        EXPECT_EQ(code(), "9003");
        EXPECT_EQ(call("HCA_GetRetryCounter"), left);
    }
    EXPECT_EQ(sign(rsa, kPin, "x"), "");
    EXPECT_EQ(code(), "9004");
    EXPECT_EQ(call("HCA_SignInitByReader", {{"readername", rsa.reader}, {"pincode", kPin}}), "9004");
    testsupport::writeFile(tries, "1\n");  // the last try, taken right, restores them all
    EXPECT_NE(sign(rsa, kPin, "x"), "");
    EXPECT_EQ(call("HCA_GetRetryCounter"), "3");
}

TEST_F(Pkcs11Service, APinPadLogsInWithoutThePagesPin) {
    if (!shim_) GTEST_SKIP() << "needs root: the PIN pad lives in a test module outside the library folders";
    const TestToken& rsa = tokens_->rsa();
    std::string pad = sandbox_->path("softhsm/pinpad");
    testsupport::writeFile(pad, kPin);
    std::string signature = sign(rsa, "", "signed on the pad");
    testsupport::writeFile(pad, "000000");  // the user typed a wrong PIN
    std::string refused = sign(rsa, kPin, "x");
    std::string refusedCode = code();
    unlink(pad.c_str());
    testsupport::writeFile(sandbox_->path("softhsm/tries"), "3\n");
    EXPECT_TRUE(verifies(rsa.certPem, "signed on the pad", base64(signature, true), GNUTLS_DIG_SHA256, false));
    EXPECT_EQ(refused, "");
    EXPECT_EQ(refusedCode, "9003");
}

// A token pulled between two calls: the call fails with the no-card code; once it is
// back the next call works, on the same reader name.
TEST_F(Pkcs11Service, APulledTokenAnswersNoCardUntilItIsBack) {
    const TestToken& ec = tokens_->ec();
    ASSERT_NE(sign(ec, kPin, "before"), "");
    ASSERT_TRUE(tokens_->remove(ec));
    EXPECT_EQ(sign(ec, kPin, "while pulled"), "");
    EXPECT_EQ(code(), "9002");
    EXPECT_EQ(call("HCA_GetCertificateByReader", {{"readername", ec.reader}, {"pincode", ""}, {"iFlags", "0"}}), "");
    EXPECT_EQ(code(), "9002");
    EXPECT_EQ(call("HCA_GetReaderNamesString", {{"iFlags", "1"}}).find(ec.reader), std::string::npos);
    ASSERT_TRUE(tokens_->restore(ec));
    std::string signature = sign(ec, kPin, "after");
    EXPECT_TRUE(verifies(ec.certPem, "after", base64(signature, true), GNUTLS_DIG_SHA256, false)) << code();
}

// Two pages' sessions sign at once on one card: interleaved sign sessions, and
// one-call signatures from two threads, each verified.
TEST_F(Pkcs11Service, TwoSessionsSignAtOnce) {
    const TestToken& rsa = tokens_->rsa();
    std::string other = open();
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(callIn(session_, "HCA_SignInitByReader", {{"readername", rsa.reader}, {"pincode", kPin}}), "0");
    ASSERT_EQ(callIn(other, "HCA_SignInitByReader", {{"readername", rsa.reader}, {"pincode", kPin}}), "0");
    for (int round = 0; round < 3; ++round) {
        for (const std::string& session : {session_, other}) {
            std::string text = session + " round " + std::to_string(round);
            std::string signature = callIn(session, "HCA_SignUpdate", {{"bData", text}, {"iFlags", "0"}, {"iHashFlag", "2"}});
            EXPECT_TRUE(verifies(rsa.certPem, text, base64(signature, true), GNUTLS_DIG_SHA256, false)) << text;
        }
    }
    EXPECT_EQ(callIn(session_, "HCA_SignFinal", {}), "0");
    // One session's sign session ended; the other's goes on.
    std::string signature = callIn(other, "HCA_SignUpdate", {{"bData", "still"}, {"iFlags", "0"}, {"iHashFlag", "2"}});
    EXPECT_TRUE(verifies(rsa.certPem, "still", base64(signature, true), GNUTLS_DIG_SHA256, false));
    EXPECT_EQ(callIn(other, "HCA_SignFinal", {}), "0");

    std::vector<std::string> signatures(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            std::string session = t == 0 ? session_ : other;
            for (int i = 0; i < 5 && signatures[t] != "bad"; ++i) {
                std::string text = "thread " + std::to_string(t) + " #" + std::to_string(i);
                std::string s = callIn(session, "HCA_SignByReader", {{"readername", rsa.reader}, {"pincode", kPin},
                                                                     {"bData", text}, {"iFlags", "0"}, {"iHashFlag", "2"}});
                signatures[t] = verifies(rsa.certPem, text, base64(s, true), GNUTLS_DIG_SHA256, false) ? "ok" : "bad";
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(signatures[0], "ok");
    EXPECT_EQ(signatures[1], "ok");
    release(other);
}

}  // namespace
