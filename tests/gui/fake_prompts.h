/*
 * Stands in for the real prompts in tests: message() appends a ShownBox, update_message() rewrites
 * the text of a matching box, and a test later calls close_box() to run that box's close callback.
 * The three file-name methods log each dialog in file_dialogs and then take the next scripted
 * answer from file_answers.
 */
#pragma once
// A Prompts that shows nothing: it records every box and answers the file dialogs from
// a script, so tests never wait on a modal window.
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "gui/message_box.h"

namespace vantik::test {

struct ShownBox {
    QWidget* parent = nullptr;
    BoxIcon icon = BoxIcon::information;
    QString title;
    QString text;
    // Cleared by close_box, so an empty callback marks a box as closed; update_message skips
    // closed boxes.
    std::function<void()> closed;
};

class FakePrompts : public Prompts {
public:
    void message(QWidget* parent, BoxIcon icon, const QString& title, const QString& text,
                 std::function<void()> closed = {}) override {
        boxes.push_back({parent, icon, title, text, std::move(closed)});
    }
    void update_message(QWidget* parent, const QString& title, const QString& text) override {
        // Searches newest first, so when boxes share a parent and title, only the latest open one
        // changes. Nothing happens when none matches.
        for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
            if (box->parent == parent && box->title == title && box->closed) {
                box->text = text;
                return;
            }
        }
    }
    QString load_file_name(const QString& title, const QString& start) override {
        file_dialogs.push_back({title, start});
        return next_file();
    }
    QString save_file_name(const QString& title, const QString& start) override {
        file_dialogs.push_back({title, start});
        return next_file();
    }
    QString save_media_file_name(const QString& title, const QString& start,
                                 const QStringList&) override {
        file_dialogs.push_back({title, start});
        return next_file();
    }
    void open_address(const QString& address) override { addresses.push_back(address); }

    // The user closes the box shown at `index`.
    void close_box(std::size_t index) {
        if (index < boxes.size() && boxes[index].closed) {
            // The callback is moved out and cleared before it runs. It therefore runs at most
            // once, even if it adds boxes (which may reallocate the vector) or closes the same box
            // again.
            auto closed = std::move(boxes[index].closed);
            boxes[index].closed = {};
            closed();
        }
    }

    struct FileDialog {
        QString title;
        QString start;
    };
    std::vector<ShownBox> boxes;
    std::vector<FileDialog> file_dialogs;
    std::deque<QString> file_answers;  // empty text: the user cancels
    std::vector<QString> addresses;

private:
    // Answers are used in the order they were pushed. Once they run out, the empty text reads as a
    // cancel.
    QString next_file() {
        if (file_answers.empty()) {
            return {};
        }
        QString answer = file_answers.front();
        file_answers.pop_front();
        return answer;
    }
};

}  // namespace vantik::test
