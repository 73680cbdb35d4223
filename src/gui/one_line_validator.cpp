/*
 * Cleans the field's text with blank_controls on every edit and never rejects input.
 */
#include "gui/one_line_validator.h"

#include <algorithm>

#include "core/text/printable.h"

namespace vantik {

namespace {

QString cleaned(const QString& text) {
    return QString::fromStdString(blank_controls(text.toStdString()));
}

}  // namespace

QValidator::State OneLineValidator::validate(QString& input, int& position) const {
    const QString clean = cleaned(input);
    if (clean != input) {
        // The cursor moves to the cleaned length of the text before it, capped at the length of
        // the whole cleaned text.
        position = static_cast<int>(std::min(cleaned(input.left(position)).size(), clean.size()));
        input = clean;
    }
    return Acceptable;
}

}  // namespace vantik
