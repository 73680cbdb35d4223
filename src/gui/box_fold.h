#pragma once
// At most one box per title over one window. A text that arrives while that box is open
// does not open another: it goes into the open box, which then shows the newest text and
// how many more came since the box opened. Only the newest text and a count are kept, so
// a flood of texts costs one box and a few bytes. The box is window-modal, so it holds
// the window's attention as it always did, while the link goes on underneath.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>

#include "gui/message_box.h"

namespace vantik {

class BoxFold {
public:
    BoxFold(Prompts& prompts, QWidget* parent);
    ~BoxFold();
    BoxFold(const BoxFold&) = delete;
    BoxFold& operator=(const BoxFold&) = delete;

    // Opens a box with `text`, or folds `text` into the open box titled `title`.
    void show(BoxIcon icon, const QString& title, const QString& text);

    // The text of a box that has gathered `more` texts after the first, `newest` last.
    static QString folded_text(const QString& newest, std::uint64_t more);

private:
    struct OpenBox {
        QString newest;
        std::uint64_t more = 0;  // texts folded in since the box opened
    };
    using OpenBoxes = std::map<QString, OpenBox>;  // by title, while its box is open

    Prompts& prompts_;
    QPointer<QWidget> parent_;
    // Shared with the boxes' close callbacks, which may run after this object is gone.
    std::shared_ptr<OpenBoxes> open_;
};

}  // namespace vantik
