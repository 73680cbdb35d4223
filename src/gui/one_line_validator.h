#pragma once
// Keeps line breaks and other control characters out of a one-line text field: whatever
// is typed or pasted is cleaned as a contact keeps its texts (blank_controls), and the
// cursor keeps its place in the cleaned text.
#include <QValidator>

namespace vantik {

class OneLineValidator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;

    State validate(QString& input, int& position) const override;
};

}  // namespace vantik
