#pragma once
// The video window's context menu, opened by a right click on the picture: "Save
// picture...", "Record..." and, while recording, "Stop recording".
//
// A saved ".jpg" holds the received JPEG bytes unchanged, a ".png" the decoded picture.
// A recording takes every new picture's JPEG bytes, and the connection's received and sent
// sound through its sound tap, into a Matroska file; the window's title starts with
// "● REC " meanwhile. The file is finished on a thread of its own, and a box reports what
// it holds: every file (a new one each time the picture size changes), the pictures
// missing and why. When writing fails the recording stops at once and the box says why. The folders
// chosen last are remembered while the program runs, and between runs in the file
// remember_folders_in() names.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QMenu;

namespace vantik {

class Prompts;
class Recorder;
class SoundTap;
class VideoWindow;
struct VideoFrame;

class RecordingMenu : public QObject {
    Q_OBJECT
public:
    // Installs the menu on `window`, whose child it becomes and which it lives as long as.
    // `contact` names the files; `tap` carries the connection's sound, null for pictures
    // only. `prompts` outlives the boxes that report finished recordings.
    RecordingMenu(VideoWindow* window, QString contact, std::shared_ptr<SoundTap> tap,
                  Prompts& prompts);
    // Ends a recording still running.
    ~RecordingMenu() override;

    void save_picture();
    void start_recording();
    // Ends the recording, if one runs; the file is finished off the GUI thread.
    void stop_recording();
    bool recording() const { return recorder_ != nullptr; }
    // The JPEG bytes of the picture shown, as they arrived; empty before the first.
    const std::vector<std::uint8_t>& shown_jpeg() const { return shown_jpeg_; }

    // The title's mark while recording.
    static QString recording_mark();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend void finish_recordings();
    // Ends the recording; `report`: a box says what the file holds once it is written.
    void stop(bool report);
    void add_picture(const VideoFrame& frame);
    // The menu for a right click; null when the click is beside the picture.
    QMenu* make_menu();

    QPointer<VideoWindow> window_;
    QString contact_;
    std::shared_ptr<SoundTap> tap_;
    Prompts& prompts_;
    std::vector<std::uint8_t> shown_jpeg_;
    std::shared_ptr<Recorder> recorder_;
    QString recording_path_;
    QString title_;  // the window's title before recording
};

// Ends every recording still running and waits until the files are written. Called once
// the main loop has ended; the boxes of those recordings are not shown.
void finish_recordings();

// From now on the folders chosen last for pictures and for recordings are kept in `path`
// ("pictures=FOLDER" and "recordings=FOLDER" lines), and taken from it now when it has
// them. Without it they are kept only while the program runs.
void remember_folders_in(const std::string& path);

}  // namespace vantik
