#pragma once
// The password dialog ("Password"): asks for a server's password while a connection logs
// in, with the "Save" choice. Above the field it names the contact the password is for
// and, when the server has just refused a password, says so. OK (or Enter) accepts, also
// an empty password; Escape and the close box cancel and leave the request's text and
// choice as they were. Control characters cannot enter the field (OneLineValidator).
#include <QDialog>

#include <optional>

#include "core/text/code_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantik {

class Prompts;

// True when `password` can be sent in `code_page`. Otherwise tells the user which
// character the code page lacks, in a box over `parent` (title "Warning"), and is false.
bool password_fits_code_page(QWidget* parent, Prompts& prompts, const CodePage& code_page,
                             const QString& password);

class PasswordDialog : public QDialog {
    Q_OBJECT
public:
    // `contact`: how the contact is named to the user; `refused`: the server refused the
    // last password sent for it.
    PasswordDialog(const QString& text, bool save, QWidget* parent = nullptr,
                   const QString& contact = {}, bool refused = false);

    static QString refused_text();

    // The field and the box as the user left them; meaningful after OK.
    QString text() const;
    bool save() const;

    // From now on OK refuses a password holding a character `code_page` lacks
    // (password_fits_code_page) and the dialog stays open.
    void check_code_page(const CodePage& code_page, Prompts& prompts);
    void accept() override;

    QLineEdit* password_field() const { return password_; }
    QCheckBox* save_box() const { return save_; }
    QPushButton* ok_button() const { return ok_; }
    QLabel* contact_label() const { return contact_; }
    // Null unless the server refused the last password.
    QLabel* refused_label() const { return refused_; }

private:
    std::optional<CodePage> code_page_;
    Prompts* prompts_ = nullptr;
    QLabel* contact_;
    QLabel* refused_ = nullptr;
    QLineEdit* password_;
    QCheckBox* save_;
    QPushButton* ok_;
};

}  // namespace vantik
