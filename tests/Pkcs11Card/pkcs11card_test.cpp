#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PelHCAATL/PelHCAATLInterface.h"
#include "PelHCAATL/Pkcs11Card/ModuleConf.h"
#include "platform/com/com.h"
#include "platform/folders.h"
#include "support/sandbox.h"
#include "support/softhsm_tokens.h"

namespace {

using platform::FileOwner;
using platform::PathKind;

TEST(Pkcs11ModuleChoice, ConfLines) {
    struct Case {
        const char* conf;
        const char* module;  // null: no module line
    } cases[] = {
        {"module=/usr/lib/x.so\n", "/usr/lib/x.so"},
        {"# a comment\n\n  module = /opt/card/p11.so  \r\nmodule=/second.so\n", "/opt/card/p11.so"},
        {"other=1\nmodule=/usr/lib/y.so", "/usr/lib/y.so"},
        {"#module=/usr/lib/x.so\n", nullptr},
        {"module=\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string module;
        EXPECT_EQ(p11card::parseModuleLine(c.conf, &module), c.module != nullptr) << c.conf;
        if (c.module) {
            EXPECT_EQ(module, c.module) << c.conf;
        }
    }
}

// What may be loaded: a system library only when root's all the way up; anything else
// only when root's conf file names it, and never what another user could change.
TEST(Pkcs11ModuleChoice, ModuleRules) {
    const std::string system = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so";
    const std::string own = "/home/u/lib/token.so";
    struct Case {
        std::string path;
        PathKind kind;
        FileOwner changers;
        bool confIsRoots;
        bool allowed;
    } cases[] = {
        {system, PathKind::File, FileOwner::Root, false, true},
        {"/lib64/p11.so", PathKind::File, FileOwner::Root, false, true},
        {own, PathKind::File, FileOwner::User, true, true},
        {own, PathKind::File, FileOwner::User, false, false},
        {"/usr/libexec/p11.so", PathKind::File, FileOwner::Root, false, false},
        {"/usr/lib/../../tmp/p11.so", PathKind::File, FileOwner::Root, false, false},
        {system, PathKind::File, FileOwner::User, false, false},
        {system, PathKind::File, FileOwner::Other, true, false},
        {own, PathKind::File, FileOwner::Other, true, false},
        {own, PathKind::Folder, FileOwner::User, true, false},
        {own, PathKind::Missing, FileOwner::Other, true, false},
        {"", PathKind::File, FileOwner::Root, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p11card::moduleRefusal(c.path, c.kind, c.changers, c.confIsRoots) == nullptr, c.allowed)
            << c.path << " conf of root's " << c.confIsRoots;
}

// The conf file and the module through COM creation: a refused one fails the creation
// (the adapter answers 61905 then), and nothing of the module is loaded.
class Pkcs11CardCreation : public testing::Test {
protected:
    Pkcs11CardCreation() {
        EXPECT_EQ(comRegisterClass(CLSID_PelHCAATL, PKCS11CARD_LIBRARY), S_OK);
        CoInitialize(nullptr);
        mkdir(sandbox_.path("ProgramData/PelHCAATL").c_str(), 0755);
    }
    ~Pkcs11CardCreation() override { CoUninitialize(); }
    std::string conf() const { return sandbox_.path("ProgramData/PelHCAATL/pkcs11.conf"); }
    HRESULT create(IPelHCAATL** kept = nullptr) {
        void* object = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_PelHCAATL, nullptr, CLSCTX_ALL, IID_IPelHCAATL, &object);
        if (kept != nullptr) *kept = static_cast<IPelHCAATL*>(object);
        else if (object != nullptr) static_cast<IPelHCAATL*>(object)->Release();
        return hr;
    }
    testsupport::Sandbox sandbox_;
};

TEST_F(Pkcs11CardCreation, ConfAndModuleChecks) {
    std::string module = testsupport::SoftHsmTokens::kModule;
    if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "needs softhsm2 (scripts/setup-deps installs it)";
    std::string elsewhere = sandbox_.path("module.conf");
    testsupport::writeFile(elsewhere, "module=" + module + "\n");
    struct Case {
        const char* what;
        std::string text;
        int mode;
        bool link;
        bool created;
        int folderMode = 0755;  // of the conf's folder
    } cases[] = {
        {"a system module", "module=" + module + "\n", 0644, false, true},
        {"a conf others may write", "module=" + module + "\n", 0666, false, false},
        {"a conf that is a symbolic link", "", 0644, true, false},
        {"a relative module path", "module=libsofthsm2.so\n", 0644, false, false},
        {"no module line", "# nothing\n", 0644, false, false},
        {"a file that is no PKCS#11 module", "module=" + std::string(PKCS11CARD_LIBRARY) + "\n", 0644, false, false},
        {"a module in a world-writable folder", "module=/tmp/nowhere/p11.so\n", 0644, false, false},
        {"a conf in a folder others may write", "module=" + module + "\n", 0644, false, false, 0777},
    };
    for (const Case& c : cases) {
        unlink(conf().c_str());
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), conf().c_str()), 0);
        } else {
            testsupport::writeFile(conf(), c.text);
            chmod(conf().c_str(), c.mode);
        }
        chmod(sandbox_.path("ProgramData/PelHCAATL").c_str(), c.folderMode);
        EXPECT_EQ(SUCCEEDED(create()), c.created) << c.what;
    }
    // A conf of another user's, where the test may give it away (real root; not root
    // mapped inside a user namespace).
    chmod(sandbox_.path("ProgramData/PelHCAATL").c_str(), 0755);
    testsupport::writeFile(conf(), "module=" + module + "\n");
    chmod(conf().c_str(), 0644);
    if (chown(conf().c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(SUCCEEDED(create())) << "a conf of another user's";
    }
}

TEST_F(Pkcs11CardCreation, WithoutConfTheProxyModuleServes) {
    if (access(KESTROVAN_P11_PROXY_MODULE, R_OK) != 0) GTEST_SKIP() << "needs p11-kit-modules (scripts/setup-deps)";
    EXPECT_EQ(create(), S_OK);
}

// An input COM string, released when it goes.
struct Text {
    explicit Text(const std::string& ascii) {
        std::u16string wide(ascii.begin(), ascii.end());
        value = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    ~Text() { SysFreeString(value); }
    operator BSTR() const { return value; }
    BSTR value;
};

// Signed files go where the software card puts them: inside "Kestrovan" in the documents
// folder, private, never through a link. Anything else is bad input (9005) and nothing is
// written, whatever the adapter let through.
TEST_F(Pkcs11CardCreation, SignedFilesOnlyInsideTheirFolder) {
    std::string missing = testsupport::SoftHsmTokens::missingTools();
    if (!missing.empty()) GTEST_SKIP() << "missing " << missing << " (scripts/setup-deps installs them)";
    testsupport::SoftHsmTokens tokens;
    std::string error;
    ASSERT_TRUE(tokens.make(sandbox_.path("softhsm"), &error)) << error;
    testsupport::writeFile(conf(), std::string("module=") + testsupport::SoftHsmTokens::kModule + "\n");
    IPelHCAATL* card = nullptr;
    ASSERT_EQ(create(&card), S_OK);

    const std::string folder = platform::knownFolder(platform::KnownFolder::Documents) + "/Kestrovan";
    std::filesystem::create_directories(folder);
    const std::string outside = sandbox_.path("outside.xml");
    testsupport::writeFile(outside, "kept");
    std::filesystem::create_symlink(outside, folder + "/file-link.xml");
    std::filesystem::create_directory_symlink(sandbox_.root(), folder + "/folder-link");
    const std::string xml = "<Doc><SignatureValue Id=\"s\"/></Doc>";
    const Text reader(tokens.rsa().reader), pin(testsupport::SoftHsmTokens::kPin), doc(xml), id("s");

    struct Case {
        std::string name;
        bool session;  // written in a sign session (2FileUpdate), else by reader
        LONG code;
        std::string written;  // where the file lands, "" when nothing may be written
    } cases[] = {
        {"inside.xml", false, 0, folder + "/inside.xml"},
        {folder + "/absolute.xml", true, 0, folder + "/absolute.xml"},
        {outside, false, 9005, ""},
        {outside, true, 9005, ""},
        {"../escape.xml", false, 9005, ""},
        {"file-link.xml", false, 9005, ""},
        {"folder-link/outside.xml", true, 9005, ""},
    };
    LONG started = -1;
    ASSERT_EQ(card->HCA_SignInitByReader(reader, pin, &started), S_OK);
    ASSERT_EQ(started, 0);
    for (const Case& c : cases) {
        LONG code = -1;
        const Text name(c.name);
        HRESULT hr = c.session ? card->HCA_XMLSignTemplate2FileUpdate(doc, id, name, 2, &code)
                               : card->HCA_XMLSignTemplate2FileByReader(reader, pin, doc, id, name, 2, &code);
        EXPECT_EQ(hr, S_OK) << c.name;
        EXPECT_EQ(code, c.code) << c.name << (c.session ? " in a sign session" : "");
        if (!c.written.empty()) {
            EXPECT_NE(testsupport::readFile(c.written).find("<SignatureValue Id=\"s\">"), std::string::npos) << c.name;
            struct stat st {};
            EXPECT_EQ(stat(c.written.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        }
    }
    LONG ended = -1;
    card->HCA_SignFinal(&ended);
    card->Release();
    EXPECT_EQ(testsupport::readFile(outside), "kept");
    EXPECT_FALSE(std::filesystem::exists(folder + "/../escape.xml"));
}

}  // namespace
