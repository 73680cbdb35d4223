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
    const std::optional<std::string> missing = code_page.describe_missing(password.toStdString());
    if (!missing) {
        return true;
    }
    prompts.message(
        parent, BoxIcon::information, QStringLiteral("Warning"),
        QStringLiteral("The password cannot be sent: %1.").arg(QString::fromStdString(*missing)));
    return false;
}

PasswordDialog::PasswordDialog(const QString& text, bool save, QWidget* parent)
    : QDialog(parent, fixed_dialog_flags()) {
    setWindowTitle(QStringLiteral("Password"));
    setFont(dialog_font());
    const DialogUnits du(font());
    setFixedSize(du.size(138, 59));

    auto* label = new QLabel(QStringLiteral("Enter password:"), this);
    label->setGeometry(du.rect(8, 6, 54, 8));
    password_ = new QLineEdit(text, this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setValidator(new OneLineValidator(password_));
    password_->setGeometry(du.rect(8, 16, 122, 13));
    save_ = new QCheckBox(QStringLiteral("Save"), this);
    save_->setChecked(save);
    save_->setGeometry(du.rect(8, 32, 33, 10));
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setGeometry(du.rect(45, 40, 50, 14));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    password_->setFocus();
    centre_on_screen(this);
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
    if (code_page_ && !password_fits_code_page(this, *prompts_, *code_page_, text())) {
        return;
    }
    QDialog::accept();
}

}  // namespace vantik
