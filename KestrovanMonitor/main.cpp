// The tray monitor program; it takes no arguments.
#include "FailureLog.h"
#include "Monitor.h"

int main() {
    installFailureLog();
    return MonitorMain();
}
