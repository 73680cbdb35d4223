/*
 * Shows the client's prompts with Qt widgets. Message boxes open without blocking and delete
 * themselves on close, running the optional closed callback from their finished signal;
 * update_message later finds an open box by its title. The three file-name prompts share
 * run_file_dialog and differ only in accept mode, filters and appended suffix. report_failed_save
 * turns an errno value into a warning box through any Prompts.
 */
#include "gui/message_box.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QUrl>

#include <cstring>

namespace vantik {

namespace {

// The filters of the phonebook file dialogs, in the dialog's own pattern syntax.
QStringList phonebook_filters() {
    return {QStringLiteral("CSV Sheet (*.csv *.txt)"), QStringLiteral("All files (*)")};
}

QString run_file_dialog(const QString& title, const QString& start, bool saving,
                        const QStringList& filters, const QString& suffix) {
    QFileDialog dialog(nullptr, title, start);
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(suffix);
    if (saving) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (!start.isEmpty()) {
        dialog.selectFile(start);
    }
    // A cancel, or an accepted dialog with nothing selected, gives an empty name, which callers
    // read as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().first();
}

// Room the title bar needs for the whole title: its text in a bold face, with space for
// the window's icon and its buttons, which take about a text line's height each.
int title_bar_width(const QString& title, const QFont& font) {
    QFont bold = font;
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    // Six line heights stand for the icon and the title-bar buttons: with a 13-pixel bold line and
    // a 100-pixel title, this asks for 178 pixels.
    return metrics.horizontalAdvance(title) + 6 * metrics.height();
}

}  // namespace

void DesktopPrompts::message(QWidget* parent, BoxIcon icon, const QString& title,
                             const QString& text, std::function<void()> closed) {
    auto* box =
        new QMessageBox(icon == BoxIcon::warning ? QMessageBox::Warning : QMessageBox::Information,
                        title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A message box sizes itself to its text only; a short text under a long title would
    // cut the title off.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        // The spacer spans every column of a new bottom row and has zero height, so it only widens
        // the box to the title's width.
        grid->addItem(new QSpacerItem(title_bar_width(title, box->font()), 0, QSizePolicy::Fixed,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    // Without a parent there is no window to block, so the box blocks the whole application
    // instead.
    box->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
        if (closed) {
            closed();
        }
    });
    // open() shows the box and returns at once, unlike exec(), so the caller keeps running and
    // learns of the close only through `closed`.
    box->open();
}

void DesktopPrompts::update_message(QWidget* parent, const QString& title, const QString& text) {
    // Only direct children are searched, so a box opened over a child widget of `parent` is not
    // found; a null parent finds nothing.
    const QList<QMessageBox*> boxes =
        parent != nullptr ? parent->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)
                          : QList<QMessageBox*>();
    for (QMessageBox* box : boxes) {
        if (box->isVisible() && box->windowTitle() == title) {
            box->setText(text);
            return;
        }
    }
}

QString DesktopPrompts::load_file_name(const QString& title, const QString& start) {
    return run_file_dialog(title, start, false, phonebook_filters(), QStringLiteral("csv"));
}

QString DesktopPrompts::save_file_name(const QString& title, const QString& start) {
    return run_file_dialog(title, start, true, phonebook_filters(), QStringLiteral("csv"));
}

QString DesktopPrompts::save_media_file_name(const QString& title, const QString& start,
                                             const QStringList& filters) {
    // "JPEG picture (*.jpg *.jpeg)" gives "jpg".
    static const QRegularExpression extension(QStringLiteral("\\*\\.(\\w+)"));
    // value(0) gives an empty string for an empty list, and a first filter without a "*.ext"
    // pattern gives an empty suffix, so then nothing is appended.
    const QString suffix = extension.match(filters.value(0)).captured(1);
    return run_file_dialog(title, start, true, filters, suffix);
}

void DesktopPrompts::open_address(const QString& address) {
    QDesktopServices::openUrl(QUrl(address));
}

void report_failed_save(Prompts& prompts, QWidget* parent, const QString& what,
                        const std::string& path, int error, std::function<void()> closed) {
    prompts.message(
        parent, BoxIcon::warning, QStringLiteral("Error"),
        QStringLiteral("Can't save %1 to \"%2\": %3")
            .arg(what, QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(error))),
        std::move(closed));
}

}  // namespace vantik
