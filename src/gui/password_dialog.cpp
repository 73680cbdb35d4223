/*
 * Builds the password dialog at fixed dialog-unit positions and, once check_code_page has been
 * called, checks the password on OK before closing. The refusal line, when shown, moves every row
 * below it down 11 units, and the dialog grows by the same amount. password_fits_code_page is the
 * check that OK uses, and it can also be called on its own.
 */
#include "gui/password_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/dialog_units.h"
#include "gui/message_box.h"
#include "gui/one_line_validator.h"
#include "gui/window_placement.h"

namespace vantik {

bool password_fits_code_page(QWidget* parent, Prompts& prompts, const CodePage& code_page,
                             const QString& password) {
    // describe_missing yields a description only when some character cannot be encoded; no value
    // means the whole password fits.
    const std::optional<std::string> missing = code_page.describe_missing(password.toStdString());
    if (!missing) {
        return true;
    }
    prompts.message(
        parent, BoxIcon::information, QStringLiteral("Warning"),
        QStringLiteral("The password cannot be sent: %1.").arg(QString::fromStdString(*missing)));
    return false;
}

PasswordDialog::PasswordDialog(const QString& text, bool save, QWidget* parent,
                               const QString& contact, bool refused)
    : QDialog(parent, fixed_dialog_flags()) {
    setWindowTitle(QStringLiteral("Password"));
    setFont(dialog_font());
    const DialogUnits du(font());

    // The contact's line, and the refusal's line on a retry, above the dialog's own rows.
    contact_ = new QLabel(contact, this);
    contact_->setGeometry(du.rect(8, 6, 122, 8));
    contact_->setTextFormat(Qt::PlainText);
    QFont bold = contact_->font();
    bold.setBold(true);
    contact_->setFont(bold);
    // Rows start 12 units down, below the contact line, or 23 units down with the refusal line, so
    // a refused prompt is 138 x 82 units instead of 138 x 71.
    int top = 12;
    if (refused) {
        refused_ = new QLabel(refused_text(), this);
        refused_->setGeometry(du.rect(8, 17, 122, 8));
        QPalette warning = refused_->palette();
        warning.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x00));
        refused_->setPalette(warning);
        top += 11;
    }
    setFixedSize(du.size(138, 59 + top));

    auto* label = new QLabel(QStringLiteral("Enter password:"), this);
    label->setGeometry(du.rect(8, top + 6, 54, 8));
    password_ = new QLineEdit(text, this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setValidator(new OneLineValidator(password_));
    password_->setGeometry(du.rect(8, top + 16, 122, 13));
    save_ = new QCheckBox(QStringLiteral("Save"), this);
    save_->setChecked(save);
    save_->setGeometry(du.rect(8, top + 32, 33, 10));
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setGeometry(du.rect(45, top + 40, 50, 14));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    // Focus goes to the field so that typing starts there; OK is the default button, so Enter
    // accepts from the field.
    password_->setFocus();
    centre_on_screen(this);
}

QString PasswordDialog::refused_text() {
    return QStringLiteral("The server refused the last password.");
}

QString PasswordDialog::text() const {
    return password_->text();
}

bool PasswordDialog::save() const {
    return save_->isChecked();
}

void PasswordDialog::check_code_page(const CodePage& code_page, Prompts& prompts) {
    code_page_ = code_page;
    prompts_ = &prompts;
}

void PasswordDialog::accept() {
    // Before check_code_page no code page is stored and OK always closes. After it, a password the
    // code page lacks leaves the dialog open with the warning box shown over it.
    if (code_page_ && !password_fits_code_page(this, *prompts_, *code_page_, text())) {
        return;
    }
    QDialog::accept();
}

}  // namespace vantik
