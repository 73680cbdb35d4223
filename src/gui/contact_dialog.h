#pragma once
// The contact dialog ("Contact"): name, host, port, password and the "Save" choice of one
// contact. OK (or Enter) first writes the fields into the contact, then refuses an empty
// host ("Please, enter host"), a port outside 1 to 65535 ("Invalid port") or a password to
// be saved that holds a character the contact's code page lacks, and stays open;
// otherwise it fills a missing name from the host, erases the password unless it is to be
// saved, and remembers host, port and the choice in the settings. Escape and the close box
// cancel, and leave the contact's fields as they were when the dialog opened, also after a
// refused OK wrote into them. Control characters cannot enter the text fields
// (OneLineValidator).
#include <QDialog>

#include "core/phonebook/contact.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vantik {

class Prompts;
class SettingsTable;

class ContactDialog : public QDialog {
    Q_OBJECT
public:
    ContactDialog(Contact& contact, SettingsTable& settings, Prompts& prompts,
                  QWidget* parent = nullptr);

    QLineEdit* name_field() const { return name_; }
    QLineEdit* host_field() const { return host_; }
    QLineEdit* port_field() const { return port_; }
    QLineEdit* password_field() const { return password_; }
    QCheckBox* save_box() const { return save_; }
    QPushButton* ok_button() const { return ok_; }

protected:
    void showEvent(QShowEvent* event) override;
    // Cancelled: the fields the dialog writes get their old values back.
    void done(int result) override;

private:
    void confirm();

    Contact& contact_;
    const ContactFields original_;
    SettingsTable& settings_;
    Prompts& prompts_;
    QLineEdit* name_;
    QLineEdit* host_;
    QLineEdit* port_;
    QLineEdit* password_;
    QCheckBox* save_;
    QPushButton* ok_;
};

// Runs the contact dialog modally over `parent`; true when it was closed with OK.
bool edit_contact(QWidget* parent, Contact& contact, SettingsTable& settings, Prompts& prompts);

}  // namespace vantik
