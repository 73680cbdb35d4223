#pragma once
// The password dialog ("Password"): asks for a server's password while a connection logs
// in, with the "Save" choice. OK (or Enter) accepts, also an empty password; Escape and
// the close box cancel and leave the request's text and choice as they were.
#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vantik {

class PasswordDialog : public QDialog {
    Q_OBJECT
public:
    PasswordDialog(const QString& text, bool save, QWidget* parent = nullptr);

    // The field and the box as the user left them; meaningful after OK.
    QString text() const;
    bool save() const;

    QLineEdit* password_field() const { return password_; }
    QCheckBox* save_box() const { return save_; }
    QPushButton* ok_button() const { return ok_; }

private:
    QLineEdit* password_;
    QCheckBox* save_;
    QPushButton* ok_;
};

}  // namespace vantik
