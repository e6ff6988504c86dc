# Writes one program's build stamp: the date and time it is built (in the compiler's
# __DATE__ / __TIME__ forms) and the commit time of its sources. Run at build time by
# the rule kestrovan_program makes, whenever something the program is built from changed.
#   cmake -DSTAMP=<file.cpp> -DSOURCE_DIR=<source tree> -P BuildStamp.cmake
string(TIMESTAMP month "%b")
string(TIMESTAMP day "%d")
string(TIMESTAMP year "%Y")
string(TIMESTAMP clock "%H:%M:%S")
# __DATE__ pads a one-digit day with a blank, not a zero.
string(REGEX REPLACE "^0" " " day "${day}")
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ci
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(WRITE "${STAMP}.new"
  "// Build stamp of one program, written when it was built.\n"
  "#include \"KestrovanUtil/Version.h\"\n\n"
  "const char* buildDate() { return \"${month} ${day} ${year}\"; }\n"
  "const char* buildTime() { return \"${clock}\"; }\n"
  "const char* gitTime() { return \"${commit}\"; }\n")
file(RENAME "${STAMP}.new" "${STAMP}")
