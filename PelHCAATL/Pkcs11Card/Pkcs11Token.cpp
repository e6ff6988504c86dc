#include "Pkcs11Token.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include "Pkcs11Module.h"

namespace p11card {

namespace {

gnutls_digest_algorithm_t gnutlsDigest(softcard::Hash hash) {
    switch (hash) {
        case softcard::Hash::Sha1:
            return GNUTLS_DIG_SHA1;
        case softcard::Hash::Sha384:
            return GNUTLS_DIG_SHA384;
        case softcard::Hash::Sha512:
            return GNUTLS_DIG_SHA512;
        default:
            return GNUTLS_DIG_SHA256;
    }
}

// Names of the readers this process has seen: one that is gone now went away with
// its card, as a token that is its own reader does when pulled.
std::vector<std::string> seenReaders;

std::string trimmedField(const unsigned char* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// The codes a vanished token or a broken session answers with.
bool cardGone(CK_RV rv) {
    switch (rv) {
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_SLOT_ID_INVALID:
        case CKR_DEVICE_ERROR:
        case CKR_GENERAL_ERROR:
        case CKR_CRYPTOKI_NOT_INITIALIZED:
            return true;
        default:
            return false;
    }
}

long loginCode(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return kCardOk;
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
        case CKR_FUNCTION_CANCELED:  // the PIN pad's cancel key
            return kWrongPin;
        case CKR_PIN_LOCKED:
        case CKR_PIN_EXPIRED:
            return kPinLocked;
        default:
            return cardGone(rv) ? kNoCard : kCryptoFailed;
    }
}

long operationCode(CK_RV rv) { return cardGone(rv) ? kNoCard : rv == CKR_USER_NOT_LOGGED_IN ? kWrongPin : kCryptoFailed; }

bool tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    return moduleFunctions()->C_GetTokenInfo(slot, info) == CKR_OK && (info->flags & CKF_TOKEN_INITIALIZED) != 0;
}

// An attribute's value; false when the object has none or it cannot be read.
bool attribute(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string* value) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    CK_FUNCTION_LIST* f = moduleFunctions();
    if (f->C_GetAttributeValue(session.handle, object, &query, 1) != CKR_OK ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->assign(query.ulValueLen, '\0');
    query.pValue = value->data();
    return f->C_GetAttributeValue(session.handle, object, &query, 1) == CKR_OK;
}

template <typename T>
bool attributeOf(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, T* value) {
    CK_ATTRIBUTE query{type, value, sizeof(T)};
    return moduleFunctions()->C_GetAttributeValue(session.handle, object, &query, 1) == CKR_OK;
}

// Objects matching the template, in the module's order.
std::vector<CK_OBJECT_HANDLE> findObjects(const Session& session, CK_ATTRIBUTE* match, CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_FUNCTION_LIST* f = moduleFunctions();
    if (f->C_FindObjectsInit(session.handle, match, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (f->C_FindObjects(session.handle, batch, 32, &n) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    f->C_FindObjectsFinal(session.handle);
    return found;
}

std::vector<CK_OBJECT_HANDLE> objectsOfClass(const Session& session, CK_OBJECT_CLASS objectClass) {
    CK_ATTRIBUTE match{CKA_CLASS, &objectClass, sizeof objectClass};
    return findObjects(session, &match, 1);
}

// CKA_IDs of the keys of a class that the session sees.
std::vector<std::string> keyIds(const Session& session, CK_OBJECT_CLASS keyClass) {
    std::vector<std::string> ids;
    for (CK_OBJECT_HANDLE key : objectsOfClass(session, keyClass)) {
        std::string id;
        if (attribute(session, key, CKA_ID, &id) && !id.empty()) ids.push_back(id);
    }
    return ids;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the token holds a holder's certificate, looked at through a session of its own.
bool holdsHolder(const Token& token) {
    Session session;
    bool holds = false;
    if (openSession(token, &session) == kCardOk) {
        Holder holder;
        holds = findHolder(session, false, &holder) == kCardOk;
    }
    closeSession(&session);
    return holds;
}

}  // namespace

long listReaders(std::vector<Reader>* readers) {
    readers->clear();
    CK_FUNCTION_LIST* f = moduleFunctions();
    CK_ULONG count = 0;
    if (f == nullptr || f->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return kNoReader;
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0 && f->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return kNoReader;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info{};
        if (f->C_GetSlotInfo(slot, &info) != CKR_OK) continue;
        Reader reader;
        reader.slot = slot;
        reader.name = trimmedField(info.slotDescription, sizeof info.slotDescription);
        std::string base = reader.name;
        for (int n = 2; std::any_of(readers->begin(), readers->end(), [&](const Reader& r) { return r.name == reader.name; });
             ++n)
            reader.name = base + " (" + std::to_string(n) + ")";
        CK_TOKEN_INFO token{};
        reader.hasCard = (info.flags & CKF_TOKEN_PRESENT) != 0 && tokenInfo(slot, &token);
        if (!contains(seenReaders, reader.name)) seenReaders.push_back(reader.name);
        readers->push_back(reader);
    }
    return readers->empty() ? kNoReader : kCardOk;
}

long findToken(const std::string& name, Token* token) {
    std::vector<Reader> readers;
    long code = listReaders(&readers);
    bool named = false;
    for (const Reader& reader : readers) {
        if (!name.empty() && reader.name != name) continue;
        named = true;
        CK_TOKEN_INFO info{};
        if (!reader.hasCard || !tokenInfo(reader.slot, &info)) continue;
        token->slot = reader.slot;
        token->reader = reader.name;
        token->serial = trimmedField(info.serialNumber, sizeof info.serialNumber);
        token->flags = info.flags;
        if (!name.empty() || holdsHolder(*token)) return kCardOk;
    }
    if (name.empty()) return code == kCardOk ? kNoCard : kNoReader;
    return named || contains(seenReaders, name) ? kNoCard : kNoReader;
}

bool refreshFlags(Token* token) {
    CK_TOKEN_INFO info{};
    if (!tokenInfo(token->slot, &info)) return false;
    token->flags = info.flags;
    return true;
}

long triesLeft(const Token& token) {
    if (token.flags & CKF_USER_PIN_LOCKED) return 0;
    if (token.flags & CKF_USER_PIN_FINAL_TRY) return 1;
    if (token.flags & CKF_USER_PIN_COUNT_LOW) return softcard::kMaxRetries - 1;
    return softcard::kMaxRetries;
}

long openSession(const Token& token, Session* session) {
    CK_RV rv = moduleFunctions()->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle);
    if (rv == CKR_OK) return kCardOk;
    session->handle = CK_INVALID_HANDLE;
    return operationCode(rv);
}

void closeSession(Session* session) {
    if (session->handle != CK_INVALID_HANDLE && moduleFunctions() != nullptr)
        moduleFunctions()->C_CloseSession(session->handle);
    session->handle = CK_INVALID_HANDLE;
}

bool sessionAlive(const Session& session) {
    CK_SESSION_INFO info{};
    return session.handle != CK_INVALID_HANDLE && moduleFunctions() != nullptr &&
           moduleFunctions()->C_GetSessionInfo(session.handle, &info) == CKR_OK;
}

long login(const Session& session, const Token& token, const std::string& pin) {
    Token now = token;
    if (!refreshFlags(&now)) return kNoCard;
    if (now.flags & CKF_USER_PIN_LOCKED) return kPinLocked;
    bool pinPad = (now.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (!pinPad && pin.empty()) return kWrongPin;
    CK_FUNCTION_LIST* f = moduleFunctions();
    auto* text = pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    CK_ULONG length = pinPad ? 0 : pin.size();
    CK_RV rv = f->C_Login(session.handle, CKU_USER, text, length);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Another sign session of this process logged the token in: this caller still
        // has to show its own PIN, so log out and in again.
        f->C_Logout(session.handle);
        rv = f->C_Login(session.handle, CKU_USER, text, length);
    }
    return loginCode(rv);
}

long findHolder(const Session& session, bool needKey, Holder* holder) {
    std::vector<std::string> privateIds = keyIds(session, CKO_PRIVATE_KEY);
    std::vector<std::string> publicIds = privateIds.empty() ? keyIds(session, CKO_PUBLIC_KEY) : std::vector<std::string>();
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    for (CK_OBJECT_HANDLE cert : findObjects(session, match, 2)) {
        std::string id, der;
        if (!attribute(session, cert, CKA_ID, &id) || id.empty()) continue;
        // Before the login a token may show no private key: then a public key of the
        // same id pairs, or on a token that shows no key at all the first certificate with an id.
        bool paired = !privateIds.empty()  ? contains(privateIds, id)
                      : !publicIds.empty() ? contains(publicIds, id)
                                           : !needKey;
        if (!paired || !attribute(session, cert, CKA_VALUE, &der) || der.empty()) continue;
        holder->certDer = der;
        holder->id = id;
        holder->key = CK_INVALID_HANDLE;
        if (privateIds.empty()) return needKey ? kNoCard : kCardOk;
        return findKey(session, holder);
    }
    return kNoCard;
}

long findKey(const Session& session, Holder* holder) {
    holder->key = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_ID, const_cast<char*>(holder->id.data()), static_cast<CK_ULONG>(holder->id.size())}};
    std::vector<CK_OBJECT_HANDLE> keys = findObjects(session, match, 2);
    if (keys.empty()) {
        // A session that lost its login (the token was logged out) needs the PIN again.
        CK_SESSION_INFO info{};
        if (moduleFunctions()->C_GetSessionInfo(session.handle, &info) != CKR_OK) return kNoCard;
        return info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION ? kWrongPin : kNoCard;
    }
    holder->key = keys[0];
    CK_BBOOL always = CK_FALSE;
    if (!attributeOf(session, holder->key, CKA_KEY_TYPE, &holder->keyType)) holder->keyType = CKK_RSA;
    holder->alwaysAuthenticate = attributeOf(session, holder->key, CKA_ALWAYS_AUTHENTICATE, &always) && always;
    return kCardOk;
}

bool readData(const Session& session, const std::string& label, std::string* value) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    std::vector<CK_OBJECT_HANDLE> found = findObjects(session, match, 2);
    if (found.empty()) return false;
    if (!attribute(session, found[0], CKA_VALUE, value)) value->clear();
    return true;
}

bool digestOf(softcard::Hash hash, const std::string& data, std::string* digest) {
    gnutls_digest_algorithm_t algorithm = gnutlsDigest(hash);
    unsigned char out[64];
    if (gnutls_hash_fast(algorithm, data.data(), data.size(), out) < 0) return false;
    digest->assign(reinterpret_cast<char*>(out), gnutls_hash_get_len(algorithm));
    return true;
}

long signDigest(const Session& session, const Holder& holder, softcard::Hash hash, const std::string& digest,
                const std::string* pin, std::string* signature) {
    gnutls_digest_algorithm_t algorithm = gnutlsDigest(hash);
    if (digest.size() != gnutls_hash_get_len(algorithm)) return kBadInput;
    if (holder.key == CK_INVALID_HANDLE) return kNoCard;
    std::string input;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (holder.keyType == CKK_EC) {
        mechanism.mechanism = CKM_ECDSA;
        input = digest;
    } else if (holder.keyType == CKK_RSA) {
        gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                          static_cast<unsigned>(digest.size())};
        gnutls_datum_t info{};
        if (gnutls_encode_ber_digest_info(algorithm, &in, &info) < 0) return kCryptoFailed;
        input.assign(reinterpret_cast<char*>(info.data), info.size);
        gnutls_free(info.data);
    } else {
        return kCryptoFailed;
    }
    CK_FUNCTION_LIST* f = moduleFunctions();
    // A key that asks for the PIN at each use is answered right after the sign
    // operation starts: by the PIN pad, or with the PIN of this call.
    bool pinPad = false;
    if (holder.alwaysAuthenticate) {
        CK_SESSION_INFO info{};
        CK_TOKEN_INFO token{};
        if (f->C_GetSessionInfo(session.handle, &info) == CKR_OK && f->C_GetTokenInfo(info.slotID, &token) == CKR_OK)
            pinPad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        if (!pinPad && (pin == nullptr || pin->empty())) return kWrongPin;
    }
    CK_RV rv = f->C_SignInit(session.handle, &mechanism, holder.key);
    if (rv == CKR_OK && holder.alwaysAuthenticate) {
        auto* text = pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data()));
        rv = f->C_Login(session.handle, CKU_CONTEXT_SPECIFIC, text, pinPad ? 0 : pin->size());
        if (rv != CKR_OK) return loginCode(rv);
    }
    CK_ULONG size = 0;
    auto* data = reinterpret_cast<CK_BYTE*>(input.data());
    if (rv == CKR_OK) rv = f->C_Sign(session.handle, data, input.size(), nullptr, &size);
    std::string raw(size, '\0');
    if (rv == CKR_OK) rv = f->C_Sign(session.handle, data, input.size(), reinterpret_cast<CK_BYTE*>(raw.data()), &size);
    if (rv != CKR_OK) return operationCode(rv);
    raw.resize(size);
    if (holder.keyType != CKK_EC) {
        *signature = raw;
        return kCardOk;
    }
    // The token gives r and s side by side; X.509 and CMS carry them as a DER SEQUENCE.
    if (raw.empty() || raw.size() % 2 != 0) return kCryptoFailed;
    size_t half = raw.size() / 2;
    gnutls_datum_t r{reinterpret_cast<unsigned char*>(raw.data()), static_cast<unsigned>(half)};
    gnutls_datum_t s{reinterpret_cast<unsigned char*>(raw.data() + half), static_cast<unsigned>(half)};
    gnutls_datum_t der{};
    if (gnutls_encode_rs_value(&der, &r, &s) < 0) return kCryptoFailed;
    signature->assign(reinterpret_cast<char*>(der.data), der.size);
    gnutls_free(der.data);
    return kCardOk;
}

long decrypt(const Session& session, const Holder& holder, const std::string& cipher, std::string* plain) {
    if (holder.key == CK_INVALID_HANDLE) return kNoCard;
    if (holder.keyType != CKK_RSA) return kCryptoFailed;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_FUNCTION_LIST* f = moduleFunctions();
    auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(cipher.data()));
    CK_RV rv = f->C_DecryptInit(session.handle, &mechanism, holder.key);
    // Room for the largest plain text the key can give: the cipher text's length.
    std::string out(cipher.size(), '\0');
    CK_ULONG size = out.size();
    if (rv == CKR_OK) rv = f->C_Decrypt(session.handle, in, cipher.size(), reinterpret_cast<CK_BYTE*>(out.data()), &size);
    if (rv == CKR_OK) plain->assign(out.data(), std::min<size_t>(size, out.size()));
    softcard::wipe(out);
    return rv == CKR_OK ? kCardOk : operationCode(rv);
}

}  // namespace p11card
