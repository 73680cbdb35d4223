#pragma once
// Every message box, file dialog and modal dialog of the client goes through Prompts, so
// tests can answer them without a modal loop. DesktopPrompts shows the real thing.
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QWidget;

namespace vantik {

enum class BoxIcon { information, warning };

class Prompts {
public:
    virtual ~Prompts() = default;

    // A box with an OK button over `parent`, which takes no input while it is open; returns
    // at once. `closed` runs when the user has closed the box.
    virtual void message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                         std::function<void()> closed = {}) = 0;
    // Replaces the text of the open box titled `title` over `parent`; nothing when no
    // such box is open.
    virtual void update_message(QWidget* parent, const QString& title, const QString& text) = 0;

    // The file dialogs of the phonebook: an existing file to load, or a file to save to
    // (an existing one replaced only after the user confirmed). "csv" is appended to a
    // name typed without extension. Empty when the user cancelled.
    virtual QString load_file_name(const QString& title, const QString& start) = 0;
    virtual QString save_file_name(const QString& title, const QString& start) = 0;

    // A file to save a picture or a recording to, of one of the types in `filters`
    // ("PNG picture (*.png)"), starting at `start`; an existing one is replaced only after
    // the user confirmed. The first type's extension is appended to a name typed without
    // one. Empty when the user cancelled.
    virtual QString save_media_file_name(const QString& title, const QString& start,
                                         const QStringList& filters) = 0;

    // Opens a web address in the user's browser.
    virtual void open_address(const QString& address) = 0;
};

class DesktopPrompts : public Prompts {
public:
    void message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                 std::function<void()> closed = {}) override;
    void update_message(QWidget* parent, const QString& title, const QString& text) override;
    QString load_file_name(const QString& title, const QString& start) override;
    QString save_file_name(const QString& title, const QString& start) override;
    QString save_media_file_name(const QString& title, const QString& start,
                                 const QStringList& filters) override;
    void open_address(const QString& address) override;
};

// Tells the user that `what` ("the phonebook", "the settings") could not be saved to
// `path`, and why (`error`, an errno value), in a box titled "Error" over `parent`.
// `closed` runs when the user has closed the box.
void report_failed_save(Prompts& prompts, QWidget* parent, const QString& what,
                        const std::string& path, int error, std::function<void()> closed = {});

}  // namespace vantik
