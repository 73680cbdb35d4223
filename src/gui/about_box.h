#pragma once
// The About box ("About Vantik 2"): a modal window whose 320 x 160 client area shows the
// core's About animation, one frame every 50 ms, centred on the screen.
#include <QDialog>
#include <QImage>
#include <QTimer>

#include <memory>

namespace vantik {

class AboutAnimation;

class AboutBox : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget* parent = nullptr);
    ~AboutBox() override;

    // One animation frame and a repaint; the 50-ms timer calls it.
    void step();
    // The picture shown now.
    QImage picture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<AboutAnimation> animation_;
    QTimer timer_;
};

// Shows the About box modally over `parent`.
void run_about_box(QWidget* parent);

}  // namespace vantik
