// The desktop client: Qt takes its own standard arguments; the program has none of its own.
#include <QApplication>

#include "gui/desktop_client.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantik"));
    return vantik::run_desktop_client();
}
