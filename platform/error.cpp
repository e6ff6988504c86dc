#include "platform/error.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<FailureSink> gSink{nullptr};
thread_local bool tInSink = false;
thread_local int tLastCode = 0;
}  // namespace

int lastFailureCode() { return tLastCode; }
void noteFailureCode(int code) { tLastCode = code; }

QuietFailures::QuietFailures() : previous_(tInSink) { tInSink = true; }
QuietFailures::~QuietFailures() { tInSink = previous_; }

FailureSink setFailureSink(FailureSink sink) { return gSink.exchange(sink); }

void reportFailure(const char* call, const char* subject, int code) {
    tLastCode = code;
    FailureSink sink = gSink.load();
    if (!sink || tInSink) return;
    tInSink = true;
    sink(call ? call : "", subject ? subject : "", code);
    tInSink = false;
}

}  // namespace platform
