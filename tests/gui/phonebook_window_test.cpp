// The phonebook window: its commands from buttons, menus and keys, the selection rules,
// sorting, loading and saving through the core, Top, Ping, and the refusal to close.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/settings/settings.h"
#include "gui/connector.h"
#include "gui/fake_prompts.h"
#include "gui/phonebook_window.h"
#include "platform/icmp.h"

namespace vantik {
namespace {

using test::FakePrompts;

// Connector that records each contact the window asks to connect and each cancel request, and
// reports the counts that the tests set by hand, so the window's close, Escape and connect paths
// can be checked without any real connection.
class RecordingConnector : public Connector {
public:
    // Keeps the shared pointer itself, so tests can compare it by identity with the contact of a
    // phonebook row.
    void connect_to(const ContactPtr& contact) override { started.push_back(contact); }
    int active_count() const override { return active; }
    // Of the active connections, `logging_in` are still logging in; cancelling all of
    // them makes them the cancelled ones, which end when the test lowers `active`.
    void cancel_logins(const Contact* contact) override {
        // Every call is recorded, including the null one; the closing test expects exactly one
        // null entry, and the Escape test expects one pointer per selected row.
        cancels.push_back(contact);
        // Only the cancel-all form moves the logging-in count into the cancelled count; a cancel
        // for one contact changes no count.
        if (contact == nullptr) {
            cancelled = logging_in;
        }
    }
    int cancelled_count() const override { return cancelled; }

    // Contacts in the order connect_to was called; tests clear it between sources.
    std::vector<ContactPtr> started;
    std::vector<const Contact*> cancels;
    // Set by the tests; closing with a non-zero value either refuses or cancels, depending on
    // `logging_in`.
    int active = 0;
    int logging_in = 0;
    int cancelled = 0;
};

// Reads the whole file into a string, so tests can compare saved output, including its encoding,
// with exact expected text.
std::string read_file(const QString& path) {
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and writes the bytes as given, so a test can plant a phonebook in any encoding or with
// any line ending.
void write_file(const QString& path, const std::string& text) {
    std::ofstream out(path.toStdString());
    out << text;
}

std::string line(const char* name, const char* host, int port) {
    return std::string(name) + ";" + host + ";" + std::to_string(port) + ";;no;0;50;0;0;0;0\n";
}

class PhonebookWindowTest : public ::testing::Test {
protected:
    // Writes a four-row default phonebook before each test; tests that need other rows overwrite
    // it before calling open(), because the window reads the default file when it is built.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        write_file(default_path(),
                   line("Alpha", "10.0.0.1", 57011) + line("Bravo", "10.0.0.2", 554) +
                       line("Charlie", "10.0.0.3", 80) + line("Delta", "10.0.0.4", 8080));
    }

    // Lives in the per-test temporary directory, so every test starts from its own file and
    // nothing is left behind.
    QString default_path() const { return dir.filePath(QStringLiteral("vantik.csv")); }

    // Builds the window over the fixture's settings, prompts, connector and dialog hooks, then
    // waits up to 20 seconds for activation, because the key tests need the window to own the
    // keyboard focus.
    PhonebookWindow& open() {
        PhonebookDialogs dialogs;
        // Records the address of the contact passed to the dialog and returns edit_answer's
        // verdict; with no answer set it returns false, which the tests treat as Cancel.
        dialogs.edit_contact = [this](QWidget*, Contact& contact) {
            edited.push_back(&contact);
            if (edit_answer) {
                return edit_answer(contact);
            }
            return false;
        };
        dialogs.show_about = [this](QWidget*) { ++about_shown; };
        window = std::make_unique<PhonebookWindow>(settings, prompts, connector, dialogs,
                                                   default_path().toStdString());
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 20000));
        return *window;
    }

    // Clears first, so the selection is exactly the given rows; the order given does not matter,
    // so {3, 1, 2} selects rows 1 to 3.
    void select(std::initializer_list<int> rows) {
        window->list()->clearSelection();
        for (int row : rows) {
            window->list()->topLevelItem(row)->setSelected(true);
        }
    }

    // Reads the row texts in display order, so the result reflects any sorting done through the
    // header.
    QStringList column(int c) const {
        QStringList texts;
        for (int i = 0; i < window->list()->topLevelItemCount(); ++i) {
            texts << window->list()->topLevelItem(i)->text(c);
        }
        return texts;
    }

    // Matches the full action text, including the tab and shortcut label such as "Add\tIns";
    // returns null when no action matches.
    static QAction* action(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions()) {
            if (a->text() == text) {
                return a;
            }
        }
        return nullptr;
    }

    // Writes separators as "-", so a whole menu layout, separators included, can be compared as
    // one list.
    static QStringList texts(QMenu* menu) {
        QStringList result;
        for (QAction* a : menu->actions()) {
            result << (a->isSeparator() ? QStringLiteral("-") : a->text());
        }
        return result;
    }

    QTemporaryDir dir;
    SettingsTable settings;
    FakePrompts prompts;
    RecordingConnector connector;
    // Addresses of the contacts handed to the edit dialog, in call order.
    std::vector<Contact*> edited;
    std::function<bool(Contact&)> edit_answer;
    int about_shown = 0;
    // Declared last so it is destroyed first, before the settings, prompts, connector and
    // directory it refers to.
    std::unique_ptr<PhonebookWindow> window;
};

TEST_F(PhonebookWindowTest, ShowsTheDefaultPhonebookWithItsColumnsAndButtons) {
    PhonebookWindow& w = open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Vantik 2"));
    QTreeWidget* list = w.list();
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Host"));
    EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Port"));
    EXPECT_EQ(list->columnWidth(0), 120);
    EXPECT_EQ(list->columnWidth(1), 120);
    EXPECT_EQ(list->columnWidth(2), 60);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(column(0), (QStringList{"Alpha", "Bravo", "Charlie", "Delta"}));
    EXPECT_EQ(column(2), (QStringList{"57011", "554", "80", "8080"}));
    EXPECT_EQ(w.focusWidget(), list);

    // buttons() must hold the buttons in this left-to-right order, which the x-coordinate check
    // below also confirms.
    const QStringList captions{"Quick connect", "Add",  "Del",  "Edit",  "Connect",
                               "Load",          "Save", "Ping", "About", "Top"};
    ASSERT_EQ(w.buttons().size(), 10u);
    int previous_x = -1;
    for (int i = 0; i < captions.size(); ++i) {
        QPushButton* b = w.buttons()[static_cast<std::size_t>(i)];
        // Since each button draws only its icon, the tooltip is the only place its caption shows.
        EXPECT_EQ(b->toolTip(), captions[i]);
        EXPECT_TRUE(b->text().isEmpty()) << "only the icon is drawn";
        EXPECT_FALSE(b->icon().isNull());
        EXPECT_GT(b->x(), previous_x) << "buttons stand left to right";
        previous_x = b->x();
    }
    EXPECT_TRUE(w.button(QStringLiteral("Top"))->isCheckable());
}

TEST_F(PhonebookWindowTest, EditAndConnectTakeTheTopMostSelectedRowDeleteTakesAll) {
    PhonebookWindow& w = open();
    // Rows 1, 2 and 3 end up selected; row 1 (Bravo) is the topmost one, which Edit and Connect
    // must take.
    select({3, 1, 2});
    // Taken before Delete removes the row, so later checks can still compare against it.
    const ContactPtr bravo = w.phonebook().row(1).contact;

    QTest::mouseClick(w.button(QStringLiteral("Edit")), Qt::LeftButton);
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0], bravo.get());

    QTest::mouseClick(w.button(QStringLiteral("Connect")), Qt::LeftButton);
    ASSERT_EQ(connector.started.size(), 1u);
    EXPECT_EQ(connector.started[0], bravo);

    // Enter in the list with several rows selected connects the first selected one.
    w.list()->setCurrentItem(w.list()->topLevelItem(3), 0, QItemSelectionModel::NoUpdate);
    QTest::keyClick(w.list(), Qt::Key_Return);
    ASSERT_EQ(connector.started.size(), 2u);
    EXPECT_EQ(connector.started[1], bravo);

    // Removes all three selected rows, so of the four rows only Alpha remains.
    QTest::mouseClick(w.button(QStringLiteral("Del")), Qt::LeftButton);
    EXPECT_EQ(column(0), QStringList{"Alpha"});
    EXPECT_EQ(w.phonebook().size(), 1u);
    // Deleting writes nothing.
    EXPECT_NE(read_file(default_path()).find("Bravo"), std::string::npos);
}

TEST_F(PhonebookWindowTest, WithoutSelectionEditConnectAndDeleteDoNothing) {
    PhonebookWindow& w = open();
    select({});
    QTest::mouseClick(w.button(QStringLiteral("Edit")), Qt::LeftButton);
    QTest::mouseClick(w.button(QStringLiteral("Connect")), Qt::LeftButton);
    QTest::mouseClick(w.button(QStringLiteral("Del")), Qt::LeftButton);
    EXPECT_TRUE(edited.empty());
    EXPECT_TRUE(connector.started.empty());
    EXPECT_EQ(w.phonebook().size(), 4u);
}

TEST_F(PhonebookWindowTest, DoubleClickConnectsToTheRow) {
    PhonebookWindow& w = open();
    QTreeWidgetItem* charlie = w.list()->topLevelItem(2);
    const QPoint at = w.list()->visualItemRect(charlie).center();
    // The first click selects the row; the double click on the same point then activates it.
    QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(w.list()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(connector.started.size(), 1u);
    EXPECT_EQ(connector.started[0], w.phonebook().row(2).contact);
}

// A desktop theme that activates items on a single click.
class SingleClickStyle : public QProxyStyle {
public:
    // Reports single-click activation, so the test can show the window ignores that theme hint.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == QStyle::SH_ItemView_ActivateItemOnSingleClick) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

TEST_F(PhonebookWindowTest, OnlyADoubleClickOrEnterConnectsWhateverTheTheme) {
    PhonebookWindow& w = open();
    SingleClickStyle style;
    // The style is a local object; it is detached again at the end of the test, before it goes out
    // of scope.
    w.list()->setStyle(&style);
    ASSERT_TRUE(w.list()->style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick));
    const QPoint at = w.list()->visualItemRect(w.list()->topLevelItem(1)).center();
    QTest::mouseClick(w.list()->viewport(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(connector.started.empty()) << "a single click only selects";
    EXPECT_TRUE(w.list()->topLevelItem(1)->isSelected());

    QTest::mouseDClick(w.list()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(connector.started.size(), 1u);
    EXPECT_EQ(connector.started[0], w.phonebook().row(1).contact);

    QTest::keyClick(w.list(), Qt::Key_Return);
    // The count of three is one double click, plus Return, plus keypad Enter sent with the keypad
    // modifier.
    QTest::keyClick(w.list(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(connector.started.size(), 3u);
    w.list()->setStyle(nullptr);
}

// Commands that add or remove rows leave the other rows, the selection and the current
// row alone: the list is not rebuilt.
TEST_F(PhonebookWindowTest, SelectionAndCurrentRowSurviveAddQuickConnectLoadAndDelete) {
    PhonebookWindow& w = open();
    const QString other = dir.filePath(QStringLiteral("other.csv"));
    write_file(other, line("Echo", "10.0.0.5", 81));
    // Accepting with the name "New" makes Add and Quick connect each append one row.
    edit_answer = [](Contact& contact) {
        contact.update([](ContactFields& f) { f.name = "New"; });
        return true;
    };
    QTreeWidget* list = w.list();
    // Item pointers are kept, so later checks can prove the rows are the same objects and not
    // rebuilt ones.
    std::vector<QTreeWidgetItem*> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(list->topLevelItem(i));
    }
    select({1, 3});
    // Row 3 becomes current without changing the selection of rows 1 and 3.
    list->setCurrentItem(items[3], 0, QItemSelectionModel::NoUpdate);

    // Each command appends exactly one row: Add and Quick connect append a "New" row, and Load
    // appends the single Echo row from other.csv.
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"Add", [&] { w.add_contact(); }},
        {"Quick connect", [&] { w.quick_connect(); }},
        {"Load",
         [&] {
             prompts.file_answers.push_back(other);
             w.load_phonebook();
         }},
    };
    // The expected row counts after the three commands are 5, 6 and 7.
    int rows = 4;
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        command();
        EXPECT_EQ(list->topLevelItemCount(), ++rows);
        EXPECT_EQ(list->selectedItems(), (QList<QTreeWidgetItem*>{items[1], items[3]}));
        EXPECT_EQ(list->currentItem(), items[3]);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(list->topLevelItem(i), items[i]) << "row " << i << " was re-made";
        }
    }
    EXPECT_EQ(column(0).last(), QStringLiteral("Echo"));

    // Delete takes the selected rows; the others are the same rows as before.
    w.delete_selected();
    // Before the delete the rows were Alpha, Bravo, Charlie, Delta, New, New, Echo; rows 1 and 3
    // (Bravo and Delta) were selected, which leaves this list.
    EXPECT_EQ(column(0), (QStringList{"Alpha", "Charlie", "New", "New", "Echo"}));
    EXPECT_EQ(list->topLevelItem(0), items[0]);
    EXPECT_EQ(list->topLevelItem(1), items[2]);
    select({1});
    list->setCurrentItem(items[2], 0, QItemSelectionModel::NoUpdate);
    // Row 1 (Charlie) and row 4 (Echo) are selected, so deleting them leaves Alpha, New, New.
    list->topLevelItem(4)->setSelected(true);
    w.delete_selected();
    EXPECT_EQ(column(0), (QStringList{"Alpha", "New", "New"}));
    EXPECT_EQ(list->topLevelItem(0), items[0]);
}

// The icon buttons take no keyboard focus from the list when clicked, so after Edit and
// a cancelled dialog, Delete and Enter act on the selected row again.
TEST_F(PhonebookWindowTest, KeysStillActOnTheListAfterEditAndCancel) {
    PhonebookWindow& w = open();
    // Runs a real modal dialog that a zero-delay timer rejects from inside its event loop, so
    // focus leaves the window and comes back as it would with a real dialog.
    edit_answer = [&w](Contact&) {
        QDialog dialog(&w);
        QTimer::singleShot(0, &dialog, &QDialog::reject);
        dialog.exec();
        return false;
    };
    for (QPushButton* b : w.buttons()) {
        // Tab focus alone means a mouse click does not take the focus away from the list.
        EXPECT_EQ(b->focusPolicy(), Qt::TabFocus) << b->toolTip().toStdString();
    }
    select({1});
    w.list()->setFocus();
    QTest::mouseClick(w.button(QStringLiteral("Edit")), Qt::LeftButton);
    ASSERT_EQ(edited.size(), 1u);
    // The window manager gives the window back its activation; the focus is where the
    // window last had it.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 20000));
    ASSERT_EQ(QApplication::focusWidget(), w.list());

    // Sent to whichever widget holds the focus, so this only connects row 1 if the list got its
    // focus back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_EQ(connector.started.size(), 1u);
    EXPECT_EQ(connector.started[0], w.phonebook().row(1).contact);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    EXPECT_EQ(column(0), (QStringList{"Alpha", "Charlie", "Delta"}));

    // Tab still reaches the buttons, in their order.
    w.list()->setFocus();
    // The expected stop after the list is the Add button.
    QTest::keyClick(w.list(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w.button(QStringLiteral("Add")));
}

// Every source of every command reaches the same command.
TEST_F(PhonebookWindowTest, CommandsComeFromButtonsMenusAndKeys) {
    PhonebookWindow& w = open();
    struct Source {
        const char* name;
        std::function<void()> trigger;
    };
    // Each helper returns a closure, so one table can mix clicks, menu actions and keys; the
    // caption is a string literal, so capturing its pointer is enough.
    const auto click = [&w](const char* caption) {
        return [&w, caption] {
            QTest::mouseClick(w.button(QString::fromLatin1(caption)), Qt::LeftButton);
        };
    };
    // The context menu is built from the current selection, so the selection is set before
    // context_menu() is called; "menu 0" has no row selected and "menu 1" has one.
    const auto menu = [this, &w](bool rows, const char* text) {
        return [this, &w, rows, text] {
            if (rows) {
                select({0});
            } else {
                select({});
            }
            QAction* a = action(w.context_menu(), QString::fromLatin1(text));
            // Failing here only leaves the closure; the caller's count check then reports the
            // missing command as well.
            ASSERT_NE(a, nullptr) << text;
            a->trigger();
        };
    };
    const auto key_in_list = [&w](Qt::Key key) {
        return [&w, key] { QTest::keyClick(w.list(), key); };
    };
    // Function keys work wherever the focus is in the window.
    const auto function_key = [&w](Qt::Key key) {
        return [&w, key] {
            w.button(QStringLiteral("Save"))->setFocus();
            QTest::keyClick(w.button(QStringLiteral("Save")), key);
        };
    };

    // Add: each source opens the contact dialog for a new contact; Cancel adds nothing.
    const Source adds[] = {{"button", click("Add")},
                           {"menu 0", menu(false, "Add\tIns")},
                           {"menu 1", menu(true, "Add\tIns")},
                           {"Insert", key_in_list(Qt::Key_Insert)}};
    // edit_answer is unset, so every dialog returns false and the phonebook stays at four rows.
    for (const Source& s : adds) {
        SCOPED_TRACE(s.name);
        edited.clear();
        s.trigger();
        ASSERT_EQ(edited.size(), 1u);
        EXPECT_EQ(w.phonebook().size(), 4u);
    }

    // Load and Save: their file dialogs, cancelled.
    const Source loads[] = {{"button", click("Load")},
                            {"menu 0", menu(false, "Load\tF3")},
                            {"menu 1", menu(true, "Load\tF3")},
                            {"F3", function_key(Qt::Key_F3)}};
    for (const Source& s : loads) {
        SCOPED_TRACE(s.name);
        prompts.file_dialogs.clear();
        s.trigger();
        ASSERT_EQ(prompts.file_dialogs.size(), 1u);
        EXPECT_EQ(prompts.file_dialogs[0].title, QStringLiteral("Load phonebook"));
    }
    const Source saves[] = {{"button", click("Save")},
                            {"menu 0", menu(false, "Save\tF2")},
                            {"menu 1", menu(true, "Save\tF2")},
                            {"F2", function_key(Qt::Key_F2)}};
    for (const Source& s : saves) {
        SCOPED_TRACE(s.name);
        prompts.file_dialogs.clear();
        s.trigger();
        ASSERT_EQ(prompts.file_dialogs.size(), 1u);
        EXPECT_EQ(prompts.file_dialogs[0].title, QStringLiteral("Save phonebook"));
    }

    // Edit and Connect on the selected row.
    const Source edits[] = {{"button",
                             [&] {
                                 select({0});
                                 click("Edit")();
                             }},
                            {"menu 1", menu(true, "Edit")}};
    for (const Source& s : edits) {
        SCOPED_TRACE(s.name);
        edited.clear();
        s.trigger();
        ASSERT_EQ(edited.size(), 1u);
        EXPECT_EQ(edited[0], w.phonebook().row(0).contact.get());
    }
    const Source connects[] = {{"button",
                                [&] {
                                    select({0});
                                    click("Connect")();
                                }},
                               {"menu 1", menu(true, "Connect\tEnter")}};
    for (const Source& s : connects) {
        SCOPED_TRACE(s.name);
        connector.started.clear();
        s.trigger();
        ASSERT_EQ(connector.started.size(), 1u);
        EXPECT_EQ(connector.started[0], w.phonebook().row(0).contact);
    }

    // Quick connect: the dialog for a new contact, cancelled: no row, no connection.
    const Source quick[] = {{"button", click("Quick connect")},
                            {"menu 0", menu(false, "Quick connect")},
                            {"menu 1", menu(true, "Quick connect")}};
    // With the dialog cancelled, Quick connect neither appends a row nor starts a connection.
    for (const Source& s : quick) {
        SCOPED_TRACE(s.name);
        edited.clear();
        connector.started.clear();
        s.trigger();
        EXPECT_EQ(edited.size(), 1u);
        EXPECT_TRUE(connector.started.empty());
        EXPECT_EQ(w.phonebook().size(), 4u);
    }

    // Delete: the first row each time.
    const Source deletes[] = {{"button",
                               [&] {
                                   select({0});
                                   click("Del")();
                               }},
                              {"menu 1", menu(true, "Delete\tDel")},
                              {"Delete", [&] {
                                   select({0});
                                   key_in_list(Qt::Key_Delete)();
                               }}};
    // Starts at four; every source deletes row 0, so the three sources leave one row.
    std::size_t rows = w.phonebook().size();
    for (const Source& s : deletes) {
        SCOPED_TRACE(s.name);
        s.trigger();
        EXPECT_EQ(w.phonebook().size(), --rows);
    }
}

TEST_F(PhonebookWindowTest, PingComesFromButtonMenusAndF5) {
    // Hosts that resolve to nothing pingable keep every test short.
    write_file(default_path(), line("Nowhere", "0.0.0.0", 57011));
    PhonebookWindow& w = open();
    // Ping runs asynchronously, so completion is seen only through this signal.
    QSignalSpy finished(&w, &PhonebookWindow::ping_finished);
    // Ping is offered with and without a selection: button, menu with no row selected, menu with a
    // row selected, and F5 in the list.
    const std::function<void()> sources[] = {
        [&] { QTest::mouseClick(w.button(QStringLiteral("Ping")), Qt::LeftButton); },
        [&] {
            select({});
            action(w.context_menu(), QStringLiteral("Ping\tF5"))->trigger();
        },
        [&] {
            select({0});
            action(w.context_menu(), QStringLiteral("Ping\tF5"))->trigger();
        },
        [&] { QTest::keyClick(w.list(), Qt::Key_F5); },
    };
    int expected = 0;
    for (const auto& trigger : sources) {
        trigger();
        ++expected;
        // Each source must finish before the next one is triggered, so the count grows by one per
        // source, up to four.
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == expected; }, 30000));
    }
}

TEST_F(PhonebookWindowTest, RightClickMenuDependsOnTheSelection) {
    PhonebookWindow& w = open();
    select({});
    EXPECT_EQ(texts(w.context_menu()),
              (QStringList{"Quick connect", "Add\tIns", "Load\tF3", "Save\tF2", "Ping\tF5"}));
    select({2});
    // With a row selected, the row commands come first, then a separator, then the same five
    // general entries.
    EXPECT_EQ(texts(w.context_menu()),
              (QStringList{"Connect\tEnter", "Delete\tDel", "Edit", "-", "Quick connect",
                           "Add\tIns", "Load\tF3", "Save\tF2", "Ping\tF5"}));
}

TEST_F(PhonebookWindowTest, AboutMenu) {
    PhonebookWindow& w = open();
    EXPECT_EQ(texts(w.about_menu()),
              (QStringList{"About", "My home page - " + PhonebookWindow::home_page_address(),
                           "Download latest version"}));
    // The first entry calls the show_about hook; the other two hand their addresses to the
    // prompts, in menu order.
    w.about_menu()->actions()[0]->trigger();
    EXPECT_EQ(about_shown, 1);
    w.about_menu()->actions()[1]->trigger();
    w.about_menu()->actions()[2]->trigger();
    EXPECT_EQ(prompts.addresses, (std::vector<QString>{PhonebookWindow::home_page_address(),
                                                       PhonebookWindow::download_address()}));
}

TEST_F(PhonebookWindowTest, AddAndQuickConnectAppendOnOk) {
    PhonebookWindow& w = open();
    // A new contact is pre-filled from the last host and port in the settings, which the dialog
    // hook checks.
    settings.set_last_host("cam.example");
    settings.set_last_port(554);
    edit_answer = [](Contact& contact) {
        EXPECT_EQ(contact.get().host, "cam.example");  // a new contact proposes the last host
        EXPECT_EQ(contact.get().port, 554);
        contact.update([](ContactFields& f) { f.name = "New"; });
        return true;
    };
    QTest::mouseClick(w.button(QStringLiteral("Add")), Qt::LeftButton);
    EXPECT_EQ(column(0).last(), QStringLiteral("New"));
    EXPECT_TRUE(connector.started.empty());

    // Quick connect appends the sixth row (four rows plus the one from Add) and connects that row
    // only.
    QTest::mouseClick(w.button(QStringLiteral("Quick connect")), Qt::LeftButton);
    ASSERT_EQ(w.phonebook().size(), 6u);
    ASSERT_EQ(connector.started.size(), 1u);
    EXPECT_EQ(connector.started[0], w.phonebook().row(5).contact);
}

TEST_F(PhonebookWindowTest, EditRefreshesTheRowOnlyOnOk) {
    PhonebookWindow& w = open();
    select({0});
    edit_answer = [](Contact& contact) {
        contact.update([](ContactFields& f) { f.host = ""; });
        // The contact object is already changed by the time the dialog returns false, yet the list
        // keeps showing the old host, because the row is refreshed only on OK.
        return false;  // a refused OK, then Cancel
    };
    QTest::mouseClick(w.button(QStringLiteral("Edit")), Qt::LeftButton);
    EXPECT_EQ(column(1).first(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(w.phonebook().row(0).contact->get().host, "");

    edit_answer = [](Contact& contact) {
        contact.update([](ContactFields& f) {
            f.name = "Renamed";
            f.host = "10.9.9.9";
            f.port = 1234;
        });
        return true;
    };
    QTest::mouseClick(w.button(QStringLiteral("Edit")), Qt::LeftButton);
    EXPECT_EQ(w.list()->topLevelItem(0)->text(0), QStringLiteral("Renamed"));
    EXPECT_EQ(w.list()->topLevelItem(0)->text(1), QStringLiteral("10.9.9.9"));
    EXPECT_EQ(w.list()->topLevelItem(0)->text(2), QStringLiteral("1234"));
}

TEST_F(PhonebookWindowTest, HeaderClicksSortAscendingAndSaveFollowsTheOrder) {
    write_file(default_path(), line("gamma", "c.example", 57011) + line("alpha", "b.example", 554) +
                                   line("Beta", "a.example", 80));
    PhonebookWindow& w = open();
    QHeaderView* header = w.list()->header();
    const auto click_header = [header](int section) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(section) + 5, 5));
    };
    // Port sorts numerically: 80, 554, 57011, whereas text order would put "554" first and "80"
    // last.
    click_header(2);
    EXPECT_EQ(column(2), (QStringList{"80", "554", "57011"}));
    click_header(0);
    // Names sort without regard to case: alpha, Beta, gamma; a case-sensitive order would put Beta
    // first.
    EXPECT_EQ(column(0), (QStringList{"alpha", "Beta", "gamma"}));
    // A second click on the same header does not switch to descending order.
    click_header(0);  // again: still ascending
    EXPECT_EQ(column(0), (QStringList{"alpha", "Beta", "gamma"}));
    click_header(1);
    EXPECT_EQ(column(1), (QStringList{"a.example", "b.example", "c.example"}));

    const QString saved = dir.filePath(QStringLiteral("saved.csv"));
    prompts.file_answers.push_back(saved);
    // The last sort was by host, so the file is saved in the order a, b, c, which is Beta, alpha,
    // gamma.
    w.save_phonebook();
    EXPECT_EQ(read_file(saved), line("Beta", "a.example", 80) + line("alpha", "b.example", 554) +
                                    line("gamma", "c.example", 57011));
}

TEST_F(PhonebookWindowTest, LoadAndSaveGoThroughTheFileDialogsAndRememberThePath) {
    PhonebookWindow& w = open();
    const QString other = dir.filePath(QStringLiteral("other.csv"));
    write_file(other, "# a comment\n" + line("Echo", "10.0.0.5", 81));
    // The remembered path is where the file dialog starts.
    settings.set_last_phonebook("/start/here.csv");

    // An empty answer cancels: nothing is loaded and the remembered path is unchanged.
    prompts.file_answers.push_back(QString());  // cancelled
    w.load_phonebook();
    EXPECT_EQ(w.phonebook().size(), 4u);
    EXPECT_EQ(settings.last_phonebook(), "/start/here.csv");
    EXPECT_EQ(prompts.file_dialogs.back().start, QStringLiteral("/start/here.csv"));

    prompts.file_answers.push_back(other);
    w.load_phonebook();
    // Loading appends to the current rows instead of replacing them, and the comment line in the
    // file adds no row.
    EXPECT_EQ(column(0), (QStringList{"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));
    EXPECT_EQ(settings.last_phonebook(), other.toStdString());

    // A file without valid lines changes no row but is still remembered.
    const QString empty = dir.filePath(QStringLiteral("empty.csv"));
    // The file is remembered even though none of its lines gives a row.
    write_file(empty, "not a phonebook\n");
    prompts.file_answers.push_back(empty);
    w.load_phonebook();
    EXPECT_EQ(w.phonebook().size(), 5u);
    EXPECT_EQ(settings.last_phonebook(), empty.toStdString());

    const QString saved = dir.filePath(QStringLiteral("saved.csv"));
    prompts.file_answers.push_back(saved);
    w.save_phonebook();
    // The save dialog starts at the path most recently remembered, even though that file gave no
    // rows.
    EXPECT_EQ(prompts.file_dialogs.back().start, empty);
    EXPECT_EQ(settings.last_phonebook(), saved.toStdString());
    const std::string text = read_file(saved);
    EXPECT_EQ(text.substr(0, line("Alpha", "10.0.0.1", 57011).size()),
              line("Alpha", "10.0.0.1", 57011));
    EXPECT_NE(text.find(line("Echo", "10.0.0.5", 81)), std::string::npos);
}

TEST_F(PhonebookWindowTest, ClosingIsRefusedWhileConnectionsAreActive) {
    PhonebookWindow& w = open();
    QSignalSpy quit(&w, &PhonebookWindow::quit_requested);
    // The default file is removed, so its absence at the end proves that a refused close saved
    // nothing.
    QFile::remove(default_path());
    // One connection takes the singular wording, while 2 and 11 take the plural.
    const std::pair<int, const char*> cases[] = {
        {1, "1 connection active. Please close them befrore exiting"},
        {2, "2 connections active. Please close them befrore exiting"},
        {11, "11 connections active. Please close them befrore exiting"},
    };
    for (const auto& [count, text] : cases) {
        prompts.boxes.clear();
        connector.active = count;
        // logging_in stays at 0, so none of the active connections can be cancelled and close
        // refuses.
        w.close();
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].text, QString::fromLatin1(text));
        EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Warning"));
        EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
        EXPECT_TRUE(w.isVisible());
    }
    EXPECT_EQ(quit.count(), 0);
    EXPECT_FALSE(QFile::exists(default_path())) << "nothing is saved";
}

TEST_F(PhonebookWindowTest, EscapeCancelsTheLoginsOfTheSelectedRows) {
    PhonebookWindow& w = open();
    select({1, 3});
    // Escape cancels one login per selected row, in row order, and leaves the window open.
    QTest::keyClick(w.list(), Qt::Key_Escape);
    EXPECT_EQ(connector.cancels, (std::vector<const Contact*>{w.phonebook().row(1).contact.get(),
                                                              w.phonebook().row(3).contact.get()}));
    EXPECT_TRUE(w.isVisible());
}

// Logins under way never keep the program from quitting: closing cancels them, waits for
// them to end, or quits after a short while without them.
TEST_F(PhonebookWindowTest, ClosingCancelsLoginsAndQuitsOnceTheyEndOrAfterAWhile) {
    // Each run opens a fresh window and destroys it at the end, so the two runs do not share a
    // window.
    for (const bool they_end : {true, false}) {
        SCOPED_TRACE(they_end ? "the logins end" : "the logins hang");
        PhonebookWindow& w = open();
        QSignalSpy quit(&w, &PhonebookWindow::quit_requested);
        connector.cancels.clear();
        connector.active = 2;
        // Both active connections are still logging in, so close cancels all of them with one null
        // call instead of refusing.
        connector.logging_in = 2;
        connector.cancelled = 0;
        w.close();
        EXPECT_EQ(connector.cancels, std::vector<const Contact*>{nullptr});
        EXPECT_TRUE(prompts.boxes.empty()) << "no \"connections active\" box";
        EXPECT_EQ(quit.count(), 0) << "waits for the cancelled logins first";
        if (they_end) {
            // Dropping the active count lets the window see that the cancelled logins ended;
            // otherwise it quits after its own delay, and the 20-second wait bounds both cases.
            connector.active = 0;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 20000));
        EXPECT_FALSE(w.isVisible());
        // The phonebook is saved on the way out; SetUp's file still exists, so this only checks
        // that it was not lost.
        EXPECT_TRUE(QFile::exists(default_path()));
        window.reset();
    }
}

TEST_F(PhonebookWindowTest, ClosingStoresThePositionSavesAndQuits) {
    PhonebookWindow& w = open();
    QSignalSpy quit(&w, &PhonebookWindow::quit_requested);
    // All four rows are deleted, so closing saves an empty phonebook.
    select({0, 1, 2, 3});
    w.delete_selected();
    w.move(123, 45);
    w.close();
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(quit.count(), 1);
    // The stored position is the frame's, window decoration included.
    EXPECT_EQ(settings.x_position(), w.frameGeometry().x());
    EXPECT_EQ(settings.y_position(), w.frameGeometry().y());
    ASSERT_TRUE(QFile::exists(default_path()));
    EXPECT_EQ(read_file(default_path()), "") << "an empty phonebook gives an empty file";
}

TEST_F(PhonebookWindowTest, AFailedSaveIsReportedAndClosingQuitsOnceTheBoxIsClosed) {
    PhonebookWindow& w = open();
    QSignalSpy quit(&w, &PhonebookWindow::quit_requested);
    // The folder does not exist, so the save fails and the box carries the system error text.
    const QString nowhere = dir.filePath(QStringLiteral("no-such-folder/saved.csv"));
    prompts.file_answers.push_back(nowhere);
    w.save_phonebook();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::warning);
    EXPECT_EQ(prompts.boxes[0].text,
              QStringLiteral("Can't save the phonebook to \"%1\": No such file or directory")
                  .arg(nowhere));
    EXPECT_EQ(prompts.boxes[0].parent, &w);

    // The default file's folder is gone as well: closing tells, and quits after the box.
    ASSERT_TRUE(dir.remove());
    w.close();
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(prompts.boxes[1].title, QStringLiteral("Error"));
    EXPECT_TRUE(prompts.boxes[1].text.startsWith(QStringLiteral("Can't save the phonebook to")));
    EXPECT_EQ(quit.count(), 0);
    // Quitting waits until the error box is closed, and happens at once after that.
    prompts.close_box(1);
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(PhonebookWindowTest, FilesOfTheOriginalSystemAreReadInTheSettingsCodePage) {
    write_file(default_path(), "B\xFCro;10.0.0.1;57011;;no;0;50;0;0;0;0\r\n");
    // The code page in the settings applies when the default file is read, at window creation.
    settings.set_code_page_name("WINDOWS-1252");
    PhonebookWindow& w = open();
    EXPECT_EQ(column(0), QStringList{QStringLiteral("B\u00FCro")});

    const QString other = dir.filePath(QStringLiteral("cyrillic.csv"));
    write_file(other, "\xCA\xE0\xEC\xE5\xF0\xE0;10.0.0.2;57011;;no;0;50;0;0;0;0\n");
    // Changed before the load, so the second file is read with the code page in effect at that
    // moment.
    settings.set_code_page_name("CP1251");
    prompts.file_answers.push_back(other);
    w.load_phonebook();
    EXPECT_EQ(column(0), (QStringList{QStringLiteral("B\u00FCro"),
                                      QStringLiteral("\u041A\u0430\u043C\u0435\u0440\u0430")}));
    // Closing saves both rows to the default file as UTF-8 with "\n" endings; the first file's
    // "\r\n" ending is not kept.
    w.close();
    EXPECT_EQ(read_file(default_path()),
              "B\xC3\xBCro;10.0.0.1;57011;;no;0;50;0;0;0;0\n"
              "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0;10.0.0.2;57011;;no;0;50;0;0;0;0\n")
        << "saved as UTF-8";
}

// Counts the times a window is hidden.
class HideCounter : public QObject {
public:
    // Returns false, so every event still reaches the window; the filter only counts Hide events.
    bool eventFilter(QObject*, QEvent* event) override {
        hides += event->type() == QEvent::Hide ? 1 : 0;
        return false;
    }
    int hides = 0;
};

TEST_F(PhonebookWindowTest, TopKeepsTheWindowAboveAndIsRemembered) {
    {
        PhonebookWindow& w = open();
        // Neither hidden nor re-created on the way: the same native window stays up.
        const WId native = w.winId();
        HideCounter counter;
        w.installEventFilter(&counter);
        QTest::mouseClick(w.button(QStringLiteral("Top")), Qt::LeftButton);
        EXPECT_TRUE(w.button(QStringLiteral("Top"))->isChecked());
        EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(w.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(w.winId(), native);
        EXPECT_EQ(counter.hides, 0);
        EXPECT_TRUE(w.isVisible());
        // Removed before the counter is destroyed at the end of the block.
        w.removeEventFilter(&counter);
        // The Top state is written to the settings at once, not only on close.
        EXPECT_TRUE(settings.topmost());
        QTest::mouseClick(w.button(QStringLiteral("Top")), Qt::LeftButton);
        EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_FALSE(settings.topmost());
    }
    // A window built afterwards reads the Top state from the settings and starts checked and on
    // top.
    settings.set_topmost(true);
    PhonebookWindow& again = open();
    EXPECT_TRUE(again.button(QStringLiteral("Top"))->isChecked());
    EXPECT_TRUE(again.windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(PhonebookWindowTest, PingMarksRowsThatAnswerAndLeavesUnusableHosts) {
    // Pinging needs an ICMP echo socket; where none can be opened, the test is skipped.
    if (!EchoSocket::open(AF_INET)) {
        GTEST_SKIP() << "no ICMP echo socket can be opened here";
    }
    write_file(default_path(), line("Loopback", "127.0.0.1", 57011) +
                                   line("Nowhere", "0.0.0.0", 57011) +
                                   line("Loopback again", "127.0.0.1", 554));
    PhonebookWindow& w = open();
    QSignalSpy finished(&w, &PhonebookWindow::ping_finished);
    w.ping();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(w.phonebook().row(0).mark, ReachMark::answered);
    EXPECT_EQ(w.phonebook().row(1).mark, ReachMark::neutral);
    EXPECT_EQ(w.phonebook().row(2).mark, ReachMark::answered);
    // Marks travel with their rows when the rows are sorted afterwards.
    QTest::mouseClick(w.list()->header()->viewport(), Qt::LeftButton, {},
                      QPoint(w.list()->header()->sectionViewportPosition(0) + 5, 5));
    EXPECT_EQ(w.phonebook().row(0).name, "Loopback");
    EXPECT_EQ(w.phonebook().row(1).mark, ReachMark::answered);
    EXPECT_EQ(w.phonebook().row(2).name, "Nowhere");
    EXPECT_EQ(w.phonebook().row(2).mark, ReachMark::neutral);
}

}  // namespace
}  // namespace vantik
