#pragma once
// Version texts of the deliverables.
constexpr const char* kServerVersion = "1.0.23.0510";
constexpr const char* kAdapterVersion = "1,1,19,926";
constexpr const char* kMonitorVersion = "1.0.20.0309";
// Build date and time of this program ("Jan 15 2024", "13:55:56") and the commit time
// of its sources ("2024-01-15 09:59:32 +0800"): each deliverable is built with a stamp
// of its own; anything else (a test) gets the utility library's compile time.
const char* buildDate();
const char* buildTime();
const char* gitTime();
