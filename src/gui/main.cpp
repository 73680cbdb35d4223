// The desktop client. --help and --version answer on standard output and end the
// program before any window or file is touched; every other argument is Qt's own
// (-platform, -display, ...).
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "gui/desktop_client.h"

namespace {

constexpr char kUsage[] =
    "Usage: vantik [OPTION]... [QT OPTION]...\n"
    "Desktop client for remote camera servers: a phonebook of servers, their cameras\n"
    "live, their microphones and speakers. One copy runs per user session; starting\n"
    "another brings the running one's phonebook window to the front.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "The Qt toolkit's standard options also apply, such as -platform NAME and\n"
    "-display DISPLAY.\n"
    "\n"
    "Settings and phonebook: vantik.ini and vantik.csv beside the program, or in\n"
    "$XDG_CONFIG_HOME/vantik/ (~/.config/vantik/) when its folder is not writable.\n"
    "SIGTERM and SIGHUP end the program as closing its window does. See vantik(1).\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("vantik %s\n", VANTIK_VERSION);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantik"));
    return vantik::run_desktop_client();
}
