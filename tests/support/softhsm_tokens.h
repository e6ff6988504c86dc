#pragma once
// SoftHSM2 tokens for the card component's tests, made in a folder of the test's own
// (its own SOFTHSM2_CONF): an RSA card with its holder's key, certificate and data
// objects, and an EC card with its key and certificate. Made with SoftHSM2's and
// OpenSC's tools, keys by openssl and certificates by certtool.
#include <string>

namespace testsupport {

struct TestToken {
    std::string label;
    std::string serial;   // as the token reports it
    std::string reader;   // the slot's description
    std::string certPem;  // the holder's certificate
    std::string tokenFolder;
};

class SoftHsmTokens {
public:
    static constexpr const char* kPin = "123456";
    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

    // Empty when the tools are there; else what is missing.
    static std::string missingTools();

    // Makes both tokens under folder and points SOFTHSM2_CONF at them (restored by the
    // destructor). False with the failing command in *error.
    bool make(const std::string& folder, std::string* error);
    ~SoftHsmTokens();

    const TestToken& rsa() const { return rsa_; }
    const TestToken& ec() const { return ec_; }
    // Takes the token's folder out of SoftHSM2's reach, as a card pulled from its
    // reader, and puts it back.
    bool remove(const TestToken& token) const;
    bool restore(const TestToken& token) const;

private:
    bool makeToken(const std::string& label, bool ec, TestToken* token, std::string* error);

    std::string folder_;
    std::string savedConf_;
    bool hadConf_ = false;
    bool set_ = false;
    TestToken rsa_, ec_;
};

// Data objects of the RSA card: label and value.
struct TestRecord {
    const char* label;
    const char* value;
};
extern const TestRecord kTestRecords[];
extern const int kTestRecordCount;

}  // namespace testsupport
