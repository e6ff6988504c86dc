#include "ComText.h"

#include "PelHCAATL/SoftCard/CardCrypto.h"

namespace p11card {

namespace {

void appendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        return;
    }
    int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
    out->push_back(static_cast<char>(lead[tail] | (c >> (6 * tail))));
    for (int k = tail - 1; k >= 0; --k) out->push_back(static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F)));
}

}  // namespace

std::string utf8(BSTR text) {
    std::string out;
    UINT length = SysStringLen(text);
    for (UINT i = 0; i < length; ++i) {
        uint32_t c = text[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(&out, c);
    }
    return out;
}

std::u16string utf16(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t tail = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
        uint32_t c = tail == 0 ? b : b & (0x3F >> tail);
        bool valid = tail < 4 && i + tail < text.size();
        for (size_t k = 1; valid && k <= tail; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            valid = (t >> 6) == 2;
            c = (c << 6) | (t & 0x3F);
        }
        if (!valid || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
            tail = 0;
        }
        i += tail + 1;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

HRESULT textOut(BSTR* out, const std::string& text) {
    std::u16string wide = utf16(text);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT listOut(VARIANT* out, const std::vector<std::string>& items) {
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < items.size(); ++i) {
        VARIANT item;
        VariantInit(&item);
        HRESULT hr = textOut(&item.bstrVal, items[i]);
        if (SUCCEEDED(hr)) {
            item.vt = VT_BSTR;
            LONG index = static_cast<LONG>(i);
            hr = SafeArrayPutElement(array, &index, &item);
            VariantClear(&item);
        }
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
}

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (!text.empty()) {
        size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

bool inputBytes(BSTR text, LONG flags, std::string* bytes) {
    std::string plain = utf8(text);
    if ((flags & 1) == 0) {
        *bytes = std::move(plain);
        return true;
    }
    bool ok = softcard::base64Decode(plain, bytes);
    softcard::wipe(plain);
    return ok;
}

}  // namespace p11card
