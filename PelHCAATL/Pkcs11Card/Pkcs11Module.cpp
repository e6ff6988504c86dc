#include "Pkcs11Module.h"

#include <cstdio>

#include "ModuleConf.h"
#include "platform/dynlib.h"
#include "platform/resolve.h"

namespace p11card {

namespace {

// Owned by this file; guarded by moduleLock().
struct ModuleState {
    platform::DynamicLibrary library{nullptr};
    CK_FUNCTION_LIST* functions = nullptr;
    bool initialised = false;  // by us: another user of the module in the process finalises its own
    long users = 0;
    long signSessions = 0;
};

ModuleState state;

CK_RV initialise() {
    CK_C_INITIALIZE_ARGS args{};
    // The module may make threads of its own and must lock with the system's primitives.
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = state.functions->C_Initialize(&args);
    state.initialised = rv == CKR_OK;
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

void unload() {
    if (state.initialised) state.functions->C_Finalize(nullptr);
    state.initialised = false;
    state.functions = nullptr;
    platform::libraryClose(&state.library);
}

bool load(std::string* why) {
    std::string path;
    if (!chooseModule(&path, why)) return false;
    if (!platform::libraryOpen(&state.library, path.c_str())) {
        *why = path + ": " + platform::libraryError();
        return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(platform::librarySymbol(&state.library, "C_GetFunctionList"));
    // The lookup also searches the libraries this one depends on: the entry must be
    // the named file's own, not that of a PKCS#11 library it happens to link.
    bool own = getList != nullptr &&
               platform::resolvedPath(platform::libraryPathOf(reinterpret_cast<const void*>(getList)).c_str()) == path;
    CK_FUNCTION_LIST* functions = nullptr;
    if (!own || getList(&functions) != CKR_OK || functions == nullptr) {
        *why = path + ": not a PKCS#11 module";
        platform::libraryClose(&state.library);
        return false;
    }
    state.functions = functions;
    CK_RV rv = initialise();
    if (rv != CKR_OK) {
        char text[96];
        std::snprintf(text, sizeof text, ": the module's initialisation failed (0x%lX)", static_cast<unsigned long>(rv));
        *why = path + text;
        unload();
        return false;
    }
    return true;
}

}  // namespace

std::mutex& moduleLock() {
    static std::mutex lock;
    return lock;
}

bool moduleAttach(std::string* why) {
    std::lock_guard<std::mutex> hold(moduleLock());
    if (state.users == 0 && !load(why)) {
        // Said where someone can see it: the caller only learns that creation failed.
        std::fprintf(stderr, "PelHCAATL: no PKCS#11 module: %s\n", why->c_str());
        return false;
    }
    ++state.users;
    return true;
}

void moduleDetach() {
    std::lock_guard<std::mutex> hold(moduleLock());
    if (state.users > 0 && --state.users == 0) {
        state.signSessions = 0;
        unload();
    }
}

CK_FUNCTION_LIST* moduleFunctions() { return state.functions; }

bool moduleRefresh() {
    if (state.functions == nullptr || state.signSessions > 0) return false;
    if (state.initialised) state.functions->C_Finalize(nullptr);
    state.initialised = false;
    return initialise() == CKR_OK && state.initialised;
}

void signSessionOpened() { ++state.signSessions; }
void signSessionClosed() {
    if (state.signSessions > 0) --state.signSessions;
}

}  // namespace p11card
