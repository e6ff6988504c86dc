#include "ComText.h"

#include "PelHCAATL/SoftCard/CardCrypto.h"

namespace cardtext {

// UTF-16 (with surrogate pairs) to UTF-8; lone surrogates become U+FFFD. Sized for
// the longest result at once: a PIN converted here leaves no copy in a block that
// growing would have given back.
std::string utf8(const OLECHAR* text, size_t length) {
    std::string out;
    out.reserve(3 * length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8(BSTR text) { return utf8(text, SysStringLen(text)); }

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence becomes U+FFFD.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
        uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool valid = extra < 4 && i + extra < text.size();
        for (size_t k = 1; valid && k <= extra; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            valid = (t >> 6) == 2;
            c = (c << 6) | (t & 0x3F);
        }
        if (!valid || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
            extra = 0;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The wide copy is wiped: the text may be a decrypted value.
HRESULT textOut(BSTR* out, const std::string& text) {
    std::u16string wide = utf16(text);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    softcard::wipe(wide);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// A list result: a VT_ARRAY | VT_VARIANT of strings.
HRESULT listOut(VARIANT* out, const std::vector<std::string>& items) {
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < items.size(); ++i) {
        VARIANT item;
        VariantInit(&item);
        if (FAILED(textOut(&item.bstrVal, items[i]))) {
            SafeArrayDestroy(array);
            return E_OUTOFMEMORY;
        }
        item.vt = VT_BSTR;
        LONG index = static_cast<LONG>(i);
        HRESULT hr = SafeArrayPutElement(array, &index, &item);
        VariantClear(&item);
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
    if (text.empty()) return fields;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

// The bytes a method works on: base64 of them when bit 0 of the flags is set, else the text itself.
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

}  // namespace cardtext
