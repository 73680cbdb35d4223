// The application shell: one running copy per session, the pictures of the resource file,
// the digit strip against the core's glyphs, and dialog units.
#include <QFont>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "core/panel/digit_glyphs.h"
#include "gui/dialog_units.h"
#include "gui/icons.h"
#include "gui/single_instance.h"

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
