#include "Pkcs11Card.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "PelHCAATL/ComText.h"
#include "PelHCAATL/SignedFiles.h"
#include "Pkcs11Module.h"

namespace p11card {

using namespace cardtext;

std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

namespace {

using Lock = std::lock_guard<std::mutex>;
using softcard::base64Decode;
using softcard::base64Encode;
using softcard::CertField;
using softcard::Hash;
using softcard::wipe;

// A session opened for one call, closed when the call is over (declared after the
// module lock, so that it closes while the lock is still held).
struct CallSession : Session {
    ~CallSession() { closeSession(this); }
};

const char* const kSignaturePlaceholder = "<SignatureValue Id=\"%s\"/>";

std::string placeholderFor(const std::string& id) {
    std::string mark = kSignaturePlaceholder;
    return mark.replace(mark.find("%s"), 2, id);
}

// The card's type: its "type" data object as a number, 0 when it has none.
long cardType(const Session& session) {
    std::string text;
    return readData(session, "type", &text) ? std::strtol(text.c_str(), nullptr, 10) : 0;
}

std::string subjectOf(const std::string& der) {
    std::string subject;
    softcard::certificateField(der, CertField::Subject, &subject);
    return subject;
}

}  // namespace

Pkcs11Card::Pkcs11Card() { ++liveObjects; }

Pkcs11Card::~Pkcs11Card() {
    {
        Lock hold(moduleLock());
        closeSignSession();
    }
    moduleDetach();
    --liveObjects;
}

HRESULT Pkcs11Card::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IPelHCAATL) {
        *object = static_cast<IPelHCAATL*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG Pkcs11Card::AddRef() { return ++references_; }

ULONG Pkcs11Card::Release() {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT Pkcs11Card::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT Pkcs11Card::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
}

// Late binding is not offered: callers use the method table.
HRESULT Pkcs11Card::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    for (UINT i = 0; i < count; ++i) ids[i] = -1;
    return DISP_E_UNKNOWNNAME;
}

HRESULT Pkcs11Card::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) { return E_NOTIMPL; }

// ---- cards, sessions and the PIN

void Pkcs11Card::closeSignSession() {
    if (!signSession_) return;
    closeSession(&session_.session);
    session_ = OpenCard{};
    signSession_ = false;
    signSessionClosed();
}

long Pkcs11Card::findCard(const std::string& reader, Token* token) {
    long code = findToken(reader, token);
    // A module that reads its tokens only when it starts sees a token added or removed
    // since then once it starts again.
    if (code != kCardOk && moduleRefresh()) code = findToken(reader, token);
    return code;
}

long Pkcs11Card::openCard(BSTR readername, BSTR pincode, OpenCard* card) {
    long code = findCard(utf8(readername), &card->token);
    if (code != kCardOk) return code;
    lastReader_ = card->token.reader;
    code = openSession(card->token, &card->session);
    if (code == kCardOk) {
        std::string pin = utf8(pincode);
        code = login(card->session, card->token, pin);
        wipe(pin);
    }
    if (code == kCardOk) code = findHolder(card->session, true, &card->holder);
    if (code != kCardOk) closeSession(&card->session);
    return code;
}

HRESULT Pkcs11Card::signWith(OpenCard* card, BSTR pincode, BSTR bData, LONG iFlags, LONG iHashFlag, bool digest,
                             BSTR* result) {
    Hash hash;
    std::string data, signature;
    if (!softcard::hashFromFlag(iHashFlag, &hash) || !inputBytes(bData, iFlags, &data)) {
        lastCode_ = kBadInput;
        return textOut(result, "");
    }
    std::string hashed;
    if (!digest && !digestOf(hash, data, &hashed)) {
        lastCode_ = kCryptoFailed;
    } else {
        std::string pin = pincode != nullptr ? utf8(pincode) : std::string();
        lastCode_ = signDigest(card->session, card->holder, hash, digest ? data : hashed, pincode ? &pin : nullptr,
                               &signature);
        wipe(pin);
    }
    wipe(data);
    wipe(hashed);
    return textOut(result, lastCode_ == kCardOk ? base64Encode(signature) : "");
}

HRESULT Pkcs11Card::HCA_GetErrorCode(LONG* result) {
    if (result == nullptr) return E_POINTER;
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

HRESULT Pkcs11Card::HCA_GetCardSN(BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    lastCode_ = findCard("", &token);
    return textOut(result, lastCode_ == kCardOk ? token.serial : "");
}

HRESULT Pkcs11Card::HCA_GetCardType(BSTR readername, LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    CallSession session;
    lastCode_ = findCard(utf8(readername), &token);
    if (lastCode_ == kCardOk) lastCode_ = openSession(token, &session);
    *result = lastCode_ == kCardOk ? static_cast<LONG>(cardType(session)) : -1;
    return S_OK;
}

HRESULT Pkcs11Card::HCA_GetCardInfo(VARIANT* result) { return cardInfo(nullptr, result); }

HRESULT Pkcs11Card::HCA_GetCardInfoByReader(BSTR readername, LONG, VARIANT* result) {
    return cardInfo(readername, result);
}

// Reader, card serial number, card type and certificate subject.
HRESULT Pkcs11Card::cardInfo(BSTR readername, VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    CallSession session;
    Holder holder;
    lastCode_ = findCard(utf8(readername), &token);
    if (lastCode_ == kCardOk) lastCode_ = openSession(token, &session);
    if (lastCode_ == kCardOk) lastCode_ = findHolder(session, false, &holder);
    std::vector<std::string> info;
    if (lastCode_ == kCardOk)
        info = {token.reader, token.serial, std::to_string(cardType(session)), subjectOf(holder.certDer)};
    return listOut(result, info);
}

HRESULT Pkcs11Card::HCA_GetRecord(BSTR readername, BSTR strLabel, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    CallSession session;
    std::string value;
    lastCode_ = findCard(utf8(readername), &token);
    if (lastCode_ == kCardOk) lastCode_ = openSession(token, &session);
    if (lastCode_ == kCardOk && !readData(session, utf8(strLabel), &value)) lastCode_ = kBadInput;
    return textOut(result, lastCode_ == kCardOk ? value : "");
}

HRESULT Pkcs11Card::basicData(const char* label, BSTR readername, VARIANT* list, BSTR* text) {
    if (list == nullptr && text == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    CallSession session;
    std::string fields;
    lastCode_ = findCard(readername != nullptr ? utf8(readername) : "", &token);
    if (lastCode_ == kCardOk) lastCode_ = openSession(token, &session);
    if (lastCode_ == kCardOk) readData(session, label, &fields);
    if (list != nullptr) return listOut(list, splitFields(fields));
    return textOut(text, fields);
}

HRESULT Pkcs11Card::HCA_GetHCBasicData(VARIANT* result) { return basicData("HC", nullptr, result, nullptr); }
HRESULT Pkcs11Card::HCA_HPCBasicDataByReader(BSTR readername, LONG, VARIANT* result) {
    return basicData("HPC", readername, result, nullptr);
}
HRESULT Pkcs11Card::HCA_GetHCBasicDataByReader(BSTR readername, LONG, VARIANT* result) {
    return basicData("HC", readername, result, nullptr);
}
HRESULT Pkcs11Card::HCA_GetHOPBasicDataByReader(BSTR readername, LONG, VARIANT* result) {
    return basicData("HOP", readername, result, nullptr);
}
HRESULT Pkcs11Card::HCA_GetHOPBasicDataStringByReader(BSTR readername, LONG, BSTR* result) {
    return basicData("HOP", readername, nullptr, result);
}
HRESULT Pkcs11Card::HCA_GetHCBasicDataStringByReader(BSTR readername, LONG, BSTR* result) {
    return basicData("HC", readername, nullptr, result);
}
HRESULT Pkcs11Card::HCA_GetHPCBasicDataStringByReader(BSTR readername, LONG, BSTR* result) {
    return basicData("HPC", readername, nullptr, result);
}

// Reader lists are taken afresh: a module that reads its tokens only when it starts
// shows the ones added or removed since.
HRESULT Pkcs11Card::readerList(LONG iFlags, std::vector<std::string>* names) {
    Lock hold(moduleLock());
    moduleRefresh();
    std::vector<Reader> readers;
    listReaders(&readers);
    for (const Reader& reader : readers)
        if ((iFlags & 1) == 0 || reader.hasCard) names->push_back(reader.name);
    lastCode_ = names->empty() ? kNoReader : kCardOk;
    return S_OK;
}

HRESULT Pkcs11Card::HCA_ListReaders(VARIANT* result) { return HCA_GetReaderNames(0, result); }

HRESULT Pkcs11Card::HCA_GetReaderNames(LONG iFlags, VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    std::vector<std::string> names;
    readerList(iFlags, &names);
    return listOut(result, names);
}

HRESULT Pkcs11Card::HCA_GetReaderName(LONG flag, LONG* result) {
    if (result == nullptr) return E_POINTER;
    std::vector<std::string> names;
    readerList(flag, &names);
    lastCode_ = kCardOk;
    *result = static_cast<LONG>(names.size());
    return S_OK;
}

HRESULT Pkcs11Card::HCA_GetReaderNamesString(LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    std::vector<std::string> names;
    readerList(iFlags, &names);
    std::string text;
    for (const std::string& name : names) text += name + ";";
    return textOut(result, text);
}

HRESULT Pkcs11Card::HCA_GetCertificateByReader(BSTR readername, BSTR pincode, LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    CallSession session;
    Holder holder;
    lastCode_ = findCard(utf8(readername), &token);
    if (lastCode_ == kCardOk) {
        lastReader_ = token.reader;
        lastCode_ = openSession(token, &session);
    }
    // The certificate is public: a PIN is checked only when one is given.
    if (lastCode_ == kCardOk && SysStringLen(pincode) > 0) {
        std::string pin = utf8(pincode);
        lastCode_ = login(session, token, pin);
        wipe(pin);
    }
    if (lastCode_ == kCardOk) lastCode_ = findHolder(session, false, &holder);
    if (lastCode_ != kCardOk) return textOut(result, "");
    return textOut(result, (iFlags & 1) ? softcard::certificatePem(holder.certDer) : base64Encode(holder.certDer));
}

HRESULT Pkcs11Card::HCA_SignByReader(BSTR readername, BSTR pincode, BSTR bData, LONG iFlags, LONG iHashFlag,
                                     BSTR* result) {
    return callSign(readername, pincode, bData, iFlags, iHashFlag, false, result);
}

HRESULT Pkcs11Card::HCA_PureSignByReader(BSTR readername, BSTR pincode, BSTR bData, LONG iFlags, LONG iHashFlag,
                                         BSTR* result) {
    return callSign(readername, pincode, bData, iFlags, iHashFlag, true, result);
}

HRESULT Pkcs11Card::callSign(BSTR readername, BSTR pincode, BSTR bData, LONG iFlags, LONG iHashFlag, bool digest,
                             BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    OpenCard card;
    lastCode_ = openCard(readername, pincode, &card);
    if (lastCode_ != kCardOk) return textOut(result, "");
    HRESULT hr = signWith(&card, pincode, bData, iFlags, iHashFlag, digest, result);
    closeSession(&card.session);
    return hr;
}

HRESULT Pkcs11Card::HCA_GetRetryCounter(LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    Token token;
    long code = findCard(lastReader_, &token);
    if (code != kCardOk && !lastReader_.empty()) code = findCard("", &token);
    lastCode_ = code;
    *result = code == kCardOk ? static_cast<LONG>(triesLeft(token)) : -1;
    return S_OK;
}

HRESULT Pkcs11Card::HCA_DecryptByReader(BSTR readername, BSTR pincode, BSTR bCipher, LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    OpenCard card;
    std::string cipher, plain;
    lastCode_ = openCard(readername, pincode, &card);
    if (lastCode_ == kCardOk) {
        lastCode_ = base64Decode(utf8(bCipher), &cipher) ? decrypt(card.session, card.holder, cipher, &plain) : kBadInput;
        closeSession(&card.session);
    }
    std::string text = lastCode_ != kCardOk ? "" : (iFlags & 1) ? base64Encode(plain) : plain;
    HRESULT hr = textOut(result, text);
    wipe(plain);
    wipe(text);
    return hr;
}

// ---- sign sessions: the card's session stays open and logged in until the final call

HRESULT Pkcs11Card::HCA_SignInitByReader(BSTR readername, BSTR pincode, LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    closeSignSession();
    lastCode_ = openCard(readername, pincode, &session_);
    if (lastCode_ == kCardOk) {
        signSession_ = true;
        signSessionOpened();
    }
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

HRESULT Pkcs11Card::HCA_SignUpdate(BSTR bData, LONG iFlags, LONG iHashFlag, BSTR* result) {
    return sessionSign(bData, iFlags, iHashFlag, false, result);
}

HRESULT Pkcs11Card::HCA_PureSignUpdate(BSTR bData, LONG iFlags, LONG iHashFlag, BSTR* result) {
    return sessionSign(bData, iFlags, iHashFlag, true, result);
}

HRESULT Pkcs11Card::sessionSign(BSTR bData, LONG iFlags, LONG iHashFlag, bool digest, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    lastCode_ = signSession_ ? findKey(session_.session, &session_.holder) : kNoSession;
    if (lastCode_ != kCardOk) return textOut(result, "");
    return signWith(&session_, nullptr, bData, iFlags, iHashFlag, digest, result);
}

HRESULT Pkcs11Card::HCA_SignFinal(LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    lastCode_ = signSession_ ? kCardOk : kNoSession;
    closeSignSession();
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

HRESULT Pkcs11Card::HCA_GetInitCertificate(BSTR* result) {
    if (result == nullptr) return E_POINTER;
    lastCode_ = signSession_ ? kCardOk : kNoSession;
    return textOut(result, signSession_ ? base64Encode(session_.holder.certDer) : "");
}

HRESULT Pkcs11Card::DetectReplug(LONG, LONG, LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    if (!signSession_) {
        lastCode_ = kNoSession;
        *result = static_cast<LONG>(kNoSession);
        return S_OK;
    }
    Token now = session_.token;
    bool same = sessionAlive(session_.session) && refreshFlags(&now);
    if (same) {
        Token check;
        same = findToken(session_.token.reader, &check) == kCardOk && check.serial == session_.token.serial;
    }
    lastCode_ = kCardOk;
    *result = same ? 0 : 1;
    return S_OK;
}

// ---- XML templates

std::string Pkcs11Card::signTemplate(OpenCard* card, BSTR pincode, BSTR bstrXML, BSTR bstrSignId, LONG iFlags) {
    Hash hash;
    std::string xml = utf8(bstrXML), id = utf8(bstrSignId);
    std::string mark = placeholderFor(id);
    size_t at = xml.find(mark);
    if (id.empty() || at == std::string::npos || !softcard::hashFromFlag(iFlags, &hash)) {
        lastCode_ = kBadInput;
        return {};
    }
    // The signature covers the template without its placeholder.
    std::string covered = xml, digest, signature;
    covered.erase(at, mark.size());
    if (!digestOf(hash, covered, &digest)) {
        lastCode_ = kCryptoFailed;
        return {};
    }
    std::string pin = pincode != nullptr ? utf8(pincode) : std::string();
    lastCode_ = signDigest(card->session, card->holder, hash, digest, pincode ? &pin : nullptr, &signature);
    wipe(pin);
    if (lastCode_ != kCardOk) return {};
    return xml.replace(at, mark.size(),
                       "<SignatureValue Id=\"" + id + "\">" + base64Encode(signature) + "</SignatureValue>");
}

// Only inside the folder meant for signed files, never through a link: a name outside it
// is bad input, whatever the adapter checked before.
long Pkcs11Card::writeSigned(BSTR bstrOutFIle, const std::string& xml) {
    SignedFileWrite written = writeSignedFile(utf8(bstrOutFIle), xml);
    return written == SignedFileWrite::Written ? kCardOk
           : written == SignedFileWrite::Refused ? kBadInput
                                                 : softcard::kWriteFailed;
}

HRESULT Pkcs11Card::HCA_XMLSignTemplateByReader(BSTR readername, BSTR pincode, BSTR bstrXML, BSTR bstrSignId,
                                                LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    OpenCard card;
    std::string signedXml;
    lastCode_ = openCard(readername, pincode, &card);
    if (lastCode_ == kCardOk) signedXml = signTemplate(&card, pincode, bstrXML, bstrSignId, iFlags);
    closeSession(&card.session);
    return textOut(result, signedXml);
}

HRESULT Pkcs11Card::HCA_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    if (!signSession_) {
        lastCode_ = kNoSession;
        return textOut(result, "");
    }
    lastCode_ = findKey(session_.session, &session_.holder);
    return textOut(result, lastCode_ == kCardOk ? signTemplate(&session_, nullptr, bstrXML, bstrSignId, iFlags) : "");
}

HRESULT Pkcs11Card::HCA_XMLSignTemplate2FileByReader(BSTR readername, BSTR pincode, BSTR bstrXML, BSTR bstrSignId,
                                                     BSTR bstrOutFIle, LONG iFlags, LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    OpenCard card;
    lastCode_ = openCard(readername, pincode, &card);
    if (lastCode_ == kCardOk) {
        std::string signedXml = signTemplate(&card, pincode, bstrXML, bstrSignId, iFlags);
        if (lastCode_ == kCardOk) lastCode_ = writeSigned(bstrOutFIle, signedXml);
    }
    closeSession(&card.session);
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

HRESULT Pkcs11Card::HCA_XMLSignTemplate2FileUpdate(BSTR bstrXML, BSTR bstrSignId, BSTR bstrOutFIle, LONG iFlags,
                                                   LONG* result) {
    if (result == nullptr) return E_POINTER;
    Lock hold(moduleLock());
    lastCode_ = signSession_ ? findKey(session_.session, &session_.holder) : kNoSession;
    if (lastCode_ == kCardOk) {
        std::string signedXml = signTemplate(&session_, nullptr, bstrXML, bstrSignId, iFlags);
        if (lastCode_ == kCardOk) lastCode_ = writeSigned(bstrOutFIle, signedXml);
    }
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

// ---- work that needs no card: certificates, PEM, verification, PKCS#7, encryption

HRESULT Pkcs11Card::HCA_Encode(BSTR strData, VARIANT strPemTitle, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    std::string title = strPemTitle.vt == VT_BSTR ? utf8(strPemTitle.bstrVal) : "";
    std::string der;
    bool ok = base64Decode(utf8(strData), &der) && !der.empty();
    std::string pem = ok ? softcard::pemEncode(title.empty() ? "CERTIFICATE" : title, der) : "";
    lastCode_ = pem.empty() ? kBadInput : kCardOk;
    return textOut(result, pem);
}

HRESULT Pkcs11Card::HCA_Decode(BSTR strEncoded, VARIANT strPemTitle, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    std::string title = strPemTitle.vt == VT_BSTR ? utf8(strPemTitle.bstrVal) : "";
    std::string der;
    bool ok = softcard::pemDecode(title, utf8(strEncoded), &der);
    lastCode_ = ok ? kCardOk : kBadInput;
    return textOut(result, ok ? base64Encode(der) : "");
}

HRESULT Pkcs11Card::certificateText(BSTR strCert, LONG iFlags, int field, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    std::string der, text;
    Hash hash;
    bool ok = softcard::certificateDer(utf8(strCert), &der) &&
              (field < 0 ? softcard::hashFromFlag(iFlags, &hash) && softcard::certificateDigest(der, hash, &text)
                         : softcard::certificateField(der, static_cast<CertField>(field), &text));
    lastCode_ = ok ? kCardOk : kBadInput;
    return textOut(result, ok ? text : "");
}

HRESULT Pkcs11Card::HCA_GetCertSerialNumber(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, static_cast<int>(CertField::Serial), result);
}
HRESULT Pkcs11Card::HCA_GetCertSubject(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, static_cast<int>(CertField::Subject), result);
}
HRESULT Pkcs11Card::HCA_GetCertIssuer(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, static_cast<int>(CertField::Issuer), result);
}
HRESULT Pkcs11Card::HCA_GetCertNotBefore(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, static_cast<int>(CertField::NotBefore), result);
}
HRESULT Pkcs11Card::HCA_GetCertNotAfter(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, static_cast<int>(CertField::NotAfter), result);
}
HRESULT Pkcs11Card::HCA_GetCertDigest(BSTR strCert, LONG iFlags, BSTR* result) {
    return certificateText(strCert, iFlags, -1, result);
}

HRESULT Pkcs11Card::HCA_Verify(BSTR strCert, BSTR strSignature, BSTR pData, LONG iFlags, LONG* result) {
    if (result == nullptr) return E_POINTER;
    std::string der, signature, data;
    if (!softcard::certificateDer(utf8(strCert), &der) || !base64Decode(utf8(strSignature), &signature) ||
        !inputBytes(pData, iFlags, &data))
        lastCode_ = kBadInput;
    else
        lastCode_ = softcard::verifyData(der, data, signature) ? kCardOk : kCryptoFailed;
    *result = static_cast<LONG>(lastCode_);
    return S_OK;
}

HRESULT Pkcs11Card::HCA_GeneratePKCS7(BSTR signature, BSTR cert, BSTR data, LONG flag, LONG iHashFlag,
                                      BSTR* result) {
    if (result == nullptr) return E_POINTER;
    Hash hash;
    std::string der, sig, bytes, pkcs7;
    bool ok = softcard::hashFromFlag(iHashFlag, &hash) && softcard::certificateDer(utf8(cert), &der) &&
              base64Decode(utf8(signature), &sig) && inputBytes(data, flag, &bytes);
    if (!ok) {
        lastCode_ = kBadInput;
        return textOut(result, "");
    }
    ok = softcard::buildPkcs7(der, bytes, sig, hash, (flag & 2) != 0, &pkcs7);
    wipe(bytes);
    lastCode_ = ok ? kCardOk : kCryptoFailed;
    return textOut(result, ok ? base64Encode(pkcs7) : "");
}

HRESULT Pkcs11Card::SetCodePage(LONG codepage) {
    if (codepage < 0) return E_INVALIDARG;
    codePage_ = codepage;
    lastCode_ = kCardOk;
    return S_OK;
}

HRESULT Pkcs11Card::HCA_Encrypt(BSTR strCert, BSTR bData, LONG iFlags, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    std::string der, plain, cipher;
    bool ok = softcard::certificateDer(utf8(strCert), &der) && inputBytes(bData, iFlags, &plain);
    lastCode_ = ok ? (softcard::encryptTo(der, plain, &cipher) ? kCardOk : kCryptoFailed) : kBadInput;
    wipe(plain);
    return textOut(result, lastCode_ == kCardOk ? base64Encode(cipher) : "");
}

}  // namespace p11card
