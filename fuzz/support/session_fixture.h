#pragma once
// The session layer of the service in a fuzz process: a sandbox folder of its own
// (TARVIK_ROOT), the value store, and a small healthy adapter installed where the
// loader looks for the real one, so that requests can open, use and release sessions.
#include <cstdint>

// Prepares the session layer once; later calls do nothing.
void prepareFuzzSessions();
// The process id handed to the dispatcher.
uint32_t fuzzProcessId();
