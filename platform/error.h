#pragma once
// Failures inside the platform layer are named where they happen (the system call and
// its object) and handed to one sink that the program may install, typically its log;
// no raw error number leaves the layer otherwise.

namespace platform {

// call: the failing system call ("flock", "posix_spawn", ...); subject: what it was
// applied to (a path, a command); code: the system's error number, for the log line.
using FailureSink = void (*)(const char* call, const char* subject, int code);

// Installs the sink (null: failures are not reported). Returns the previous one.
FailureSink setFailureSink(FailureSink sink);

// While one lives, failures raised by the calling thread are not passed on: a sink that
// writes the log must not be called back from inside the log's own writing.
class QuietFailures {
public:
    QuietFailures();
    ~QuietFailures();
    QuietFailures(const QuietFailures&) = delete;
    QuietFailures& operator=(const QuietFailures&) = delete;

private:
    bool previous_;
};

// The system's error number of the calling thread's last failure met by the layer,
// reported or not (0 when none): for the log lines that name one.
int lastFailureCode();
// Used by the implementation: records a failure's number without reporting it (an
// object that is simply not there, say); 0 clears it.
void noteFailureCode(int code);

// Used by the implementation: passes the failure to the sink. A failure raised while the
// sink itself runs (its log file's lock, say) is not passed on again.
void reportFailure(const char* call, const char* subject, int code);

}  // namespace platform
