// The application shell: one running copy per session, the pictures of the resource file,
// the digit strip against the core's glyphs, and dialog units.
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/panel/digit_glyphs.h"
#include "core/settings/settings.h"
#include "gui/desktop_client.h"
#include "gui/dialog_units.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/phonebook_window.h"
#include "gui/single_instance.h"
#include "gui/window_placement.h"

namespace vantik {
namespace {

TEST(SingleInstance, ASecondCopyAsksTheFirstToShowItselfAndEnds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto first = std::make_unique<SingleInstance>(dir.path());
    ASSERT_TRUE(first->acquire());
    QSignalSpy shown(first.get(), &SingleInstance::show_requested);

    SingleInstance second(dir.path());
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 10000));

    // Once the first copy is gone, a new one takes over.
    first.reset();
    SingleInstance third(dir.path());
    EXPECT_TRUE(third.acquire());
}

std::string file_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// main()'s order: the settings are read before the phonebook window exists (it opens at
// the stored position, on top as stored), written only after the main loop has ended
// (with what changed during the run), and never by a copy that finds another running.
TEST(DesktopClient, ReadsSettingsBeforeTheWindowWritesThemAfterTheLoopASecondCopyNever) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string settings_path = dir.filePath(QStringLiteral("vantik.ini")).toStdString();
    {
        SettingsTable stored;
        settings_init(stored, settings_path);
        stored.set_x_position(123);
        stored.set_y_position(77);
        stored.set_topmost(true);
        stored.set_last_host("order.example");
        ASSERT_TRUE(settings_write_file(stored));
    }
    const std::string before = file_text(QString::fromStdString(settings_path));

    DesktopClientSetup setup;
    setup.settings_path = settings_path;
    setup.phonebook_path = dir.filePath(QStringLiteral("vantik.csv")).toStdString();
    setup.instance_folder = dir.path();
    bool started = false;
    setup.started = [&](PhonebookWindow& window) {
        started = true;
        EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(123, 77));
        EXPECT_TRUE(window.button(QStringLiteral("Top"))->isChecked());
        EXPECT_EQ(file_text(QString::fromStdString(settings_path)), before)
            << "nothing is written while the loop runs";

        // A second copy, started now, finds this one, asks it to show itself and ends
        // without writing the settings.
        DesktopClientSetup second = setup;
        second.started = [](PhonebookWindow&) { ADD_FAILURE() << "a second window"; };
        EXPECT_EQ(run_desktop_client(second), 0);
        EXPECT_EQ(file_text(QString::fromStdString(settings_path)), before);

        window.set_top(false);
        window.move(150, 90);
        window.close();
    };
    EXPECT_EQ(run_desktop_client(setup), 0);
    EXPECT_TRUE(started);

    SettingsTable written;
    settings_init(written, settings_path);
    EXPECT_FALSE(written.topmost());
    EXPECT_EQ(written.x_position(), 150);
    EXPECT_EQ(written.y_position(), 90);
    EXPECT_EQ(written.last_host(), "order.example");
}

// A window that refuses to close (as the video window does until its server answers).
class Stubborn : public QWidget {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// The session manager ends the program with quit() at the end of the desktop session: it
// ends even when a window refuses to close and a modal dialog runs its own loop, with the
// phonebook and the settings saved.
TEST(DesktopClient, TheSessionsQuitEndsTheRunWhateverIsOpen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DesktopClientSetup setup;
    setup.settings_path = dir.filePath(QStringLiteral("vantik.ini")).toStdString();
    setup.phonebook_path = dir.filePath(QStringLiteral("vantik.csv")).toStdString();
    setup.instance_folder = dir.path();
    Stubborn stubborn;
    bool dialog_returned = false;
    setup.started = [&](PhonebookWindow& window) {
        stubborn.show();
        window.move(140, 70);
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QMessageBox box;
        box.exec();  // a dialog's own loop, left as well
        dialog_returned = true;
    };
    EXPECT_EQ(run_desktop_client(setup), 0);
    EXPECT_TRUE(dialog_returned);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("vantik.csv"))));
    SettingsTable written;
    settings_init(written, setup.settings_path);
    EXPECT_EQ(written.x_position(), 140);
}

// A window centred while it was being built is centred again for the size it has when it
// is shown (and again when a window manager has put its frame round it).
TEST(Placement, CentredWindowsAreCentredForTheSizeTheyAreShownWith) {
    QWidget window(nullptr, Qt::Window);
    window.resize(100, 80);
    centre_on_screen(&window);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    const QRect screen = window.screen()->geometry();
    EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 2);
    // A move by the user afterwards stays, also when the window is shown again.
    window.move(10, 20);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(10, 20));
    window.hide();
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(10, 20));
}

// A message box is wide enough for its whole title, even with a short text.
TEST(MessageBox, WideEnoughForItsTitle) {
    DesktopPrompts prompts;
    const QString title = QStringLiteral("A rather long title for such a short text");
    prompts.message(nullptr, BoxIcon::warning, title, QStringLiteral("Ok."));
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) {
            box = b;
        }
    }
    ASSERT_NE(box, nullptr);
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GT(box->width(), QFontMetrics(bold).horizontalAdvance(title));
    EXPECT_EQ(box->windowTitle(), title);
    box->close();
    QCoreApplication::processEvents();
}

TEST(Pictures, EveryPictureIsInTheResourceFile) {
    const Picture pictures[] = {
        Picture::App,  Picture::MarkNeutral,  Picture::MarkAnswered, Picture::MarkNoAnswer,
        Picture::Ping, Picture::Delete,       Picture::Save,         Picture::Add,
        Picture::Load, Picture::QuickConnect, Picture::Connect,      Picture::Edit,
        Picture::Top,  Picture::Zip,          Picture::Start,        Picture::About,
    };
    for (Picture picture : pictures) {
        const QImage image = picture_pixmap(picture, 16).toImage();
        ASSERT_EQ(image.size(), QSize(16, 16)) << static_cast<int>(picture);
        bool drawn = false;
        for (int y = 0; y < 16 && !drawn; ++y) {
            for (int x = 0; x < 16 && !drawn; ++x) {
                drawn = qAlpha(image.pixel(x, y)) != 0;
            }
        }
        EXPECT_TRUE(drawn) << static_cast<int>(picture);
    }
}

TEST(Pictures, DigitStripMatchesTheCoreGlyphs) {
    const QImage strip = digit_strip();
    ASSERT_EQ(strip.size(), QSize(kDigitStripWidth, kGlyphHeight));
    for (int y = 0; y < kGlyphHeight; ++y) {
        for (int x = 0; x < kDigitStripWidth; ++x) {
            EXPECT_EQ(strip.pixelIndex(x, y) == 1, digit_strip_pixel(x, y)) << x << "," << y;
        }
    }
}

TEST(DialogUnits, ConvertWithTheFontsAverageWidthAndHeight) {
    const DialogUnits units(dialog_font());
    EXPECT_EQ(dialog_font().pointSize(), 8);
    struct Case {
        int units;
        int x;
        int y;
    };
    // 4 horizontal units are one average character, 8 vertical units one line; rounded.
    const Case cases[] = {{0, 0, 0},
                          {4, units.base_x(), (units.base_y() + 1) / 2},
                          {8, 2 * units.base_x(), units.base_y()},
                          {201, (201 * units.base_x() + 2) / 4, (201 * units.base_y() + 4) / 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(units.x(c.units), c.x) << c.units;
        EXPECT_EQ(units.y(c.units), c.y) << c.units;
    }
    // Neighbouring controls meet: a rectangle ends where the next one starts.
    const QRect left = units.rect(7, 7, 14, 14);
    const QRect right = units.rect(21, 7, 14, 14);
    EXPECT_EQ(left.x() + left.width(), right.x());
}

}  // namespace
}  // namespace vantik
