// The in-process server exports of the card component over PKCS#11.
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "Pkcs11Card.h"
#include "Pkcs11Module.h"
#include "platform/com/com.h"
#include "platform/dynlib.h"

namespace {

// One factory for the one class; it lives as long as the library.
struct Pkcs11CardFactory final : IClassFactory {
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // An object exists only with its module: when the module cannot be had the
    // creation fails, and the next one tries again.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        std::string why;
        if (!p11card::moduleAttach(&why)) return E_FAIL;
        auto* card = new (std::nothrow) p11card::Pkcs11Card();
        if (card == nullptr) {
            p11card::moduleDetach();
            return E_OUTOFMEMORY;
        }
        HRESULT hr = card->QueryInterface(riid, object);
        card->Release();
        return hr;
    }
    HRESULT LockServer(int lock) override {
        if (lock)
            ++p11card::serverLocks;
        else
            --p11card::serverLocks;
        return S_OK;
    }
};

Pkcs11CardFactory factory;

}  // namespace

extern "C" {

COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_PelHCAATL)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

COM_EXPORT HRESULT DllCanUnloadNow() {
    return p11card::liveObjects == 0 && p11card::serverLocks == 0 ? S_OK : S_FALSE;
}

COM_EXPORT HRESULT DllRegisterServer() {
    std::string self = platform::libraryPathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    if (self.empty()) return SELFREG_E_CLASS;
    std::error_code error;
    std::string whole = std::filesystem::absolute(self, error).lexically_normal().string();
    if (error) return SELFREG_E_CLASS;
    return comRegisterClass(CLSID_PelHCAATL, whole.c_str());
}

COM_EXPORT HRESULT DllUnregisterServer() { return comUnregisterClass(CLSID_PelHCAATL); }

}  // extern "C"
