#pragma once
// Between the window layer and the session watcher of this implementation.
#include "platform/window.h"

namespace platform {

// Adds a window to those that get the session's changes; starts the watcher once.
void watchSessionFor(WindowHandle window);
// A destroyed window gets nothing more.
void unwatchSessionFor(WindowHandle window);

}  // namespace platform
