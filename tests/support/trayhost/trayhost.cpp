// A minimal system tray for tests on a bare X server: it takes the tray selection of
// screen 0, docks every icon that asks (XEmbed) into a small panel at the top right of
// the screen and writes the docked icons, in root coordinates, to a status file.
//
//   kestrovan-trayhost STATUSFILE    run the tray until killed
//   kestrovan-trayhost --windows     list the mapped top-level windows and exit
//   kestrovan-trayhost --capture PNG save the whole screen as a PNG file and exit
//
// The status file holds one line "icon WINDOW X Y WIDTH HEIGHT" per docked icon and is
// replaced whole on every change; it exists (empty) as soon as the tray is up.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSlot = 32;
constexpr int kPanelSlots = 6;
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr unsigned long kXembedMapped = 1;

struct Icon {
    Window window;
    int slot;
};

Display* display = nullptr;
Window panel = 0;
int panelX = 0;
std::vector<Icon> icons;
std::string statusPath;
Atom xembed = 0;
Atom xembedInfo = 0;

void writeStatus() {
    std::string text;
    for (const Icon& icon : icons) {
        // Where the icon really is: it may have sized itself after docking.
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, icon.window, &attributes) == 0) continue;
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, icon.window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        char line[128];
        std::snprintf(line, sizeof line, "icon 0x%lx %d %d %d %d\n", icon.window, x, y, attributes.width,
                      attributes.height);
        text += line;
    }
    std::string temporary = statusPath + ".part";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(temporary.c_str(), statusPath.c_str());
}

int freeSlot() {
    for (int slot = 0; slot < kPanelSlots; ++slot) {
        bool taken = false;
        for (const Icon& icon : icons) taken = taken || icon.slot == slot;
        if (!taken) return slot;
    }
    return -1;
}

// Icons that vanish under us (their program ended) must not end the tray.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

bool wantsMapping(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool mapped = true;  // no _XEMBED_INFO: the classic trays map the icon anyway
    if (XGetWindowProperty(display, window, xembedInfo, 0, 2, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && count >= 2) mapped = (reinterpret_cast<unsigned long*>(data)[1] & kXembedMapped) != 0;
        XFree(data);
    }
    return mapped;
}

void dock(Window window) {
    for (const Icon& icon : icons) {
        if (icon.window == window) return;
    }
    int slot = freeSlot();
    if (slot < 0) return;
    XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
    XReparentWindow(display, window, panel, slot * kSlot, 0);
    XResizeWindow(display, window, kSlot, kSlot);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = window;
    notify.xclient.message_type = xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kEmbeddedNotify;
    notify.xclient.data.l[3] = static_cast<long>(panel);
    XSendEvent(display, window, False, NoEventMask, &notify);
    if (wantsMapping(window)) XMapRaised(display, window);
    XSync(display, False);
    icons.push_back(Icon{window, slot});
    writeStatus();
}

void undock(Window window) {
    for (size_t i = 0; i < icons.size(); ++i) {
        if (icons[i].window != window) continue;
        icons.erase(icons.begin() + static_cast<long>(i));
        writeStatus();
        return;
    }
}

std::string windowName(Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (name.empty()) {
        char* plain = nullptr;
        if (XFetchName(display, window, &plain) != 0 && plain != nullptr) {
            name = plain;
            XFree(plain);
        }
    }
    for (char& c : name) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return name;
}

// One line per mapped child of the root: "window ID OVERRIDE X Y WIDTH HEIGHT NAME".
int listWindows() {
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parentReturn = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parentReturn, &children, &count) == 0) return 1;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable) continue;
        std::printf("window 0x%lx %d %d %d %d %d %s\n", children[i], attributes.override_redirect ? 1 : 0, attributes.x,
                    attributes.y, attributes.width, attributes.height, windowName(children[i]).c_str());
    }
    if (children != nullptr) XFree(children);
    return 0;
}

// ---- screen pictures, for the tests' records ----------------------------------------

uint32_t crc32(const unsigned char* data, size_t length, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::string* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

void putChunk(std::string* png, const char* type, const std::string& data) {
    putBigEndian(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png->append(body);
    putBigEndian(png, crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

// RGB rows in a zlib stream of stored blocks: no compressor needed, and any viewer reads it.
bool writePng(const char* path, const std::string& rows, uint32_t width, uint32_t height) {
    std::string zlib = "\x78\x01";
    uint32_t a = 1;
    uint32_t b = 0;
    for (unsigned char c : rows) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < rows.size() || at == 0;) {
        size_t length = std::min<size_t>(65535, rows.size() - at);
        bool last = at + length == rows.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<char>(length & 0xFF));
        zlib.push_back(static_cast<char>(length >> 8));
        zlib.push_back(static_cast<char>(~length & 0xFF));
        zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
        zlib.append(rows, at, length);
        at += length;
        if (last) break;
    }
    putBigEndian(&zlib, (b << 16) | a);
    std::string header;
    putBigEndian(&header, width);
    putBigEndian(&header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    putChunk(&png, "IHDR", header);
    putChunk(&png, "IDAT", zlib);
    putChunk(&png, "IEND", "");
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    bool ok = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    return std::fclose(out) == 0 && ok;
}

int capture(const char* path) {
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, root, &attributes) == 0) return 1;
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 1;
    std::string rows;
    rows.reserve(static_cast<size_t>(attributes.height) * (static_cast<size_t>(attributes.width) * 3 + 1));
    for (int y = 0; y < attributes.height; ++y) {
        rows.push_back('\0');  // filter: none
        for (int x = 0; x < attributes.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            rows.push_back(static_cast<char>((pixel & image->red_mask) >> 16));
            rows.push_back(static_cast<char>((pixel & image->green_mask) >> 8));
            rows.push_back(static_cast<char>(pixel & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return writePng(path, rows, static_cast<uint32_t>(attributes.width), static_cast<uint32_t>(attributes.height)) ? 0
                                                                                                                  : 1;
}

int runTray() {
    XSetErrorHandler(ignoreErrors);
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    int width = DisplayWidth(display, screen);
    panelX = width - kSlot * kPanelSlots;

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x3c4650;
    attributes.event_mask = SubstructureNotifyMask | StructureNotifyMask;
    panel = XCreateWindow(display, root, panelX, 0, kSlot * kPanelSlots, kSlot, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, panel, "kestrovan-trayhost");
    // The icons are laid out in a row.
    Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    long horizontal = 0;
    XChangeProperty(display, panel, orientation, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&horizontal), 1);
    // Icons of a size that a click can find easily.
    Atom iconSize = XInternAtom(display, "_NET_SYSTEM_TRAY_ICON_SIZE", False);
    long size = kSlot - 8;
    XChangeProperty(display, panel, iconSize, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                    1);
    XMapRaised(display, panel);

    xembed = XInternAtom(display, "_XEMBED", False);
    xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom selection = XInternAtom(display, selectionName.c_str(), False);
    XSetSelectionOwner(display, selection, panel, CurrentTime);
    if (XGetSelectionOwner(display, selection) != panel) {
        std::fprintf(stderr, "kestrovan-trayhost: another tray owns %s\n", selectionName.c_str());
        return 1;
    }
    // Tell icons that started before us that a tray is there now.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(panel);
    XSendEvent(display, root, False, StructureNotifyMask, &manager);
    XSync(display, False);
    writeStatus();

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == opcode && event.xclient.data.l[1] == kRequestDock) {
                dock(static_cast<Window>(event.xclient.data.l[2]));
            }
            break;
        case DestroyNotify: undock(event.xdestroywindow.window); break;
        case ConfigureNotify:
            if (event.xconfigure.window != panel) writeStatus();
            break;
        case ReparentNotify:
            if (event.xreparent.parent != panel) undock(event.xreparent.window);
            break;
        case PropertyNotify:
            // An icon that asks to be shown or hidden through its XEmbed flags.
            if (event.xproperty.atom == xembedInfo) {
                if (wantsMapping(event.xproperty.window)) {
                    XMapRaised(display, event.xproperty.window);
                } else {
                    XUnmapWindow(display, event.xproperty.window);
                }
            }
            break;
        default: break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool capturing = argc == 3 && std::strcmp(argv[1], "--capture") == 0;
    if (argc != 2 && !capturing) {
        std::fprintf(stderr, "usage: kestrovan-trayhost STATUSFILE | --windows | --capture PNG\n");
        return 2;
    }
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "kestrovan-trayhost: cannot open the display\n");
        return 1;
    }
    if (std::strcmp(argv[1], "--windows") == 0) return listWindows();
    if (capturing) return capture(argv[2]);
    statusPath = argv[1];
    return runTray();
}
