/*
 * Keeps one message box per title over a window, folding later texts into the box that is already
 * open.
 */
#include "gui/box_fold.h"

#include <utility>

namespace vantik {

BoxFold::BoxFold(Prompts& prompts, QWidget* parent)
    : prompts_(prompts), parent_(parent), open_(std::make_shared<OpenBoxes>()) {}

BoxFold::~BoxFold() = default;

QString BoxFold::folded_text(const QString& newest, std::uint64_t more) {
    if (more == 0) {
        return newest;
    }
    return QStringLiteral("%1\n\n(%2 more came while this box was open; this is the newest.)")
        .arg(newest)
        .arg(more);
}

void BoxFold::show(BoxIcon icon, const QString& title, const QString& text) {
    const auto open = open_->find(title);
    if (open != open_->end()) {
        open->second.newest = text;
        ++open->second.more;
        // On the third text for one title, more is 2, and the box shows the newest text with a
        // note that 2 more came.
        prompts_.update_message(parent_, title, folded_text(text, open->second.more));
        return;
    }
    open_->emplace(title, OpenBox{text, 0});
    // The pointer is weak, so the close callback erases the title only while this map still
    // exists.
    std::weak_ptr<OpenBoxes> boxes = open_;
    prompts_.message(parent_, icon, title, text, [boxes, title] {
        if (const std::shared_ptr<OpenBoxes> still = boxes.lock()) {
            still->erase(title);
        }
    });
}

}  // namespace vantik
