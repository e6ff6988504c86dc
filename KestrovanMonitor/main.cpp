// The tray monitor program; it takes no arguments.
#include "Monitor.h"

int main() { return MonitorMain(); }
