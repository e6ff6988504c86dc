#include "FailureLog.h"

#include <cstdio>

#include "Log.h"
#include "PelLog.h"
#include "platform/error.h"

namespace {

void logPlatformFailure(const char* call, const char* subject, int code) {
    // A failure met while this thread writes a line (the log's own lock, say) cannot
    // be written through the same locks; it is dropped.
    if (PelLogInProgress() || !isLogOn()) return;
    char text[768];
    std::snprintf(text, sizeof text, "%s %s, error %d", call, subject, code);
    logError("System call fail: ", text);
}

}  // namespace

void installFailureLog() { platform::setFailureSink(logPlatformFailure); }
