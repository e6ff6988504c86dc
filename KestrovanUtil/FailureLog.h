#pragma once
// Failures of the platform layer (a spawn, a lock, an open, a folder) written to the
// program's log as error lines.

// Makes the log the platform layer's failure sink; every program calls it first thing.
void installFailureLog();
