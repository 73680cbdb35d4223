// The contact and password dialogs: validation order and texts, what OK writes into the
// contact and the settings, focus, masking and cancelling.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "core/settings/settings.h"
#include "gui/contact_dialog.h"
#include "gui/fake_prompts.h"
#include "gui/password_dialog.h"

namespace vantik {
namespace {

using test::FakePrompts;

// Each test gets a fresh contact that already holds name "Old", host "old.example" and port 57011.
// It also gets empty settings and a prompts recorder that collects message boxes instead of
// showing them, so a test can read each box's title, text, icon and parent.
struct ContactDialogFixture : ::testing::Test {
    ContactDialogFixture() {
        contact.update([](ContactFields& f) {
            f.name = "Old";
            f.host = "old.example";
            // OpensWithTheContactAndFocusOnTheSelectedHost expects these three values in the
            // dialog's fields.
            f.port = 57011;
        });
    }

    // Fills the fields as typed and presses OK.
    void confirm(ContactDialog& dialog, const QString& name, const QString& host,
                 const QString& port, bool save, const QString& password) {
        // The port goes in as raw text, so the dialog's own parsing decides what to do with an
        // empty, zero or oversized value.
        dialog.name_field()->setText(name);
        dialog.host_field()->setText(host);
        dialog.port_field()->setText(port);
        dialog.save_box()->setChecked(save);
        dialog.password_field()->setText(password);
        // A real mouse click on OK runs validation the way a user triggers it. After a refusal the
        // dialog stays open, so callers check its result and visibility.
        QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    }

    // This is the contact the dialog edits. update changes its fields through a callback, and get
    // returns the fields as a value that tests compare with ==.
    Contact contact;
    // Untouched settings report last host 127.0.0.1. The refusal test relies on that to prove no
    // refused OK reached them.
    SettingsTable settings;
    // This records each message box the dialogs raise, in order. Tests clear boxes before each
    // case so the counts cover only that case.
    FakePrompts prompts;
};

// This is one refused input: the host and port as typed, and the warning text expected for them.
struct RefusedCase {
    const char* host;
    const char* port;
    const char* box;
};

TEST_F(ContactDialogFixture, RefusesMissingHostFirstThenBadPortAndStaysOpen) {
    // An empty host wins over any port: {"", "0"} reports the host, not the port. With a host
    // present, an empty port, 0, 65536 and an 11-digit number all give Invalid port. The next test
    // accepts 1 and 65535, so valid ports run from 1 to 65535.
    const RefusedCase cases[] = {
        {"", "80", "Please, enter host"},       {"", "", "Please, enter host"},
        {"", "0", "Please, enter host"},        {"cam", "", "Invalid port"},
        {"cam", "0", "Invalid port"},           {"cam", "65536", "Invalid port"},
        {"cam", "99999999999", "Invalid port"},
    };
    // Every field, including a saved password, is set here. The Escape check below then covers the
    // whole contact, not just name and host.
    contact.update([](ContactFields& fields) {
        fields.name = "Before";
        fields.host = "before.example";
        fields.port = 554;
        fields.password = "kept";
        fields.save_password = 1;
    });
    // This snapshot is taken before any dialog opens and is compared after each Escape.
    const ContactFields before = contact.get();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        prompts.boxes.clear();
        ContactDialog dialog(contact, settings, prompts);
        dialog.show();
        confirm(dialog, QStringLiteral("Typed"), QString::fromLatin1(c.host),
                QString::fromLatin1(c.port), false, QString());
        // Each refused press raises exactly one warning. ASSERT stops the case early so boxes[0]
        // is never read from an empty list.
        ASSERT_EQ(prompts.boxes.size(), 1u);
        EXPECT_EQ(prompts.boxes[0].text, QString::fromLatin1(c.box));
        EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Warning"));
        EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
        // The warning's parent is the dialog itself, not the application's main window.
        EXPECT_EQ(prompts.boxes[0].parent, &dialog);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // The refused OK still wrote what was typed.
        EXPECT_EQ(contact.get().name, "Typed");
        EXPECT_EQ(contact.get().host, c.host);
        // Nothing reached the settings.
        EXPECT_EQ(settings.last_host(), "127.0.0.1");
        // Escape then leaves the contact exactly as it was before the dialog opened.
        QTest::keyClick(dialog.host_field(), Qt::Key_Escape);
        // Rejecting rolls back what the refused OK already wrote into the contact, restoring every
        // field to the snapshot.
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(contact.get(), before);
    }
}

// This is one accepted input, with what the contact should hold afterwards. stored_name differs
// from name when the name is left empty.
struct AcceptedCase {
    const char* name;
    const char* host;
    const char* port;
    bool save;
    const char* password;
    const char* stored_name;
    std::int32_t stored_port;
    const char* stored_password;
};

TEST_F(ContactDialogFixture, AcceptsAndCompletesTheContact) {
    const AcceptedCase cases[] = {
        // A missing name is taken from the host.
        {"", "10.0.0.7", "554", false, "", "10.0.0.7", 554, ""},
        // An IPv6 address as it stands, its port in the port field.
        {"", "::1", "57011", false, "", "::1", 57011, ""},
        {"Link", "fe80::1%eth0", "554", false, "", "Link", 554, ""},
        // Blanks count as a host; nothing is trimmed.
        {"Blank", " ", "1", false, "", "Blank", 1, ""},
        // The password stays only when it is to be saved.
        {"Cam", "cam.example", "65535", false, "secret", "Cam", 65535, ""},
        {"Cam", "cam.example", "57011", true, "secret", "Cam", 57011, "secret"},
    };
    // All cases share one fixture contact. Each dialog therefore opens on the previous case's
    // result, and every expectation is absolute.
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.host);
        prompts.boxes.clear();
        ContactDialog dialog(contact, settings, prompts);
        dialog.show();
        confirm(dialog, QString::fromLatin1(c.name), QString::fromLatin1(c.host),
                QString::fromLatin1(c.port), c.save, QString::fromLatin1(c.password));
        // An accepted OK raises no box at all.
        EXPECT_TRUE(prompts.boxes.empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
        const ContactFields f = contact.get();
        EXPECT_EQ(f.name, c.stored_name);
        // The host is stored exactly as typed, including IPv6 forms with a zone suffix and a lone
        // blank.
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.port, c.stored_port);
        EXPECT_EQ(f.password, c.stored_password);
        // save_password is stored as the integer 1 or 0, not as a bool.
        EXPECT_EQ(f.save_password, c.save ? 1 : 0);
        // Only an accepted OK copies host, port and the save choice into the settings.
        EXPECT_EQ(settings.last_host(), c.host);
        EXPECT_EQ(settings.last_port(), c.stored_port);
        EXPECT_EQ(settings.save_passwords(), c.save);
    }
}

// With ASCII text one character is one byte, so 100 'n', 80 'h' and 70 'p' each end up as 63
// characters. Save is checked so the password is kept and can be measured.
TEST_F(ContactDialogFixture, CutsLongTextsTo63Bytes) {
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    confirm(dialog, QString(100, QLatin1Char('n')), QString(80, QLatin1Char('h')),
            QStringLiteral("80"), true, QString(70, QLatin1Char('p')));
    const ContactFields f = contact.get();
    EXPECT_EQ(f.name.size(), 63u);
    EXPECT_EQ(f.host.size(), 63u);
    EXPECT_EQ(f.password.size(), 63u);
}

// Pastes `text` at the end of `field` as the user would, with the clipboard and Ctrl+V.
void paste(QLineEdit* field, const QString& text) {
    // This goes through the system clipboard, so cases run one after another and each replaces the
    // previous clipboard text.
    QGuiApplication::clipboard()->setText(text);
    field->setFocus();
    // Passing false moves the cursor to the end without selecting, so the paste appends instead of
    // replacing the field's text.
    field->end(false);
    QTest::keySequence(field, QKeySequence::Paste);
}

TEST_F(ContactDialogFixture, PastedLineBreaksAndControlCharactersAreCleaned) {
    struct Case {
        QString pasted;
        QString shown;
    };
    // Both CRLF and LF inside the text become one blank, while a trailing CRLF vanishes without a
    // blank. A leading tab is dropped, but the escape character in the middle turns into a blank.
    const Case cases[] = {
        {QStringLiteral("Office\r\nnorth"), QStringLiteral("Office north")},
        {QStringLiteral("Office\nnorth"), QStringLiteral("Office north")},
        {QStringLiteral("cam.example\r\n"), QStringLiteral("cam.example")},
        {QStringLiteral("\ttabbed\x1b[2J"), QStringLiteral("tabbed [2J")},
    };
    for (const Case& c : cases) {
        ContactDialog dialog(contact, settings, prompts);
        dialog.show();
        // This enables the password field so the paste reaches it. It also keeps the password on
        // OK, which the check at the end of the loop needs.
        dialog.save_box()->setChecked(true);
        for (QLineEdit* field :
             {dialog.name_field(), dialog.host_field(), dialog.password_field()}) {
            // Clearing first makes the field hold only the cleaned paste, not the contact's
            // earlier value.
            field->clear();
            paste(field, c.pasted);
            EXPECT_EQ(field->text(), c.shown) << c.pasted.toStdString();
        }
        // The port is set separately because the pasted texts are not digits.
        dialog.port_field()->setText(QStringLiteral("80"));
        QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
        // ASSERT is used because the stored fields below mean something only after an accepted OK.
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        const ContactFields f = contact.get();
        EXPECT_EQ(f.name, c.shown.toStdString());
        EXPECT_EQ(f.host, c.shown.toStdString());
        EXPECT_EQ(f.password, c.shown.toStdString());
    }
    // Pasted into the middle, the line break becomes a blank between the two parts.
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    dialog.name_field()->setText(QStringLiteral("ab"));
    dialog.name_field()->setFocus();
    // Position 1 lies between 'a' and 'b'. "X\nY" is cleaned to "X Y" and inserted there, giving
    // "aX Yb".
    dialog.name_field()->setCursorPosition(1);
    QGuiApplication::clipboard()->setText(QStringLiteral("X\nY"));
    QTest::keySequence(dialog.name_field(), QKeySequence::Paste);
    EXPECT_EQ(dialog.name_field()->text(), QStringLiteral("aX Yb"));
}

TEST_F(ContactDialogFixture, APasswordTheCodePageLacksIsRefusedWhenItIsToBeSaved) {
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    // The save box is checked, so the password must be sendable in the code page. Its non-Latin-1
    // letter makes the dialog refuse.
    confirm(dialog, QStringLiteral("Cam"), QStringLiteral("cam"), QStringLiteral("80"), true,
            QStringLiteral("has\u0142o"));
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Warning"));
    EXPECT_EQ(prompts.boxes[0].text,
              QStringLiteral("The password cannot be sent: \"\u0142\" (U+0142) is not in code "
                             "page WINDOWS-1252."));
    // The refusal leaves the dialog open for another try, as with a bad host or port.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);

    // Latin-1 letters are in the code page; a password not to be saved is not checked.
    const std::pair<QString, bool> accepted[] = {{QStringLiteral("p\u00E4ssw\u00F6rd"), true},
                                                 {QStringLiteral("has\u0142o"), false}};
    // ä and ö pass when saved. The same ł password passes when not saved, because the check
    // applies only to a password that is kept.
    for (const auto& [password, save] : accepted) {
        prompts.boxes.clear();
        // Each try gets a new dialog on the same contact, because the first dialog is still open
        // and refused.
        ContactDialog again(contact, settings, prompts);
        again.show();
        confirm(again, QStringLiteral("Cam"), QStringLiteral("cam"), QStringLiteral("80"), save,
                password);
        EXPECT_TRUE(prompts.boxes.empty()) << password.toStdString();
        EXPECT_EQ(again.result(), QDialog::Accepted) << password.toStdString();
    }
}

TEST_F(ContactDialogFixture, OpensWithTheContactAndFocusOnTheSelectedHost) {
    contact.update([](ContactFields& f) {
        f.password = "pw";
        f.save_password = 1;
    });
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    // Both waits poll for up to 20000 ms instead of checking once, so a slow window system does
    // not fail the test.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 20000));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return dialog.focusWidget() == dialog.host_field(); }, 20000));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Contact"));
    EXPECT_EQ(dialog.name_field()->text(), QStringLiteral("Old"));
    // The whole host text is selected, so typing replaces the old host outright.
    EXPECT_EQ(dialog.host_field()->selectedText(), QStringLiteral("old.example"));
    EXPECT_EQ(dialog.port_field()->text(), QStringLiteral("57011"));
    EXPECT_EQ(dialog.password_field()->text(), QStringLiteral("pw"));
    // The stored password is filled in but still shown masked.
    EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.save_box()->isChecked());
    EXPECT_TRUE(dialog.password_field()->isEnabled());
}

// The fixture contact has no saved password, so the dialog opens with the box unchecked and the
// field disabled.
TEST_F(ContactDialogFixture, SaveBoxEnablesThePasswordFieldAndKeepsItsText) {
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    EXPECT_FALSE(dialog.save_box()->isChecked());
    EXPECT_FALSE(dialog.password_field()->isEnabled());
    QTest::mouseClick(dialog.save_box(), Qt::LeftButton);
    EXPECT_TRUE(dialog.password_field()->isEnabled());
    dialog.password_field()->setText(QStringLiteral("typed"));
    QTest::mouseClick(dialog.save_box(), Qt::LeftButton);
    EXPECT_FALSE(dialog.password_field()->isEnabled());
    // Unchecking disables the field but leaves its text in place for a later re-check.
    EXPECT_EQ(dialog.password_field()->text(), QStringLiteral("typed"));
}

TEST_F(ContactDialogFixture, PortFieldTakesDigitsOnly) {
    ContactDialog dialog(contact, settings, prompts);
    dialog.show();
    dialog.port_field()->clear();
    // Keys are sent one by one. The letter, minus sign and blank are dropped, leaving only digits.
    QTest::keyClicks(dialog.port_field(), QStringLiteral("5a5-4 "));
    EXPECT_EQ(dialog.port_field()->text(), QStringLiteral("554"));
}

// Both blocks use the fixture contact. The Escape block checks that the host accepted in the first
// block is still there.
TEST_F(ContactDialogFixture, EnterConfirmsAndEscapeCancels) {
    {
        ContactDialog dialog(contact, settings, prompts);
        dialog.show();
        dialog.host_field()->setText(QStringLiteral("enter.example"));
        QTest::keyClick(dialog.host_field(), Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(contact.get().host, "enter.example");
    }
    {
        ContactDialog dialog(contact, settings, prompts);
        dialog.show();
        dialog.host_field()->setText(QStringLiteral("escape.example"));
        QTest::keyClick(dialog.host_field(), Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(contact.get().host, "enter.example");
    }
}

// The arguments are the stored password and whether the save box starts checked.
TEST(PasswordDialog, ShowsTheRequestMaskedWithFocusOnTheField) {
    PasswordDialog dialog(QStringLiteral("stored"), true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 20000));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password"));
    EXPECT_EQ(dialog.focusWidget(), dialog.password_field());
    EXPECT_EQ(dialog.password_field()->text(), QStringLiteral("stored"));
    EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.save_box()->isChecked());
}

TEST(PasswordDialog, NamesTheContactAndOnARetrySaysThePasswordWasRefused) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "retry" : "first try");
        // This passes no stored text, save unchecked, no parent, the contact's label text and
        // whether the last password was refused.
        PasswordDialog dialog(QString(), false, nullptr, QStringLiteral("Office (10.0.0.9)"),
                              refused);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 20000));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password"));
        EXPECT_EQ(dialog.contact_label()->text(), QStringLiteral("Office (10.0.0.9)"));
        // The refused label exists only on a retry; otherwise the accessor returns null.
        ASSERT_EQ(dialog.refused_label() != nullptr, refused);
        // Every line stands above the dialog's own rows, none cut off or covering another.
        std::vector<QWidget*> rows{dialog.contact_label()};
        if (refused) {
            EXPECT_EQ(dialog.refused_label()->text(),
                      QStringLiteral("The server refused the last password."));
            rows.push_back(dialog.refused_label());
        }
        rows.push_back(dialog.password_field());
        rows.push_back(dialog.save_box());
        // Neighbouring rows are compared pairwise: each bottom edge must not pass the next row's
        // top edge.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            EXPECT_LE(rows[i]->geometry().bottom(), rows[i + 1]->geometry().top()) << i;
        }
        for (QWidget* row : rows) {
            // Every row must lie inside the dialog's rectangle, so nothing is clipped by the
            // window edge.
            EXPECT_TRUE(dialog.rect().contains(row->geometry())) << row->metaObject()->className();
        }
        if (refused) {
            // The refused label gets at least its preferred width, so its sentence is not cut
            // short.
            EXPECT_GE(dialog.refused_label()->width(), dialog.refused_label()->sizeHint().width());
        }
        EXPECT_EQ(dialog.focusWidget(), dialog.password_field());
        EXPECT_EQ(dialog.ok_button()->text(), QStringLiteral("OK"));
        EXPECT_EQ(dialog.save_box()->text(), QStringLiteral("Save"));
    }
}

TEST(PasswordDialog, OkTakesTextAndChoiceEscapeCancels) {
    {
        PasswordDialog dialog(QString(), false);
        dialog.show();
        // At 100 characters this is longer than the contact dialog's 63-byte limit. text() returns
        // all of it, so this dialog does not shorten.
        const QString long_password(100, QLatin1Char('x'));
        dialog.password_field()->setText(long_password);
        // The box starts unchecked, so one click checks it and save() reports true.
        QTest::mouseClick(dialog.save_box(), Qt::LeftButton);
        QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.text(), long_password);
        EXPECT_TRUE(dialog.save());
    }
    {
        PasswordDialog dialog(QString(), false);
        dialog.show();
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);  // an empty password is accepted
        EXPECT_TRUE(dialog.text().isEmpty());
    }
    {
        // Escape rejects even when a stored password is filled in.
        PasswordDialog dialog(QStringLiteral("kept"), true);
        dialog.show();
        QTest::keyClick(dialog.password_field(), Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

TEST(PasswordDialog, RefusesACharacterTheCodePageLacksAndStaysOpen) {
    FakePrompts prompts;
    struct Case {
        const char* code_page;
        QString password;
        bool accepted;
    };
    // The Cyrillic password is refused under WINDOWS-1252 but accepted under CP1251. The check
    // therefore uses whichever code page the dialog was handed.
    const Case cases[] = {
        {"WINDOWS-1252", QStringLiteral("secret"), true},
        {"WINDOWS-1252", QStringLiteral("p\u00E4ssw\u00F6rd"), true},
        {"WINDOWS-1252", QStringLiteral("has\u0142o"), false},
        {"WINDOWS-1252", QStringLiteral("\u043F\u0430\u0440\u043E\u043B\u044C"), false},
        {"CP1251", QStringLiteral("\u043F\u0430\u0440\u043E\u043B\u044C"), true},
    };
    for (const Case& c : cases) {
        prompts.boxes.clear();
        PasswordDialog dialog(QString(), false);
        // The code page and the prompts for warnings are set before the dialog is shown and before
        // Return is pressed.
        dialog.check_code_page(CodePage::named(c.code_page).value(), prompts);
        dialog.show();
        dialog.password_field()->setText(c.password);
        QTest::keyClick(dialog.password_field(), Qt::Key_Return);
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted) << c.password.toStdString();
        // A refused password leaves the dialog open; an accepted one closes it.
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        EXPECT_EQ(prompts.boxes.size(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Warning"));
            EXPECT_TRUE(prompts.boxes[0].text.startsWith(
                QStringLiteral("The password cannot be sent: \"")));
            // The warning is parented to the password dialog itself.
            EXPECT_EQ(prompts.boxes[0].parent, &dialog);
        }
    }
}

TEST(PasswordDialog, APastedLineEndIsNotPartOfThePassword) {
    PasswordDialog dialog(QString(), false);
    dialog.show();
    paste(dialog.password_field(), QStringLiteral("secret\r\n"));
    // The trailing CRLF is stripped, not turned into a blank, so the password is exactly "secret".
    EXPECT_EQ(dialog.password_field()->text(), QStringLiteral("secret"));
}

}  // namespace
}  // namespace vantik
