#include "session_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "KestrovanSession/KestrovanValue.h"
#include "KestrovanSession/Session.h"
#include "KestrovanUtil/Tool.h"

#ifndef FUZZ_TEST_ADAPTER
#error "FUZZ_TEST_ADAPTER names the adapter library the fuzz build makes"
#endif

namespace {

bool prepared = false;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz fixture: %s\n", what);
    std::abort();
}

}  // namespace

void prepareFuzzSessions() {
    if (prepared) return;
    prepared = true;
    namespace fs = std::filesystem;
    std::error_code error;
    // One folder per process, below the system's temporary folder; no log ini in it,
    // so logging stays off.
    fs::path root = fs::temp_directory_path(error) / ("kestrovan-fuzz-" + std::to_string(getpid()));
    fs::remove_all(root, error);
    fs::create_directories(root / "bin" / "Tarvik", error);
    fs::create_directories(root / "ProgramData" / "TarvikKestrovan", error);
    if (error) fail("cannot create the sandbox");
    fs::copy_file(FUZZ_TEST_ADAPTER, root / "bin" / "Tarvik" / "PelHCAATLAdapter.so", error);
    if (error) fail("cannot install the adapter");
    setenv("TARVIK_ROOT", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);

    std::free(getCopyPath("TarvikKestrovan"));
    std::string copy = (root / "ProgramData" / "TarvikKestrovan").string();
    std::string program = (root / "bin").string();
    installKestrovanValueStore();
    setSessionFolders(copy.c_str(), program.c_str());
    initSessionTable();
    markAllSessionsFree();
    // The folder goes with the process.
    static std::string removeAtExit = root.string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(removeAtExit, ignored);
    });
}

uint32_t fuzzProcessId() { return static_cast<uint32_t>(getpid()); }
