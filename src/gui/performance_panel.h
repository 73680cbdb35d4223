#pragma once
// The performance panel of the client window: four 65 x 48 strip charts (local and
// remote processor load, uplink and downlink traffic) painted from the core's chart
// drawings, with the 5 x 7 digit strip and a 13-pixel monospace title font. Sampled every
// 1000 ms; the remote load is drawn at the next sample.
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "core/connection/connection.h"
#include "core/panel/panel.h"
#include "gui/dialog_units.h"

namespace vantik {

class PerformancePanel : public QWidget {
    Q_OBJECT
public:
    // `units`: the client window's dialog units; the chart corners are placed in them,
    // relative to the client window, so the panel must be a direct child of it.
    PerformancePanel(std::function<TrafficCounters()> traffic, const DialogUnits& units,
                     QWidget* parent, ProcessorTimesSource cpu = system_processor_times());

    void push_remote_cpu(std::int32_t percent);
    // One sample and a repaint; the 1000-ms timer calls it.
    void tick();

    const Panel& panel() const { return panel_; }
    // The four charts as they are painted now, in this widget's pixels.
    std::vector<ChartDrawing> drawings() const;

    // The chart title font: 13 pixels high, monospace.
    static QFont chart_font();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<TrafficCounters()> traffic_;
    DialogUnits units_;
    Panel panel_;
    QTimer timer_;
    QImage digit_strip_;
};

// Paints one chart drawing with `painter`, in the drawing's own coordinates.
void paint_chart(QPainter& painter, const ChartDrawing& chart, const QImage& digit_strip,
                 const QFont& font);

}  // namespace vantik
