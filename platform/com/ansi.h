#pragma once
// Text in the system's ANSI code page, which here is the character set of the
// process locale (LC_CTYPE), as COM strings.
#include "platform/com/bstr.h"

// Makes the ANSI code page the character set of the user's locale (LC_CTYPE as the
// environment names it). A program calls it once, first thing, before it starts any
// thread. Where the environment names no locale the system has, or the plain "C"
// one, UTF-8 is taken: the character set of every other text the programs handle.
void useLocaleAnsiCodePage();

// New COM string from text in the locale's character set; an empty one when the text
// is not valid in it; null when the allocation fails or text is null.
BSTR SysAllocStringFromAnsi(const char* text);
