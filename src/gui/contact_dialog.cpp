/*
 * Builds the contact dialog in dialog units and keeps a copy of the contact's fields from when it
 * opened. confirm writes the edits into the contact before checking them, and done restores the
 * copy on any result but Accepted. Only when every check passes does confirm fill in the name,
 * clear an unsaved password and store host, port and the save choice in the settings.
 */
#include "gui/contact_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>

#include "core/settings/settings.h"
#include "core/video/video_format.h"
#include "gui/dialog_units.h"
#include "gui/message_box.h"
#include "gui/one_line_validator.h"
#include "gui/password_dialog.h"
#include "gui/window_placement.h"

namespace vantik {

namespace {

// The rectangle is in dialog units, converted through du, so the layout scales with the dialog
// font. AlignTop is always added to the chosen horizontal alignment.
void add_label(QWidget* parent, const DialogUnits& du, const QString& text, QRect units,
               Qt::Alignment alignment = Qt::AlignLeft) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(alignment | Qt::AlignTop);
    label->setGeometry(du.rect(units.x(), units.y(), units.width(), units.height()));
}

// A one-line field that no control character can enter, or only what `validator` takes.
QLineEdit* add_field(QWidget* parent, const DialogUnits& du, const QString& text, QRect units,
                     QValidator* validator = nullptr) {
    auto* field = new QLineEdit(text, parent);
    // Each field gets exactly one validator: the given one, or a OneLineValidator parented to the
    // field.
    field->setValidator(validator != nullptr ? validator : new OneLineValidator(field));
    field->setGeometry(du.rect(units.x(), units.y(), units.width(), units.height()));
    return field;
}

}  // namespace

ContactDialog::ContactDialog(Contact& contact, SettingsTable& settings, Prompts& prompts,
                             QWidget* parent)
    : QDialog(parent, fixed_dialog_flags()),
      contact_(contact),
      original_(contact.get()),
      settings_(settings),
      prompts_(prompts) {
    setWindowTitle(QStringLiteral("Contact"));
    setFont(dialog_font());
    const DialogUnits du(font());
    // Every control rectangle below fits inside 140 by 104 units; the OK button ends at 87 + 14 =
    // 101.
    setFixedSize(du.size(140, 104));

    const ContactFields fields = contact_.get();
    add_label(this, du, QStringLiteral("Name"), {8, 4, 20, 8});
    name_ = add_field(this, du, QString::fromStdString(fields.name), {8, 14, 124, 13});
    add_label(this, du, QStringLiteral("Host"), {8, 31, 15, 8});
    host_ = add_field(this, du, QString::fromStdString(fields.host), {8, 40, 78, 13});
    add_label(this, du, QStringLiteral(":"), {89, 41, 8, 9}, Qt::AlignHCenter);
    add_label(this, du, QStringLiteral("Port"), {100, 31, 14, 8});
    port_ = add_field(
        this, du, QString::number(fields.port), {100, 40, 33, 13},
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    add_label(this, du, QStringLiteral("Password"), {9, 59, 32, 8});
    password_ = add_field(this, du, QString::fromStdString(fields.password), {8, 68, 78, 13});
    password_->setEchoMode(QLineEdit::Password);
    save_ = new QCheckBox(QStringLiteral("Save"), this);
    save_->setGeometry(du.rect(100, 70, 33, 10));
    save_->setChecked(fields.save_password != 0);
    // The password can be edited only while Save is checked; the toggled connection below keeps
    // this in step.
    password_->setEnabled(fields.save_password != 0);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setGeometry(du.rect(46, 87, 50, 14));
    ok_->setDefault(true);

    connect(save_, &QCheckBox::toggled, password_, &QLineEdit::setEnabled);
    connect(ok_, &QPushButton::clicked, this, &ContactDialog::confirm);
    centre_on_screen(this);
}

void ContactDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // After the dialog has finished opening, so that it wins over the default focus.
    QTimer::singleShot(0, this, [this] {
        // Selecting the whole host lets typing replace it at once.
        host_->setFocus(Qt::OtherFocusReason);
        host_->selectAll();
    });
}

void ContactDialog::done(int result) {
    // Restores all five fields that confirm writes, from the copy taken in the constructor.
    if (result != QDialog::Accepted) {
        contact_.update([this](ContactFields& fields) {
            fields.name = original_.name;
            fields.host = original_.host;
            fields.password = original_.password;
            fields.port = original_.port;
            fields.save_password = original_.save_password;
        });
    }
    QDialog::done(result);
}

void ContactDialog::confirm() {
    const std::string name = name_->text().toStdString();
    const std::string host = host_->text().toStdString();
    const std::string password = password_->text().toStdString();
    // "8080" gives 8080. Text that does not parse gives 0, which the range check below refuses.
    const std::int32_t port = parse_field_integer(port_->text().toStdString()).value_or(0);
    const bool save = save_->isChecked();
    // Written before the checks because the code-page check reads the password back from the
    // contact, not from the field.
    contact_.update([&](ContactFields& fields) {
        fields.name = name;
        fields.host = host;
        fields.password = password;
        fields.port = port;
        fields.save_password = save ? 1 : 0;
    });

    if (host.empty()) {
        prompts_.message(this, BoxIcon::information, QStringLiteral("Warning"),
                         QStringLiteral("Please, enter host"));
        return;
    }
    if (port < 1 || port > 65535) {
        prompts_.message(this, BoxIcon::information, QStringLiteral("Warning"),
                         QStringLiteral("Invalid port"));
        return;
    }
    // Only a password that is to be saved is checked against the contact's code page. A false
    // result keeps the dialog open.
    if (save && !password_fits_code_page(this, prompts_, contact_.code_page(),
                                         QString::fromStdString(contact_.get().password))) {
        return;
    }
    ContactFields accepted;
    // Works on the fields as stored. An empty name with host "host1" becomes "host1", and with
    // Save unchecked the typed password is cleared. accepted copies the result for the settings.
    contact_.update([&](ContactFields& fields) {
        if (fields.name.empty()) {
            fields.name = fields.host;
        }
        if (fields.save_password == 0) {
            fields.password.clear();
        }
        accepted = fields;
    });
    // The settings change only after every check has passed, and they take the values after the
    // fill-in and the clearing.
    settings_.set_last_host(accepted.host);
    settings_.set_last_port(accepted.port);
    settings_.set_save_passwords(accepted.save_password != 0);
    accept();
}

// The dialog lives on the stack, so it is gone once the modal loop returns.
bool edit_contact(QWidget* parent, Contact& contact, SettingsTable& settings, Prompts& prompts) {
    ContactDialog dialog(contact, settings, prompts, parent);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace vantik
