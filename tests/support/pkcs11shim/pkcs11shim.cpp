// A PKCS#11 module for tests that passes every call to another module (SoftHSM2) and
// adds what that one lacks: a PIN try counter that runs down to a locked PIN, shown in
// the token flags, and a PIN pad. Set up through the environment of the process that
// loads it:
//   KESTROVAN_SHIM_TARGET  the module to pass the calls to
//   KESTROVAN_SHIM_STATE   a folder holding "tries" (tries left, 3 when missing) and,
//                          when the token is to have a PIN pad, "pinpad" (what the
//                          user types on it)
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr long kTries = 3;

CK_FUNCTION_LIST* target = nullptr;
CK_FUNCTION_LIST shim;

std::string stateFile(const char* name) {
    const char* folder = std::getenv("KESTROVAN_SHIM_STATE");
    return folder ? std::string(folder) + "/" + name : std::string();
}

bool readState(const char* name, std::string* text) {
    std::ifstream in(stateFile(name));
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return true;
}

long tries() {
    std::string text;
    return readState("tries", &text) ? std::strtol(text.c_str(), nullptr, 10) : kTries;
}

void setTries(long left) { std::ofstream(stateFile("tries")) << left << "\n"; }

CK_RV shimGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    long left = tries();
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (left < kTries) info->flags |= CKF_USER_PIN_COUNT_LOW;
    if (left == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (left <= 0) info->flags |= CKF_USER_PIN_LOCKED;
    std::string typed;
    if (readState("pinpad", &typed)) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return CKR_OK;
}

CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
    if (user != CKU_USER) return target->C_Login(session, user, pin, length);
    long left = tries();
    if (left <= 0) return CKR_PIN_LOCKED;
    std::string typed;
    if (readState("pinpad", &typed)) {
        // A PIN pad takes no PIN from the caller.
        if (pin != nullptr) return CKR_ARGUMENTS_BAD;
        pin = reinterpret_cast<CK_UTF8CHAR*>(typed.data());
        length = typed.size();
    }
    CK_RV rv = target->C_Login(session, user, pin, length);
    if (rv == CKR_PIN_INCORRECT) setTries(left - 1);
    if (rv == CKR_OK && left != kTries) setTries(kTries);
    return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (target == nullptr) {
        const char* path = std::getenv("KESTROVAN_SHIM_TARGET");
        void* library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
        if (get == nullptr || get(&target) != CKR_OK) return CKR_GENERAL_ERROR;
        shim = *target;
        shim.C_GetTokenInfo = shimGetTokenInfo;
        shim.C_Login = shimLogin;
    }
    *list = &shim;
    return CKR_OK;
}
