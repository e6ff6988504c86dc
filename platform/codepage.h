#pragma once
// Text in a Windows code page other than the locale's, converted to UTF-8.
#include <cstddef>
#include <string>

namespace platform {

// Converts length bytes of the code page (950: Big5) to UTF-8. Bytes the code page
// has no character for come out as "?", as the Windows conversion writes them.
// False when the code page is not available at all.
bool codePageToUtf8(int codePage, const char* text, size_t length, std::string* out);

}  // namespace platform
