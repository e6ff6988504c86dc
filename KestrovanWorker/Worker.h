#pragma once
// The worker program: one command per run, given as the command text after the
// program name. Lifecycle commands, the watchdog, uninstall clean-up, root
// certificate import and the key tool.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kWorkerSender = "KestrovanWorker";
constexpr const char* kMonitorWindow = "TarvikKestrovanMonitor.exe";
constexpr const char* kServiceProgram = "TarvikKestrovan.exe";
constexpr const char* kWorkerCommandMutex = "KestrovanWorker";
constexpr const char* kWatchdogMutex = "TarvikKestrovanWatchdog";
constexpr int32_t kWorkerParameterError = 61005;

// State of one run; owned by the entry, handed to the commands that change it.
struct WorkerRun {
    char runTag[512];         // "KestrovanWorker-%s" with a new identifier
    char programFolder[1024]; // folder of the worker's own program file
    bool selfDelete;          // delete the program file once the run has ended
    int32_t exitCode;
};

// Whether the worker's logging is on; shared by the main thread and the debug watcher.
extern std::atomic<uint8_t> workerLogOn;

// The whole run: entry, command dispatch, end of the run. Returns the exit code.
int32_t runWorker(const char* commandText);

// Lifecycle commands (the caller holds the command mutex).
void startCommand();
void stopCommand();
void restartCommand();
void stopArea();
void startArea();

// "-watchdog": returns when the monitor is gone (after starting "-reset").
void watchdogCommand(WorkerRun* run);

// "-uninstalldetect" and "-delete".
void uninstallDetectCommand(WorkerRun* run, const char* commandText);
void deleteCommand(WorkerRun* run, const char* commandText);
// Whether the installer's uninstaller ("Au_.exe" or "Un_A.exe") is running.
bool nsisUninstallerRunning();
// The text after the command's first space, at most 511 bytes; empty when there is none.
std::string argumentText(const char* commandText);
// Tokens split at blanks, rejoined so that a path with blanks is one argument: up to
// its ".exe", or, for a program of this system without one, up to where the text names
// a file that exists.
std::vector<std::string> rejoinArguments(const std::vector<std::string>& tokens);
// Every file below root (all levels) whose name matches the pattern; false when a
// listing fails or a folder has no matching entry at all.
bool folderWalk(const char* root, const char* pattern, std::vector<std::string>* files);
enum class DeleteMode { Folder, File, FileWithoutLog };
DeleteMode deleteMode(const std::string& target);

// "-importRootCACert": the build's two roots into every store of the user (the system
// store, the user's database, each Firefox profile); "-removeRootCACert" takes them out
// again. Both give 0 when every store ended as asked, else the sum of the kinds
// (platform::RootStoreKind) of the stores that did not, and log a line per store.
void importRootCACertCommand(WorkerRun* run);
void removeRootCACertCommand(WorkerRun* run);
int32_t importRootCertificates();
int32_t removeRootCertificates();
// "-KeyToByte": the array text for a key file's content.
void keyToByteCommand(const char* commandText);
std::string keyToByteText(const std::string& fileName, const std::string& content);
