/*
 * Implements the main window. The constructor builds the contact list, the buttons from kButtons,
 * the menus and the shortcuts, then loads the phonebook file and fills the list. Commands change
 * phonebook_ first and then bring the list in line: rows past the list's end are appended, single
 * rows are refreshed, or the whole list is rebuilt after a sort, so list row i shows phonebook row
 * i. A ping runs the reachability test on a detached thread, which reaches the rows only through
 * GuiReachRows. Closing goes through closeEvent and, while cancelled logins linger, through
 * close_after_cancel polling.
 */
#include "gui/phonebook_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>

#include <cerrno>
#include <set>
#include <thread>

#include "core/phonebook/reachability.h"
#include "core/settings/settings.h"
#include "gui/about_box.h"
#include "gui/connector.h"
#include "gui/contact_dialog.h"
#include "gui/dialog_units.h"
#include "gui/gui_thread.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/state_button.h"
#include "gui/window_placement.h"

namespace vantik {

// The rows as the reachability thread sees them: every call is carried out on the GUI
// thread while the calling thread waits. Rows are followed by position.
class GuiReachRows : public ReachRows {
public:
    // The window is held through a QPointer, so every access below checks it for null: the test
    // thread can outlive the window, and a destroyed window then reads as having no rows.
    explicit GuiReachRows(PhonebookWindow* window) : window_(window) {}

    // Steps through positions: -1 starts at row 0, and any other position gives the one after it.
    // -1 comes back past the end or once the window is gone, so for 3 rows, position 2 gives -1.
    // The [&] captures work because the lambda has run before on_gui_thread returns.
    int next_row(int position) override {
        int next = -1;
        on_gui_thread([&] {
            const int candidate = position < 0 ? 0 : position + 1;
            const PhonebookWindow* window = window_.data();
            if (window != nullptr && candidate < static_cast<int>(window->phonebook_.size())) {
                next = candidate;
            }
        });
        return next;
    }

    // An empty host comes back for an out-of-range position or a vanished window, since rows can
    // be deleted between the test thread's calls.
    std::string row_host(int position) override {
        std::string host;
        on_gui_thread([&] {
            const PhonebookWindow* window = window_.data();
            if (window != nullptr && position >= 0 &&
                position < static_cast<int>(window->phonebook_.size())) {
                host = window->phonebook_.row(static_cast<std::size_t>(position)).host;
            }
        });
        return host;
    }

    // Reads the port from the contact itself, not from the row's text; returns 0 when the position
    // is out of range or the window is gone.
    int row_port(int position) override {
        int port = 0;
        on_gui_thread([&] {
            const PhonebookWindow* window = window_.data();
            if (window != nullptr && position >= 0 &&
                position < static_cast<int>(window->phonebook_.size())) {
                port =
                    window->phonebook_.row(static_cast<std::size_t>(position)).contact->get().port;
            }
        });
        return port;
    }

    // Goes through the window's own set_row_mark, which checks the position again and redraws the
    // row.
    void set_row_mark(int position, ReachMark mark) override {
        on_gui_thread([&] {
            if (PhonebookWindow* window = window_.data()) {
                window->set_row_mark(position, mark);
            }
        });
    }

    // Tells the window, if it still exists, that the test is over.
    void finished() {
        // Unlike the other calls, this goes through post_to_gui_thread. The guard is copied into
        // the lambda, so the signal is emitted only if the window still exists when the GUI thread
        // runs it.
        post_to_gui_thread([guard = window_] {
            if (PhonebookWindow* window = guard.data()) {
                emit window->ping_finished();
            }
        });
    }

private:
    void on_gui_thread(const std::function<void()>& call) { run_on_gui_thread(call); }

    QPointer<PhonebookWindow> window_;
};

namespace {

// One toolbar button: the caption also serves as tooltip, accessible name and object name, and x
// is its left edge in dialog units.
struct ButtonSpec {
    const char* caption;
    int x;
    Picture picture;
};

// Left to right, as they stand in the window.
constexpr ButtonSpec kButtons[] = {
    {"Quick connect", 7, Picture::QuickConnect},
    {"Add", 28, Picture::Add},
    {"Del", 46, Picture::Delete},
    {"Edit", 64, Picture::Edit},
    {"Connect", 82, Picture::Connect},
    {"Load", 104, Picture::Load},
    {"Save", 122, Picture::Save},
    {"Ping", 144, Picture::Ping},
    {"About", 162, Picture::About},
    {"Top", 180, Picture::Top},
};

// Tab order after the list, as the window was designed.
constexpr const char* kTabOrder[] = {"Add",  "Edit", "Del",  "Quick connect", "Connect",
                                     "Load", "Save", "Ping", "About",         "Top"};

// How often and how long closing waits for cancelled logins to end.
constexpr int kCancelPollMs = 20;
// At 20 ms a poll, closing checks up to about 75 times (1500 / 20) before it stops waiting.
constexpr qint64 kCancelWaitMs = 1500;

// Neutral, and any value the switch does not list, fall through to the neutral picture.
Picture mark_picture(ReachMark mark) {
    switch (mark) {
        case ReachMark::answered:
            return Picture::MarkAnswered;
        case ReachMark::no_answer:
            return Picture::MarkNoAnswer;
        case ReachMark::neutral:
            break;
    }
    return Picture::MarkNeutral;
}

}  // namespace

QString PhonebookWindow::home_page_address() {
    return QStringLiteral("https://vantik.org/");
}

QString PhonebookWindow::download_address() {
    return QStringLiteral("https://vantik.org/download/");
}

// The window flags leave out a maximize button, which fits the fixed size set below. path_ falls
// back to the default phonebook file when the given path is empty, and closing saves to that same
// path.
PhonebookWindow::PhonebookWindow(SettingsTable& settings, Prompts& prompts, Connector& connector,
                                 PhonebookDialogs dialogs, std::string phonebook_path,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      settings_(settings),
      prompts_(prompts),
      connector_(connector),
      dialogs_(std::move(dialogs)),
      path_(phonebook_path.empty() ? default_phonebook_path() : std::move(phonebook_path)) {
    // Empty dialog hooks are filled here, so later code calls dialogs_.edit_contact and
    // dialogs_.show_about without checking them.
    if (!dialogs_.edit_contact) {
        dialogs_.edit_contact = [this](QWidget* owner, Contact& contact) {
            return edit_contact(owner, contact, settings_, prompts_);
        };
    }
    if (!dialogs_.show_about) {
        dialogs_.show_about = [](QWidget* owner) { run_about_box(owner); };
    }

    setWindowTitle(QStringLiteral("Vantik 2"));
    setWindowIcon(picture_icon(Picture::App));
    setFont(dialog_font());
    // Geometry is given in dialog units of the font just set, so setFont must come first and the
    // layout follows that font.
    const DialogUnits du(font());
    setFixedSize(du.size(201, 155));

    list_ = new QTreeWidget(this);
    list_->setGeometry(du.rect(7, 29, 188, 116));
    list_->setColumnCount(3);
    list_->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Host"), QStringLiteral("Port")});
    // Column widths are plain pixels, unlike the dialog-unit geometry above.
    list_->setColumnWidth(0, 120);
    list_->setColumnWidth(1, 120);
    list_->setColumnWidth(2, 60);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSortingEnabled(false);
    list_->setIconSize(QSize(16, 16));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->header()->setSectionsClickable(true);
    list_->header()->setSortIndicatorShown(false);
    list_->header()->setStretchLastSection(false);
    // The filter turns Insert, Delete, Enter and Escape in the list into commands; see
    // eventFilter.
    list_->installEventFilter(this);

    // Buttons are built before the menus. This works because the About button's lambda reads
    // about_menu_ only when clicked.
    build_buttons();
    build_menus();

    // A double click or Enter connects; a single click only selects, whatever the desktop
    // theme says about activating items on a single click.
    connect(list_, &QTreeWidget::doubleClicked, this, [this] { connect_selected(); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        context_menu()->popup(list_->viewport()->mapToGlobal(at));
    });
    // Sorting reorders phonebook_, and the rebuild drops the selection. Selected contacts are
    // therefore remembered by pointer and selected again at their new rows. Any column other than
    // 0 or 1 sorts by port.
    connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        std::set<Contact*> selected;
        for (int row : selected_rows()) {
            selected.insert(phonebook_.row(static_cast<std::size_t>(row)).contact.get());
        }
        phonebook_.sort(column == 0   ? SortColumn::name
                        : column == 1 ? SortColumn::host
                                      : SortColumn::port);
        rebuild_list();
        for (std::size_t i = 0; i < phonebook_.size(); ++i) {
            if (selected.count(phonebook_.row(i).contact.get()) != 0) {
                list_->topLevelItem(static_cast<int>(i))->setSelected(true);
            }
        }
    });

    // F2, F3 and F5 work anywhere in the window, while Insert, Delete, Enter and Escape act only
    // while the list has focus.
    const std::pair<Qt::Key, void (PhonebookWindow::*)()> keys[] = {
        {Qt::Key_F3, &PhonebookWindow::load_phonebook},
        {Qt::Key_F2, &PhonebookWindow::save_phonebook},
        {Qt::Key_F5, &PhonebookWindow::ping},
    };
    for (const auto& [key, command] : keys) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, command);
    }

    // Centred when created, then moved to the stored position: the stored one wins. It is
    // the frame's corner, so it is applied again once the frame is known.
    place_when_framed(this, [this] { move(settings_.x_position(), settings_.y_position()); });

    // The startup file is read before rebuild_list, so the list shows the loaded rows from the
    // start.
    phonebook_load(phonebook_, path_, settings_.code_page());
    rebuild_list();

    // Only setChecked is called here, and it does not emit clicked, so set_top does not run again
    // and the setting is not rewritten.
    if (settings_.topmost()) {
        set_stays_on_top(this, true);
        button(QStringLiteral("Top"))->setChecked(true);
    }
    list_->setFocus();
}

PhonebookWindow::~PhonebookWindow() = default;

// The Top button alone is a PushLikeButton. Each button is a 14 x 14 dialog-unit square at y 7;
// Add, for example, spans x 28 to 42.
void PhonebookWindow::build_buttons() {
    const DialogUnits du(font());
    for (const ButtonSpec& spec : kButtons) {
        QPushButton* b =
            spec.picture == Picture::Top ? new PushLikeButton(this) : new QPushButton(this);
        const QString caption = QString::fromLatin1(spec.caption);
        b->setGeometry(du.rect(spec.x, 7, 14, 14));
        b->setIcon(picture_icon(spec.picture));
        b->setIconSize(QSize(16, 16));
        b->setToolTip(caption);
        b->setAccessibleName(caption);
        b->setObjectName(caption);
        // Reached with Tab, but a click leaves the keyboard focus in the list, so Delete
        // and Enter still act on the selected rows after a button's dialog closes.
        b->setFocusPolicy(Qt::TabFocus);
        buttons_.push_back(b);
    }
    // Chains the tab order from the list in kTabOrder's sequence, which differs from the
    // left-to-right order of kButtons.
    QWidget* previous = list_;
    for (const char* caption : kTabOrder) {
        QPushButton* next = button(QString::fromLatin1(caption));
        setTabOrder(previous, next);
        previous = next;
    }
    connect(button(QStringLiteral("Add")), &QPushButton::clicked, this,
            &PhonebookWindow::add_contact);
    connect(button(QStringLiteral("Edit")), &QPushButton::clicked, this,
            &PhonebookWindow::edit_selected);
    connect(button(QStringLiteral("Del")), &QPushButton::clicked, this,
            &PhonebookWindow::delete_selected);
    connect(button(QStringLiteral("Quick connect")), &QPushButton::clicked, this,
            &PhonebookWindow::quick_connect);
    connect(button(QStringLiteral("Connect")), &QPushButton::clicked, this,
            &PhonebookWindow::connect_selected);
    connect(button(QStringLiteral("Load")), &QPushButton::clicked, this,
            &PhonebookWindow::load_phonebook);
    connect(button(QStringLiteral("Save")), &QPushButton::clicked, this,
            &PhonebookWindow::save_phonebook);
    connect(button(QStringLiteral("Ping")), &QPushButton::clicked, this, &PhonebookWindow::ping);
    connect(button(QStringLiteral("About")), &QPushButton::clicked, this,
            [this] { about_menu_->popup(QCursor::pos()); });
    // clicked carries the checked state the click produced, and set_top receives it as on_top.
    QPushButton* top = button(QStringLiteral("Top"));
    connect(top, &QPushButton::clicked, this, &PhonebookWindow::set_top);
}

// menu_rows_ holds the row commands, then the general ones after a separator; menu_empty_ holds
// only the general ones. The text after a tab only shows a key: the keys themselves come from the
// shortcuts and eventFilter.
void PhonebookWindow::build_menus() {
    menu_empty_ = new QMenu(this);
    menu_rows_ = new QMenu(this);
    about_menu_ = new QMenu(this);

    const auto add = [this](QMenu* menu, const char* text, void (PhonebookWindow::*command)()) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        connect(action, &QAction::triggered, this, command);
    };
    add(menu_rows_, "Connect\tEnter", &PhonebookWindow::connect_selected);
    add(menu_rows_, "Delete\tDel", &PhonebookWindow::delete_selected);
    add(menu_rows_, "Edit", &PhonebookWindow::edit_selected);
    menu_rows_->addSeparator();
    for (QMenu* menu : {menu_rows_, menu_empty_}) {
        add(menu, "Quick connect", &PhonebookWindow::quick_connect);
        add(menu, "Add\tIns", &PhonebookWindow::add_contact);
        add(menu, "Load\tF3", &PhonebookWindow::load_phonebook);
        add(menu, "Save\tF2", &PhonebookWindow::save_phonebook);
        add(menu, "Ping\tF5", &PhonebookWindow::ping);
    }

    connect(about_menu_->addAction(QStringLiteral("About")), &QAction::triggered, this,
            [this] { dialogs_.show_about(this); });
    connect(about_menu_->addAction(QStringLiteral("My home page - ") + home_page_address()),
            &QAction::triggered, this, [this] { prompts_.open_address(home_page_address()); });
    connect(about_menu_->addAction(QStringLiteral("Download latest version")), &QAction::triggered,
            this, [this] { prompts_.open_address(download_address()); });
}

// Finds a button by its tooltip, which build_buttons sets to the caption. Returns null for an
// unknown caption.
QPushButton* PhonebookWindow::button(const QString& caption) const {
    for (QPushButton* b : buttons_) {
        if (b->toolTip() == caption) {
            return b;
        }
    }
    return nullptr;
}

QMenu* PhonebookWindow::context_menu() {
    return selected_rows().empty() ? menu_empty_ : menu_rows_;
}

// Clearing first makes append_rows start at index 0 and recreate every row.
void PhonebookWindow::rebuild_list() {
    list_->clear();
    append_rows();
}

// Starts at the list's current row count, so it only adds rows for phonebook entries past the
// list's end. With 5 list rows and 7 phonebook rows, it adds rows 5 and 6.
void PhonebookWindow::append_rows() {
    for (auto i = static_cast<std::size_t>(list_->topLevelItemCount()); i < phonebook_.size();
         ++i) {
        list_->addTopLevelItem(new QTreeWidgetItem);
        refresh_row(i);
    }
}

// Does nothing for an index past either the list or the phonebook. The mark icon goes in column 0,
// beside the name.
void PhonebookWindow::refresh_row(std::size_t index) {
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(index));
    if (item == nullptr || index >= phonebook_.size()) {
        return;
    }
    const PhonebookRow& row = phonebook_.row(index);
    item->setText(0, QString::fromStdString(row.name));
    item->setText(1, QString::fromStdString(row.host));
    item->setText(2, QString::fromStdString(row.port));
    item->setIcon(0, picture_icon(mark_picture(row.mark)));
}

// Returns indices in ascending order, which delete_selected's reverse walk relies on.
std::vector<int> PhonebookWindow::selected_rows() const {
    std::vector<int> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->isSelected()) {
            rows.push_back(i);
        }
    }
    return rows;
}

int PhonebookWindow::first_selected_row() const {
    const std::vector<int> rows = selected_rows();
    return rows.empty() ? -1 : rows.front();
}

bool PhonebookWindow::run_contact_dialog(Contact& contact) {
    return dialogs_.edit_contact(this, contact);
}

// Only a contact confirmed with OK is appended; a failed contact_new or a cancelled dialog leaves
// the phonebook unchanged.
void PhonebookWindow::add_contact() {
    const ContactPtr contact = contact_new(settings_);
    if (!contact || !run_contact_dialog(*contact)) {
        return;
    }
    phonebook_.append(contact);
    append_rows();
}

// Like add_contact, but the new contact is also connected at once.
void PhonebookWindow::quick_connect() {
    const ContactPtr contact = contact_new(settings_);
    if (!contact || !run_contact_dialog(*contact)) {
        return;
    }
    phonebook_.append(contact);
    append_rows();
    connector_.connect_to(contact);
}

// Only the first selected row is edited. Every row holding the same contact is refreshed, since
// the loop compares contacts and does not stop at the first match.
void PhonebookWindow::edit_selected() {
    const int row = first_selected_row();
    if (row < 0) {
        return;
    }
    const ContactPtr contact = phonebook_.row(static_cast<std::size_t>(row)).contact;
    if (!run_contact_dialog(*contact)) {
        return;  // cancelled: the contact is as it was
    }
    phonebook_.refresh(contact);
    for (std::size_t i = 0; i < phonebook_.size(); ++i) {
        if (phonebook_.row(i).contact == contact) {
            refresh_row(i);
        }
    }
}

void PhonebookWindow::delete_selected() {
    const std::vector<int> rows = selected_rows();
    if (rows.empty()) {
        return;
    }
    // Removes from the highest index down, keeping phonebook and list in step. Removing row 2
    // before row 5 would shift row 5 to 4, and the wrong entry would go.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        phonebook_.remove(static_cast<std::size_t>(*it));
        delete list_->takeTopLevelItem(*it);
    }
}

// With several rows selected, only the first is connected.
void PhonebookWindow::connect_selected() {
    const int row = first_selected_row();
    if (row >= 0) {
        connector_.connect_to(phonebook_.row(static_cast<std::size_t>(row)).contact);
    }
}

// Closing cancels every login by passing null; this cancels only the selected contacts' logins.
void PhonebookWindow::cancel_selected_logins() {
    for (int row : selected_rows()) {
        connector_.cancel_logins(phonebook_.row(static_cast<std::size_t>(row)).contact.get());
    }
}

// An empty name means the prompt was cancelled. The file's contacts are added after the current
// ones, so append_rows adds only the new list rows and keeps the selection.
void PhonebookWindow::load_phonebook() {
    const QString chosen = prompts_.load_file_name(
        QStringLiteral("Load phonebook"), QString::fromStdString(settings_.last_phonebook()));
    if (chosen.isEmpty()) {
        return;
    }
    const std::string path = chosen.toStdString();
    phonebook_load(phonebook_, path, settings_.code_page());  // appends the file's contacts
    settings_.set_last_phonebook(path);
    append_rows();
}

// errno is read straight after the failed save, before another call can change it. The path
// becomes the last phonebook even when saving failed.
void PhonebookWindow::save_phonebook() {
    const QString chosen = prompts_.save_file_name(
        QStringLiteral("Save phonebook"), QString::fromStdString(settings_.last_phonebook()));
    if (chosen.isEmpty()) {
        return;
    }
    const std::string path = chosen.toStdString();
    if (!phonebook_save(phonebook_, path)) {
        const int error = errno;
        report_failed_save(prompts_, this, QStringLiteral("the phonebook"), path, error);
    }
    settings_.set_last_phonebook(path);
}

// The shared_ptr keeps GuiReachRows alive for the detached thread, which may end after this call
// and after the window. If std::thread throws std::system_error, the ping is dropped without a
// report and ping_finished is never emitted.
void PhonebookWindow::ping() {
    auto rows = std::make_shared<GuiReachRows>(this);
    try {
        std::thread([rows] {
            reachability_test(*rows);
            rows->finished();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: nothing happens.
    }
}

// Negative positions never reach set_mark, and the row is redrawn only when set_mark returns true.
void PhonebookWindow::set_row_mark(int position, ReachMark mark) {
    if (position >= 0 && phonebook_.set_mark(static_cast<std::size_t>(position), mark)) {
        refresh_row(static_cast<std::size_t>(position));
    }
}

// Also sets the button's checked state, so calls from elsewhere keep it in step, and stores the
// choice in the settings.
void PhonebookWindow::set_top(bool on_top) {
    button(QStringLiteral("Top"))->setChecked(on_top);
    set_stays_on_top(this, on_top);
    settings_.set_topmost(on_top);
}

// showNormal restores a minimized window before it is raised and activated.
void PhonebookWindow::bring_to_front() {
    showNormal();
    raise();
    activateWindow();
}

// Three outcomes. The close is refused while connections remain beyond the cancelled ones; for
// example, 3 active and 1 cancelled reports 2 connections. It is postponed once while cancelled
// logins still count as active. Otherwise it is accepted.
void PhonebookWindow::closeEvent(QCloseEvent* event) {
    // Logins under way are cancelled: only connections with their windows open keep the
    // program from closing.
    connector_.cancel_logins(nullptr);
    const int active = connector_.active_count() - connector_.cancelled_count();
    if (active > 0) {
        event->ignore();
        prompts_.message(this, BoxIcon::information, QStringLiteral("Warning"),
                         QStringLiteral("%1 connection%2 active. Please close them befrore exiting")
                             .arg(active)
                             .arg(active == 1 ? QString() : QStringLiteral("s")));
        return;
    }
    // A valid closing_deadline_ marks a close that has already waited. When close_after_cancel
    // calls close after the deadline with logins still active, this branch is skipped and the
    // window closes anyway.
    if (connector_.active_count() != 0 && !closing_deadline_.isValid()) {
        // Cancelled logins end within moments; the window closes once they have, or
        // after a short while whatever they do (the program then ends without them).
        event->ignore();
        closing_deadline_.start();
        QTimer::singleShot(kCancelPollMs, this, &PhonebookWindow::close_after_cancel);
        return;
    }
    // Invalidated so that a later close starts a fresh wait.
    closing_deadline_.invalidate();
    event->accept();
    // The event is already accepted, so the window closes even when saving fails. The callback
    // then emits quit_requested only after the error box is dismissed.
    if (!store_and_save()) {
        const int error = errno;
        report_failed_save(prompts_, nullptr, QStringLiteral("the phonebook"), path_, error,
                           [this] { emit quit_requested(); });
        return;
    }
    emit quit_requested();
}

// Polls every 20 ms until no connection is active or 1500 ms have passed since closeEvent started
// the timer, then calls close so closeEvent decides again. On timeout the timer stays valid, so
// closeEvent does not wait a second time.
void PhonebookWindow::close_after_cancel() {
    if (connector_.active_count() != 0 && !closing_deadline_.hasExpired(kCancelWaitMs)) {
        QTimer::singleShot(kCancelPollMs, this, &PhonebookWindow::close_after_cancel);
        return;
    }
    if (connector_.active_count() == 0) {
        closing_deadline_.invalidate();
    }
    close();
}

// frameGeometry gives the corner including the window frame, the same corner the constructor
// restores with move.
bool PhonebookWindow::store_and_save() {
    const QPoint corner = frameGeometry().topLeft();
    settings_.set_x_position(corner.x());
    settings_.set_y_position(corner.y());
    return phonebook_save(phonebook_, path_);
}

// Keys count only with no modifier or the keypad one alone, so Shift+Delete or Ctrl+Enter reach
// the list as usual. Handled keys return true and never reach the list.
bool PhonebookWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (key->key() == Qt::Key_Insert) {
                add_contact();
                return true;
            }
            if (key->key() == Qt::Key_Delete) {
                delete_selected();
                return true;
            }
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                connect_selected();
                return true;
            }
            if (key->key() == Qt::Key_Escape) {
                cancel_selected_logins();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vantik
