// Writes the program's icon into an icon theme folder at the sizes desktops ask for:
//   kestrovan-icons FOLDER NAME    makes FOLDER/<N>x<N>/apps/NAME.png
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/posix/shell_desktop.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrovan-icons FOLDER NAME\n");
        return 2;
    }
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        std::string folder = std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
        std::string file = folder + "/" + argv[2] + ".png";
        if (!platform::makeFolders(folder.c_str()) || !platform::desktop::writeIconPng(101, size, file.c_str())) {
            std::fprintf(stderr, "kestrovan-icons: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
