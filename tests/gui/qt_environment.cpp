// One QApplication for every test of the program, on the offscreen platform unless the
// caller chose another.
#include <QApplication>

#include <gtest/gtest.h>

#include "gui/icons.h"

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "vantik-gui-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        vantik::init_gui_resources();
    }
    // The application stays until the process ends: connection threads that are still
    // finishing may post to it.
    void TearDown() override {}

private:
    QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
