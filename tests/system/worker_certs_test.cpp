// The worker's root certificate import into the sandbox's stores (the system store,
// the user's database, the Firefox profiles of the user's home) and their removal, the
// system store checked by a real TLS client trusting only it against the running
// service; and the key tool.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <set>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/rootstore.h"
#include "service_client.h"
#include "support/standins/worker_sandbox.h"

using workertest::countOf;
using workertest::WorkerSandbox;

namespace {

std::set<std::string> certificatesIn(const std::string& bundle) {
    std::vector<std::string> all = platform::certificatesDer(bundle);
    return {all.begin(), all.end()};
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

// The database's table: one line per certificate, its nickname and trust flags.
std::string nssList(const WorkerSandbox& box, const std::string& database) {
    std::string out = box.path("nss-list.txt");
    std::string command = "certutil -L -d 'sql:" + database + "' > '" + out + "' 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return testsupport::readFile(out);
}

// Both roots held once, trusted to issue server certificates.
void expectBothRoots(const WorkerSandbox& box, const std::string& database) {
    std::string table = nssList(box, database);
    EXPECT_EQ(countOf(table, "kestrovan-root-"), 2u) << database << "\n" << table;
    EXPECT_EQ(countOf(table, "C,,"), 2u) << database << "\n" << table;
}

// A Firefox folder as the ESR leaves it: profiles.ini naming one profile by a relative
// path and one by an absolute one, and installs.ini naming the install's default.
std::vector<std::string> makeFirefoxProfiles(const WorkerSandbox& box) {
    std::string firefox = platform::knownFolder(platform::KnownFolder::Home) + "/.mozilla/firefox";
    std::string absolute = box.path("elsewhere/work profile");
    std::vector<std::string> profiles{firefox + "/a1b2c3d4.default-esr", absolute, firefox + "/e5f6.default"};
    for (const auto& profile : profiles) EXPECT_EQ(std::system(("mkdir -p '" + profile + "'").c_str()), 0);
    testsupport::writeFile(firefox + "/profiles.ini",
                           "[Install4F96D1932A9F858E]\nDefault=a1b2c3d4.default-esr\nLocked=1\n\n"
                           "[Profile1]\nName=work\nIsRelative=0\nPath=" + absolute + "\n\n"
                           "[Profile0]\nName=default\nIsRelative=1\nPath=e5f6.default\nDefault=1\n\n"
                           "[Profile2]\nName=gone\nIsRelative=1\nPath=never.made\n\n"
                           "[General]\nStartWithLastProfile=1\nVersion=2\n");
    testsupport::writeFile(firefox + "/installs.ini", "[4F96D1932A9F858E]\nDefault=a1b2c3d4.default-esr\nLocked=1\n");
    return profiles;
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

TEST_F(WorkerCertificates, ImportReachesEveryStoreOnceAndRemovalTakesTheRootsOut) {
    std::vector<std::string> profiles = makeFirefoxProfiles(box);
    ASSERT_EQ(box.run({"-importRootCACert"}), 0) << box.log();
    size_t mark = box.log().size();
    ASSERT_EQ(box.run({"-importRootCACert"}), 0);
    std::string second = box.log().substr(mark);
    EXPECT_NE(second.find("Command: -importRootCACert"), std::string::npos);
    EXPECT_EQ(second.find("[Error]"), std::string::npos) << second;
    // One line per store: the system store, the user's database, three profiles.
    EXPECT_EQ(countOf(second, "Root CA store took the roots: "), 5u) << second;
    EXPECT_NE(second.find("Root CA store took the roots: user database " + platform::rootStoreNssDatabase()),
              std::string::npos);

    std::string bundle = testsupport::readFile(platform::rootStoreBundlePath());
    EXPECT_EQ(countOf(bundle, "-----BEGIN CERTIFICATE-----"), 2u);
    EXPECT_EQ(certificatesIn(bundle), buildRoots());
    EXPECT_EQ(testsupport::listDir(box.path("usr/local/share/ca-certificates/tarvik")).size(), 2u);
    expectBothRoots(box, platform::rootStoreNssDatabase());
    for (const auto& profile : profiles) expectBothRoots(box, profile);
    // The record names the user's stores, so the monitor's next start leaves them alone.
    std::vector<std::string> record;
    ASSERT_TRUE(platform::readRootStoreRecord(&record));
    EXPECT_EQ(record.size(), 4u);

    mark = box.log().size();
    ASSERT_EQ(box.run({"-removeRootCACert"}), 0) << box.log().substr(mark);
    EXPECT_EQ(countOf(box.log().substr(mark), "Root CA store gave up the roots: "), 5u) << box.log().substr(mark);
    EXPECT_TRUE(certificatesIn(testsupport::readFile(platform::rootStoreBundlePath())).empty());
    EXPECT_EQ(countOf(nssList(box, platform::rootStoreNssDatabase()), "kestrovan-root-"), 0u);
    for (const auto& profile : profiles) EXPECT_EQ(countOf(nssList(box, profile), "kestrovan-root-"), 0u) << profile;
    EXPECT_FALSE(platform::readRootStoreRecord(&record));
    EXPECT_EQ(platform::pathKind(box.path("usr/local/share/ca-certificates/tarvik").c_str()), platform::PathKind::Missing);
    // Nothing left to take out is no failure.
    EXPECT_EQ(box.run({"-removeRootCACert"}), 0);
}

TEST_F(WorkerCertificates, StoresThatCannotBeWrittenAreReportedAndTheOthersStillTakeTheRoots) {
    // A file where the CA folder's parent should be, and a profile whose database is a
    // folder: no one, not even root, can add there.
    std::vector<std::string> profiles = makeFirefoxProfiles(box);
    ASSERT_EQ(std::system(("mkdir -p '" + box.path("usr/local/share") + "' '" + profiles[1] + "/cert9.db'").c_str()), 0);
    testsupport::writeFile(box.path("usr/local/share/ca-certificates"), "not a folder");
    // The system store and a Firefox profile failed: 1 + 4.
    EXPECT_EQ(box.run({"-importRootCACert"}), 5);
    std::string log = box.log();
    EXPECT_EQ(countOf(log, "[Error] The CA system store did not open: 20"), 2u);  // ENOTDIR
    EXPECT_NE(log.find("[Error] Import root CA failed ECC"), std::string::npos);
    EXPECT_NE(log.find("[Error] Import root CA failed RSA"), std::string::npos);
    EXPECT_NE(log.find("[Error] Root CA store did not take the roots: system store"), std::string::npos);
    EXPECT_NE(log.find("[Error] Root CA store did not take the roots: Firefox profile " + profiles[1]),
              std::string::npos) << log;
    EXPECT_EQ(countOf(log, "[Normal] Root CA store took the roots: "), 3u) << log;
    expectBothRoots(box, platform::rootStoreNssDatabase());
    expectBothRoots(box, profiles[0]);
    // Only the stores that took the roots are on record: the failed one is tried again.
    std::vector<std::string> record;
    ASSERT_TRUE(platform::readRootStoreRecord(&record));
    EXPECT_EQ(record.size(), 3u);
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
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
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
