#pragma once
// The phonebook window ("Vantik 2"), the program's main window: the list of contacts
// with their reachability marks, ten icon buttons, two context menus, Insert, Delete,
// Enter and Esc (cancels the selected rows' logins) in the list, F2, F3 and F5 anywhere in
// the window, and the About menu. It starts connections through a Connector. Closing
// cancels the logins under way and refuses while any connection with open windows is
// active; otherwise it waits a moment for the cancelled logins to end, stores its
// position, saves the default phonebook and asks the program to quit.
// A save that fails is reported in a box; after a failed save at closing the program
// quits once the box is closed. Files are read in the settings' code page unless UTF-8.
#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/phonebook/phonebook.h"

class QMenu;
class QPushButton;
class QTreeWidget;

namespace vantik {

class Connector;
class Prompts;
class SettingsTable;

// The modal dialogs the window opens, replaceable in tests.
struct PhonebookDialogs {
    // The contact dialog; true for OK.
    std::function<bool(QWidget* parent, Contact& contact)> edit_contact;
    // The About box.
    std::function<void(QWidget* parent)> show_about;
};

class PhonebookWindow : public QWidget {
    Q_OBJECT
public:
    // Loads `phonebook_path` (empty: the default phonebook file) into the list, and takes
    // its position and "Topmost" from `settings`. Empty members of `dialogs` get the real
    // dialogs.
    PhonebookWindow(SettingsTable& settings, Prompts& prompts, Connector& connector,
                    PhonebookDialogs dialogs = {}, std::string phonebook_path = {},
                    QWidget* parent = nullptr);
    ~PhonebookWindow() override;

    // The commands, whatever their source.
    void add_contact();
    void quick_connect();
    void edit_selected();
    void delete_selected();
    void connect_selected();
    void load_phonebook();
    void save_phonebook();
    void ping();
    void set_top(bool on_top);
    void cancel_selected_logins();

    // Shows and raises the window, as a second start of the program asks.
    void bring_to_front();

    // What closing does before the program quits: the window's position goes into the
    // settings and the default phonebook is saved. False, with errno set, when the
    // phonebook could not be saved. Reports nothing.
    bool store_and_save();

    // Sets the reachability mark of the row at `position`; other positions are ignored.
    void set_row_mark(int position, ReachMark mark);

    // The context menu for the current selection: menu 1 with rows selected, else menu 0.
    QMenu* context_menu();
    // Menu 2 of the About button.
    QMenu* about_menu() const { return about_menu_; }

    const Phonebook& phonebook() const { return phonebook_; }
    const std::string& phonebook_path() const { return path_; }
    QTreeWidget* list() const { return list_; }
    // By caption: "Quick connect", "Add", "Del", "Edit", "Connect", "Load", "Save", "Ping",
    // "About", "Top".
    QPushButton* button(const QString& caption) const;
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

    static QString home_page_address();
    static QString download_address();

signals:
    // Closing was allowed: position stored, phonebook saved; the program should end.
    void quit_requested();
    // A reachability test started by this window has finished.
    void ping_finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class GuiReachRows;

    void build_buttons();
    void build_menus();
    void rebuild_list();
    // Adds list rows for the phonebook rows beyond the list's end; the others stay as they
    // are, selection and current row included.
    void append_rows();
    void refresh_row(std::size_t index);
    int first_selected_row() const;
    std::vector<int> selected_rows() const;
    bool run_contact_dialog(Contact& contact);
    // Closes again once the cancelled logins have ended, or after a short while.
    void close_after_cancel();

    SettingsTable& settings_;
    Prompts& prompts_;
    Connector& connector_;
    PhonebookDialogs dialogs_;
    std::string path_;
    Phonebook phonebook_;
    QTreeWidget* list_;
    std::vector<QPushButton*> buttons_;
    QMenu* menu_empty_;
    QMenu* menu_rows_;
    QMenu* about_menu_;
    QElapsedTimer closing_deadline_;  // running while closing waits for cancelled logins
};

}  // namespace vantik
