#pragma once
// COM strings and list results of the card components, in and out of UTF-8; every
// temporary copy is sized once or wiped, since PINs and decrypted values pass here.
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"

namespace cardtext {

// UTF-16 (surrogate pairs joined) to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(BSTR text);
std::string utf8(const OLECHAR* text, size_t length);
// UTF-8 to UTF-16; a byte that starts no well-formed sequence becomes U+FFFD.
std::u16string utf16(const std::string& text);

// A new COM string in *out; E_OUTOFMEMORY when it cannot be had.
HRESULT textOut(BSTR* out, const std::string& text);
// A VT_ARRAY | VT_VARIANT of strings in *out.
HRESULT listOut(VARIANT* out, const std::vector<std::string>& items);
// The comma-separated fields of a basic-data record; none for an empty record.
std::vector<std::string> splitFields(const std::string& text);
// The bytes a method works on: base64 of them when bit 0 of the flags is set, else
// the text itself. False when the base64 is malformed.
bool inputBytes(BSTR text, LONG flags, std::string* bytes);

}  // namespace cardtext
