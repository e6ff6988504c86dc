// TarvikKestrovanWorker: the command text is everything after the program name.
#include <string>

#include "FailureLog.h"
#include "Worker.h"

int main(int argc, char** argv) {
    installFailureLog();
    std::string command;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command += ' ';
        command += argv[i];
    }
    return static_cast<int>(runWorker(command.c_str()) & 0xFF);
}
