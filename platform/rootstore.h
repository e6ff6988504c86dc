#pragma once
// The machine's store of trusted root certificates, opened for adding roots, shaped
// like the system store it stands for: open, add an encoded certificate, close.
// Failures come back as the system's error number (or a helper's exit status) for
// the caller's log line.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct RootStore {
    char caFolder[1024];     // one PEM file per added root
    char trustFolder[1024];  // where the trust list (and its bundle) is rebuilt
    char confFile[1024];     // the list of distributed roots the rebuild reads
    char certsFolder[1024];  // the distributed roots themselves
    char nssDatabase[1024];  // the user's NSS database (browsers read it); empty without certutil
    bool sandboxed;          // every path above lies inside the sandbox
    bool open;
};

// Opens the store for adding; false with *errorCode set when it cannot be written.
bool rootStoreOpen(RootStore* store, int* errorCode);
// Adds one DER-encoded certificate. An identical certificate already in the store
// stays as it is and counts as added. False with *errorCode set on failure.
bool rootStoreAdd(RootStore* store, const uint8_t* der, size_t length, int* errorCode);
void rootStoreClose(RootStore* store);

// The bundle of every trusted root of the store, for clients that read one file.
std::string rootStoreBundlePath();
// The user's NSS database folder the store writes to (without the "sql:" prefix).
std::string rootStoreNssDatabase();

// Portable helpers of the store, exposed for its tests.
// PEM text of a DER certificate: marker lines, 64-character base64 lines, "\n" endings.
std::string certificatePem(const uint8_t* der, size_t length);
// DER bytes of the first certificate in a PEM text; false when there is none.
bool certificateDer(const std::string& pem, std::string* der);
// A stable file name for the certificate in the CA folder.
std::string certificateFileName(const uint8_t* der, size_t length);

}  // namespace platform
