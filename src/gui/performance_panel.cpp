/*
 * Draws the panel's charts on a widget that ignores the mouse and samples the traffic counters
 * once a second. Each tick passes the byte totals to the panel state and repaints. Painting asks
 * panel_draw for the chart drawings, converting dialog-unit points through the window's units, and
 * paint_chart draws each one with the chart font and the digit strip. Remote CPU figures arrive
 * separately through push_remote_cpu.
 */
#include "gui/performance_panel.h"

#include <QFontMetrics>
#include <QPainter>

#include "core/panel/digit_glyphs.h"
#include "gui/icons.h"

namespace vantik {

namespace {

constexpr int kSampleIntervalMs = 1000;

QColor colour(const PanelColour& c) {
    return QColor(c.red, c.green, c.blue);
}

bool glyph_pixel(const QImage& strip, int glyph, int column, int row) {
    if (glyph >= 0 && glyph < 10 && !strip.isNull()) {
        // Digits 0 to 9 come from the strip at x = glyph * kGlyphWidth + column when the strip
        // loaded; other glyphs, and every glyph when the strip is null, come from
        // digit_glyph_pixel.
        return strip.pixelIndex(glyph * kGlyphWidth + column, row) == 1;
    }
    return digit_glyph_pixel(glyph, column, row);  // the minus sign is not in the strip
}

void paint_text(QPainter& painter, const ChartText& text) {
    // Positions the text by its top-left corner inside a fixed 200 x 40 box.
    painter.drawText(QRect(text.at.x, text.at.y, 200, 40), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(text.text));
}

void paint_lines(QPainter& painter, const std::vector<ChartLine>& lines) {
    for (const ChartLine& line : lines) {
        painter.drawLine(line.from.x, line.from.y, line.to.x, line.to.y);
    }
}

}  // namespace

QFont PerformancePanel::chart_font() {
    QFont font(QString::fromLatin1(kChartFontFace));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setWeight(QFont::Normal);
    // The height is the character cell's, ascent plus descent, as the panel was drawn:
    // the largest pixel size whose cell fits in it.
    int pixels = kChartFontHeight;
    font.setPixelSize(pixels);
    // Steps down one pixel at a time, never below 6. If the limit is 12 and the 12- and 11-pixel
    // faces measure 14 and 13, the 10-pixel face is kept once it measures 12 or less.
    while (pixels > 6 && QFontMetrics(font).height() > kChartFontHeight) {
        font.setPixelSize(--pixels);
    }
    return font;
}

void paint_chart(QPainter& painter, const ChartDrawing& chart, const QImage& digit_strip,
                 const QFont& font) {
    painter.save();
    // With antialiasing off, the one-pixel digit dots and zero-width lines land on exact pixels.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor text = colour(chart.style.text);
    painter.fillRect(chart.background.x, chart.background.y, chart.background.width,
                     chart.background.height, colour(chart.style.background));

    painter.setFont(font);
    painter.setPen(text);
    paint_text(painter, chart.title);
    for (const DigitCell& cell : chart.digits) {
        for (int row = 0; row < kGlyphHeight; ++row) {
            for (int column = 0; column < kGlyphWidth; ++column) {
                if (glyph_pixel(digit_strip, cell.glyph, column, row)) {
                    painter.fillRect(cell.at.x + column, cell.at.y + row, 1, 1, text);
                }
            }
        }
    }
    paint_text(painter, chart.unit);

    // The drawing order layers each chart: background, title, digits and unit first, then the
    // grid, the curve over the grid, and the frame last over both.
    painter.setPen(QPen(colour(chart.style.grid), 0));
    paint_lines(painter, chart.grid);
    if (!chart.curve.empty()) {
        QPolygon curve;
        for (const ChartPoint& point : chart.curve) {
            curve << QPoint(point.x, point.y);
        }
        painter.setPen(QPen(text, 0));
        painter.drawPolyline(curve);
    }
    painter.setPen(QPen(colour(chart.style.frame), 0));
    paint_lines(painter, chart.frame);
    painter.restore();
}

PerformancePanel::PerformancePanel(std::function<TrafficCounters()> traffic,
                                   const DialogUnits& units, QWidget* parent,
                                   ProcessorTimesSource cpu)
    : QWidget(parent), traffic_(std::move(traffic)), units_(units), digit_strip_(digit_strip()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without a traffic source, the counters start at zero and stay there.
    const TrafficCounters now = traffic_ ? traffic_() : TrafficCounters{};
    panel_init(panel_, now.bytes_received, now.bytes_sent, std::move(cpu));
    connect(&timer_, &QTimer::timeout, this, &PerformancePanel::tick);
    timer_.start(kSampleIntervalMs);
}

void PerformancePanel::push_remote_cpu(std::int32_t percent) {
    panel_push_remote_cpu(panel_, percent);
}

void PerformancePanel::tick() {
    const TrafficCounters now = traffic_ ? traffic_() : TrafficCounters{};
    panel_tick(panel_, now.bytes_received, now.bytes_sent);
    update();
}

std::vector<ChartDrawing> PerformancePanel::drawings() const {
    // Corners are converted in the client window's units, then made relative to this
    // widget, so they land exactly where the window's own conversion puts them.
    const QPoint origin = pos();
    return panel_draw(panel_, [this, origin](int x, int y) {
        // A dialog-unit point becomes window pixels, then widget pixels: with the widget at (100,
        // 40), window pixel (130, 52) becomes (30, 12).
        const QPoint p = units_.point(x, y) - origin;
        return ChartPoint{p.x(), p.y()};
    });
}

void PerformancePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The font, with its size search, is rebuilt on every paint.
    const QFont font = chart_font();
    for (const ChartDrawing& chart : drawings()) {
        paint_chart(painter, chart, digit_strip_, font);
    }
}

}  // namespace vantik
