#pragma once
// The desktop client's run inside an existing QApplication: one running copy per user
// session; the settings read before the phonebook window exists and written after the
// main loop has ended, by the running copy only. main() is this with the defaults; tests
// give their own files and watch the window.
//
// SIGTERM, SIGHUP and the end of the desktop session end the run as closing the window
// does (position stored, phonebook and settings saved); the data is saved as well when
// the session manager asks for it. A save that fails is reported in a box when the user
// closed the window, else on standard error, where nobody has to be there to read it.
#include <QString>

#include <functional>
#include <string>

namespace vantik {

class PhonebookWindow;

struct DesktopClientSetup {
    std::string settings_path;   // empty: the usual settings file
    std::string phonebook_path;  // empty: the default phonebook file
    QString instance_folder;     // where the running copy is found; empty: the usual place
    // Called once the phonebook window is shown, from inside the main loop.
    std::function<void(PhonebookWindow&)> started;
};

// Returns the process's exit status: 0, also when another copy runs (it was asked to
// show its window and this one ends without touching any file).
int run_desktop_client(const DesktopClientSetup& setup = {});

}  // namespace vantik
