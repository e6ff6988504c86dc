#include "Version.h"

// Stand-ins for a binary without a build stamp of its own; a program's stamp replaces them.
__attribute__((weak)) const char* buildDate() { return __DATE__; }
__attribute__((weak)) const char* buildTime() { return __TIME__; }
__attribute__((weak)) const char* gitTime() { return ""; }
