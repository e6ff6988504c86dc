#include "support/softhsm_tokens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/sandbox.h"

namespace testsupport {

const TestRecord kTestRecords[] = {
    {"type", "2"},
    {"name", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E"},
    {"HC", "0000123456789012,\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E,A123456789,19800101,M,20200101"},
    {"HPC", "0000123456789012,\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E,A123456789,Physician"},
    {"HOP", "0000123456789012,Tarvik General Hospital,0401180014"},
};
const int kTestRecordCount = sizeof kTestRecords / sizeof kTestRecords[0];

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command; its output (both streams) in *out.
bool run(const std::string& command, std::string* out) {
    out->clear();
    FILE* pipe = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
    return pclose(pipe) == 0;
}

// The value after "name :" on the line that follows the label's line in pkcs11-tool -L.
std::string listed(const std::string& listing, const std::string& label, const std::string& name) {
    size_t at = listing.find("token label        : " + label);
    if (at == std::string::npos) return {};
    at = listing.find(name, at);
    if (at == std::string::npos) return {};
    at = listing.find(": ", at) + 2;
    return listing.substr(at, listing.find('\n', at) - at);
}

// The slot description of the slot that holds the token.
std::string readerOf(const std::string& listing, const std::string& label) {
    size_t at = listing.find("token label        : " + label);
    if (at == std::string::npos) return {};
    size_t slot = listing.rfind("\nSlot ", at);
    size_t start = listing.find("): ", slot);
    if (slot == std::string::npos || start == std::string::npos) return {};
    start += 3;
    std::string reader = listing.substr(start, listing.find('\n', start) - start);
    while (!reader.empty() && reader.back() == ' ') reader.pop_back();
    return reader;
}

}  // namespace

std::string SoftHsmTokens::missingTools() {
    std::string missing;
    for (const char* tool : {"softhsm2-util", "pkcs11-tool", "certtool", "openssl"}) {
        std::string out;
        if (!run(std::string("command -v ") + tool, &out)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    if (access(kModule, R_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + kModule;
    return missing;
}

bool SoftHsmTokens::make(const std::string& folder, std::string* error) {
    folder_ = folder;
    std::string out;
    if (!run("mkdir -p " + quoted(folder + "/tokens") + " " + quoted(folder + "/work"), &out)) {
        *error = out;
        return false;
    }
    writeFile(folder + "/softhsm2.conf", "directories.tokendir = " + folder + "/tokens\nobjectstore.backend = file\n"
                                         "log.level = ERROR\nslots.removable = false\n");
    const char* old = std::getenv("SOFTHSM2_CONF");
    hadConf_ = old != nullptr;
    if (old) savedConf_ = old;
    setenv("SOFTHSM2_CONF", (folder + "/softhsm2.conf").c_str(), 1);
    set_ = true;
    std::string work = quoted(folder + "/work");
    writeFile(folder + "/work/ca.tmpl", "cn = \"Token Test CA\"\nca\ncert_signing_key\nexpiration_days = 3650\n");
    if (!run("cd " + work + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key && "
             "certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem",
             &out)) {
        *error = "test CA: " + out;
        return false;
    }
    bool made = makeToken("Kestrovan RSA", false, &rsa_, error) && makeToken("Kestrovan EC", true, &ec_, error);
    if (!made) return false;
    if (!run(std::string("pkcs11-tool --module ") + kModule + " -L", &out)) {
        *error = "listing: " + out;
        return false;
    }
    for (TestToken* token : {&rsa_, &ec_}) {
        token->serial = listed(out, token->label, "serial num");
        token->reader = readerOf(out, token->label);
        if (token->serial.empty() || token->reader.empty()) {
            *error = "no slot for " + token->label + " in:\n" + out;
            return false;
        }
        std::string uuid;
        // Each token's folder is the one whose token object names its serial.
        run("grep -l " + quoted(token->serial) + " " + quoted(folder + "/tokens") + "/*/token.object", &uuid);
        token->tokenFolder = uuid.substr(0, uuid.find("/token.object"));
    }
    return true;
}

bool SoftHsmTokens::makeToken(const std::string& label, bool ec, TestToken* token, std::string* error) {
    token->label = label;
    std::string work = quoted(folder_ + "/work");
    std::string name = ec ? "ec" : "rsa";
    std::string module = std::string(" --module ") + kModule + " --token-label " + quoted(label) +
                         " --login --pin " + kPin;
    writeFile(folder_ + "/work/holder.tmpl", "cn = \"Token Holder\"\norganization = \"Kestrovan Test\"\n"
                                             "serial = 0x1A2B3C\nsigning_key\nencryption_key\nexpiration_days = 3650\n");
    std::string keygen = ec ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".p8"
                            : "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name + ".p8";
    std::string commands =
        "cd " + work + " && " + keygen + " && certtool --generate-certificate --load-privkey " + name +
        ".p8 --load-ca-privkey ca.key --load-ca-certificate ca.pem --template holder.tmpl --outfile " + name +
        ".pem && certtool --certificate-info --infile " + name + ".pem --outder --outfile " + name +
        ".der && softhsm2-util --init-token --free --label " + quoted(label) + " --pin " + kPin +
        " --so-pin 12345678 && softhsm2-util --import " + name + ".p8 --token " + quoted(label) +
        " --label holder --id 01 --pin " + kPin + " && pkcs11-tool" + module + " --write-object " + name +
        ".der --type cert --id 01 --label holder";
    std::string out;
    if (!run(commands, &out)) {
        *error = label + ": " + out;
        return false;
    }
    if (!ec) {
        for (int i = 0; i < kTestRecordCount; ++i) {
            writeFile(folder_ + "/work/record", kTestRecords[i].value);
            if (!run("cd " + work + " && pkcs11-tool" + module + " --write-object record --type data --label " +
                         quoted(kTestRecords[i].label),
                     &out)) {
                *error = label + " record " + kTestRecords[i].label + ": " + out;
                return false;
            }
        }
    }
    token->certPem = readFile(folder_ + "/work/" + name + ".pem");
    run("rm -f " + work + "/" + name + ".p8", &out);
    return true;
}

bool SoftHsmTokens::remove(const TestToken& token) const {
    return rename(token.tokenFolder.c_str(), (folder_ + "/pulled").c_str()) == 0;
}

bool SoftHsmTokens::restore(const TestToken& token) const {
    return rename((folder_ + "/pulled").c_str(), token.tokenFolder.c_str()) == 0;
}

SoftHsmTokens::~SoftHsmTokens() {
    if (!set_) return;
    if (hadConf_)
        setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

}  // namespace testsupport
