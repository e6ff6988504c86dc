// The worker's root certificate import into the sandbox's trusted root store, checked
// by a real TLS client trusting only that store against the running service; and the
// key tool.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <set>
#include <string>

#include "platform/rootstore.h"
#include "service_client.h"
#include "support/standins/worker_sandbox.h"

using workertest::countOf;
using workertest::WorkerSandbox;

namespace {

std::set<std::string> certificatesIn(const std::string& bundle) {
    std::set<std::string> found;
    const std::string end = "-----END CERTIFICATE-----";
    size_t at = 0;
    while ((at = bundle.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        size_t stop = bundle.find(end, at);
        if (stop == std::string::npos) break;
        std::string der;
        if (platform::certificateDer(bundle.substr(at, stop + end.size() - at), &der)) found.insert(der);
        at = stop;
    }
    return found;
}

std::set<std::string> buildRoots() {
    std::set<std::string> roots;
    for (const char* name : {"/generated/root-ecc.pem", "/generated/root-rsa.pem"}) {
        std::string der;
        EXPECT_TRUE(platform::certificateDer(testsupport::readFile(workertest::buildDir() + name), &der));
        roots.insert(der);
    }
    return roots;
}

std::string nssList(const WorkerSandbox& box) {
    std::string out = box.path("nss-list.txt");
    std::string command = "certutil -L -d 'sql:" + platform::rootStoreNssDatabase() + "' > '" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return testsupport::readFile(out);
}

// A request to the service verified against this CA file alone; the curl result code.
int verifiedRequest(const std::string& caFile) {
    CURL* curl = curl_easy_init();
    if (!curl) return -1;
    std::string body = servicetest::formBody(R"({"FunctionName":"KestrovanEcho"})");
    curl_slist* headers = curl_slist_append(nullptr, "Origin: https://example.com");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:56452/");
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK && status != 200 ? 1000 + static_cast<int>(status) : static_cast<int>(code);
}

class WorkerCertificates : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.ready()); }
    WorkerSandbox box;
};

TEST_F(WorkerCertificates, ImportingTwiceLeavesOneCopyOfEachRootAndNoError) {
    ASSERT_EQ(box.run({"-importRootCACert"}), 0);
    size_t mark = box.log().size();
    ASSERT_EQ(box.run({"-importRootCACert"}), 0);
    std::string second = box.log().substr(mark);
    EXPECT_NE(second.find("Command: -importRootCACert"), std::string::npos);
    EXPECT_EQ(second.find("[Error]"), std::string::npos) << second;

    std::string bundle = testsupport::readFile(platform::rootStoreBundlePath());
    EXPECT_EQ(countOf(bundle, "-----BEGIN CERTIFICATE-----"), 2u);
    EXPECT_EQ(certificatesIn(bundle), buildRoots());
    EXPECT_EQ(testsupport::listDir(box.path("usr/local/share/ca-certificates/tarvik")).size(), 2u);
    // The browsers' database holds both, once each.
    EXPECT_EQ(countOf(nssList(box), "kestrovan-root-"), 2u);
}

TEST_F(WorkerCertificates, AStoreThatCannotBeWrittenLogsEachFailureAndExitsZero) {
    // A file where the CA folder's parent should be: no one, not even root, can add there.
    std::system(("mkdir -p '" + box.path("usr/local/share") + "'").c_str());
    testsupport::writeFile(box.path("usr/local/share/ca-certificates"), "not a folder");
    EXPECT_EQ(box.run({"-importRootCACert"}), 0);
    std::string log = box.log();
    EXPECT_EQ(countOf(log, "[Error] The CA system store did not open: 20"), 2u);  // ENOTDIR
    EXPECT_NE(log.find("[Error] Import root CA failed ECC"), std::string::npos);
    EXPECT_NE(log.find("[Error] Import root CA failed RSA"), std::string::npos);
}

TEST_F(WorkerCertificates, AClientTrustingOnlyTheStoreVerifiesTheServiceAfterTheImport) {
    if (!servicetest::inPrivateNetwork()) GTEST_SKIP() << "needs the private network namespace (scripts/in-netns)";
    servicetest::RunningService service(box.sandbox());
    ASSERT_TRUE(service.running());
    std::string bundle = platform::rootStoreBundlePath();
    // Before the import the sandbox's store trusts nothing.
    EXPECT_NE(verifiedRequest(bundle), 0);
    ASSERT_EQ(box.run({"-importRootCACert"}), 0);
    EXPECT_EQ(verifiedRequest(bundle), 0);
}

TEST(WorkerKeyToByte, AppendsOneArrayPerRunNamedByTheKeyFile) {
    WorkerSandbox box;
    ASSERT_TRUE(box.ready());
    std::string folder = box.path("keys");
    std::system(("mkdir -p '" + folder + "'").c_str());
    testsupport::writeFile(folder + "/server_RSA.key", std::string("\x01\xAB\n\xFF", 4));
    testsupport::writeFile(folder + "/server_ECC.key", "A");
    EXPECT_EQ(box.run({"-KeyToByte", "server_RSA.key"}, folder), 0);
    EXPECT_EQ(testsupport::readFile(folder + "/Cert.h"), "byte RSAKey[] = { 0x1, 0xAB, 0xA, 0xFF};");
    EXPECT_EQ(box.run({"-KeyToByte", "server_ECC.key"}, folder), 0);
    EXPECT_EQ(testsupport::readFile(folder + "/Cert.h"),
              "byte RSAKey[] = { 0x1, 0xAB, 0xA, 0xFF};byte ECKey[] = { 0x41};");
    // A file that cannot be read writes nothing.
    EXPECT_EQ(box.run({"-KeyToByte", "missing_RSA.key"}, folder), 0);
    EXPECT_EQ(countOf(testsupport::readFile(folder + "/Cert.h"), "byte "), 2u);
    EXPECT_NE(box.log().find("FileName: missing_RSA.key"), std::string::npos);
    EXPECT_NE(box.log().find("Read file pointer is null"), std::string::npos);
}

}  // namespace
