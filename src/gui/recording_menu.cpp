/*
 * Adds a right-click menu to a video window that saves the picture shown or records the stream,
 * and remembers the folders chosen for either. An event filter on the window opens a fresh menu
 * for clicks on the picture. Every frame passes through add_picture, which keeps its JPEG bytes
 * and, while recording, hands them to the Recorder. Starting a recording registers the menu in
 * recording_menus() and marks the title. stop() moves the Recorder onto a Finishers thread, whose
 * finish() result comes back to the GUI thread as a box. finish_recordings() stops every
 * registered menu and joins all those threads.
 */
#include "gui/recording_menu.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QMenu>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_frame.h"
#include "core/connection/connection_view.h"
#include "core/recording/recorder.h"
#include "core/recording/sound_tap.h"
#include "gui/gui_thread.h"
#include "gui/message_box.h"
#include "gui/video_window.h"
#include "platform/paths.h"

namespace vantik {

namespace {

// The recordings' sound tracks: the received and the sent sound, converted to this.
constexpr std::uint32_t kSoundRate = 22050;
constexpr int kSoundChannels = 1;

// Threads finishing recordings' files; each is joined once it is done, or at the end.
class Finishers {
public:
    // Joins even threads still running, because destroying a joinable std::thread calls
    // std::terminate; so the end of the program waits for unfinished files.
    ~Finishers() { join(false); }

    void run(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        // Shared by the thread and its Finisher entry; the thread sets it only after `work` has
        // returned, so joining a thread marked done does not block on the work.
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([work = std::move(work), done] {
                                work();
                                done->store(true);
                            }),
                            done});
        // Each new finisher first reaps the ones already done, so the vector grows only with
        // threads still working.
        join_locked(true);
    }

    // Joins the threads that are done, or all of them.
    void join(bool only_done) {
        std::lock_guard lock(mutex_);
        join_locked(only_done);
    }

private:
    struct Finisher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Runs with the mutex held; with `only_done` false it blocks until every work has returned,
    // and a run() on another thread waits meanwhile.
    void join_locked(bool only_done) {
        std::erase_if(threads_, [only_done](Finisher& f) {
            if (only_done && !f.done->load()) {
                return false;
            }
            f.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::vector<Finisher> threads_;
};

Finishers& finishers() {
    static Finishers instance;
    return instance;
}

// The menus with a recording running; GUI thread only.
std::set<RecordingMenu*>& recording_menus() {
    // Holds a menu exactly while its recorder_ is set: start_recording inserts after setting it,
    // and stop() erases before moving it away. The destructor calls stop(), so no deleted menu
    // stays listed.
    static std::set<RecordingMenu*> menus;
    return menus;
}

// The folders chosen last for pictures and for recordings, and the file that keeps them
// between runs (none: while the program runs only). GUI thread only.
struct Folders {
    // QStandardPaths may give an empty string here; default_file then proposes a bare file name.
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QString recordings = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    std::string file;

    void save() const {
        if (file.empty()) {
            return;
        }
        const QByteArray text =
            QStringLiteral("pictures=%1\nrecordings=%2\n").arg(pictures, recordings).toUtf8();
        // Best effort: a folder not remembered costs the user a click next time.
        replace_file_atomically(file, 0600, [&text](std::FILE* out) {
            return std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), out) ==
                   static_cast<std::size_t>(text.size());
        });
    }

    void load() {
        QFile in(QString::fromStdString(file));
        // A missing, unreadable or oversized file leaves the defaults or the folders already
        // known.
        if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFoldersFile) {
            return;
        }
        for (const QByteArray& line : in.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line);
            // Everything after the first '=' is kept, so "pictures=/a=b" gives "/a=b". Empty or
            // relative values are skipped, unknown keys are ignored, and a later line overrides an
            // earlier one.
            const QString value = text.section(QLatin1Char('='), 1);
            if (!QDir::isAbsolutePath(value)) {
                continue;
            }
            if (text.startsWith(QStringLiteral("pictures="))) {
                pictures = value;
            } else if (text.startsWith(QStringLiteral("recordings="))) {
                recordings = value;
            }
        }
    }

    static constexpr qint64 kMaxFoldersFile = 64 * 1024;
};

Folders& folders() {
    static Folders instance;
    return instance;
}

// Notes the folder of `path` as the one chosen last; a folder that a line cannot hold is
// remembered while the program runs only.
void chose_folder(QString& chosen, const QString& path) {
    // A relative path is resolved against the current directory.
    const QString folder = QFileInfo(path).absolutePath();
    if (chosen == folder) {
        return;
    }
    chosen = folder;
    // A folder holding a line break would split its "key=value" line when saved, so it stays in
    // memory only.
    if (!folder.contains(QLatin1Char('\n')) && !folder.contains(QLatin1Char('\r'))) {
        folders().save();
    }
}

// "<contact> 2026-12-13 14-05-09.<extension>" in `folder`; characters a file name cannot
// hold become "_".
QString default_file(const QString& folder, const QString& contact, const QString& extension) {
    QString name = contact.isEmpty() ? QStringLiteral("Vantik") : contact;
    // Example: the contact "../x" becomes ".._x" here, then "_._x" below, so the name is not
    // hidden on Unix-like systems and cannot leave the folder.
    for (QChar& c : name) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control) {
            c = QLatin1Char('_');
        }
    }
    if (name.startsWith(QLatin1Char('.'))) {
        name.replace(0, 1, QLatin1Char('_'));
    }
    // Qt's "hh" without an AP marker is the 24-hour hour.
    const QString time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss"));
    const QString base = QStringLiteral("%1 %2.%3").arg(name, time, extension);
    // A fresh account may lack its pictures or videos folder: the dialog opens in it.
    if (!folder.isEmpty()) {
        // The mkpath result is not checked; the dialog copes with a folder that does not exist.
        QDir().mkpath(folder);
    }
    return folder.isEmpty() ? base : QDir(folder).filePath(base);
}

bool has_suffix(const QString& path, std::initializer_list<const char*> suffixes) {
    // suffix() is the text after the last dot, lowercased, so "a.b.JPG" matches "jpg".
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const char* s : suffixes) {
        if (suffix == QLatin1String(s)) {
            return true;
        }
    }
    return false;
}

// Writes `bytes` as the whole new content of `path`; the reason when it fails.
QString write_file(const QString& path, const std::vector<std::uint8_t>& bytes) {
    // QSaveFile writes to a temporary file and replaces `path` only on commit, so a failed write
    // leaves any existing file untouched. The result is empty on success.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        return file.errorString();
    }
    return {};
}

QString write_png(const QString& path, const QImage& image) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    // The format is forced to PNG, whatever suffix the path has.
    QImageWriter writer(&file, "png");
    if (!writer.write(image)) {
        return writer.errorString();
    }
    if (!file.commit()) {
        return file.errorString();
    }
    return {};
}

// `path` is the file the user chose. summary.files lists the files written, several when the
// picture size changed, so the error sentence names the chosen path.
QString summary_text(const QString& path, const RecordingSummary& summary) {
    QString text;
    if (summary.files.empty()) {
        text = QStringLiteral("No picture was recorded, so no file was kept.");
    } else if (summary.files.size() == 1) {
        text = QStringLiteral("Recorded %1 pictures into %2.")
                   .arg(summary.pictures)
                   .arg(QDir::toNativeSeparators(QString::fromStdString(summary.files[0].path)));
    } else {
        text = QStringLiteral(
                   "Recorded %1 pictures. The picture size changed, so the recording "
                   "went on in a new file each time:")
                   .arg(summary.pictures);
        for (const RecordedFile& file : summary.files) {
            text += QStringLiteral("\n%1 (%2 pictures)")
                        .arg(QDir::toNativeSeparators(QString::fromStdString(file.path)))
                        .arg(file.pictures);
        }
    }
    if (summary.dropped_pictures > 0) {
        text += QStringLiteral("\n%1 pictures could not be written in time and are missing.")
                    .arg(summary.dropped_pictures);
    }
    if (!summary.error.empty()) {
        text += QStringLiteral("\nThe recording into %1 stopped because writing failed: %2.")
                    .arg(QDir::toNativeSeparators(path), QString::fromStdString(summary.error));
        if (summary.lost_pictures > 0) {
            text += QStringLiteral(" %1 pictures received until then could not be written.")
                        .arg(summary.lost_pictures);
        }
        if (!summary.files.empty()) {
            text += QStringLiteral(" The file is finished up to its last whole picture.");
        }
    }
    return text;
}

}  // namespace

// Parented to the window, so Qt deletes the menu with it, and the frame observer's `this` never
// outlives it.
RecordingMenu::RecordingMenu(VideoWindow* window, QString contact, std::shared_ptr<SoundTap> tap,
                             Prompts& prompts)
    : QObject(window),
      window_(window),
      contact_(std::move(contact)),
      tap_(std::move(tap)),
      prompts_(prompts) {
    window->installEventFilter(this);
    window->set_frame_observer([this](const VideoFrame& frame) { add_picture(frame); });
}

RecordingMenu::~RecordingMenu() {
    // Deleted with its window, which is half gone: the title stays as it is, and the box
    // has no window to stand over.
    window_ = nullptr;
    stop_recording();
}

QString RecordingMenu::recording_mark() {
    return QStringLiteral("\u25CF REC ");
}

bool RecordingMenu::eventFilter(QObject* watched, QEvent* event) {
    // The QPointer reads null once the window is destroyed.
    VideoWindow* window = window_.data();
    if (window != nullptr && watched == window && event->type() == QEvent::ContextMenu) {
        const auto* click = static_cast<QContextMenuEvent*>(event);
        const VideoView& v = window->view();
        // Only clicks inside the picture rectangle open the menu. Other clicks fall through to the
        // base filter, which does not consume them.
        if (QRect(v.x, v.y, v.width, v.height).contains(click->pos())) {
            make_menu()->popup(click->globalPos());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QMenu* RecordingMenu::make_menu() {
    // WA_DeleteOnClose frees each menu after it closes, so the menus built per click do not pile
    // up under the window.
    auto* menu = new QMenu(window_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* save =
        menu->addAction(QStringLiteral("Save picture..."), this, &RecordingMenu::save_picture);
    save->setEnabled(!shown_jpeg_.empty());
    QAction* record =
        menu->addAction(QStringLiteral("Record..."), this, &RecordingMenu::start_recording);
    record->setEnabled(!recording());
    if (recording()) {
        menu->addAction(QStringLiteral("Stop recording"), this, &RecordingMenu::stop_recording);
    }
    return menu;
}

void RecordingMenu::save_picture() {
    if (shown_jpeg_.empty()) {
        return;
    }
    // The picture shown now: newer ones arrive while the dialog is open.
    const std::vector<std::uint8_t> jpeg = shown_jpeg_;
    const QString path = prompts_.save_media_file_name(
        QStringLiteral("Save picture"),
        default_file(folders().pictures, contact_, QStringLiteral("jpg")),
        {QStringLiteral("JPEG picture (*.jpg *.jpeg)"), QStringLiteral("PNG picture (*.png)")});
    if (path.isEmpty()) {
        return;
    }
    QString error;
    // The typed suffix decides the format, not the filter chosen in the dialog; anything else is
    // refused with a box.
    if (has_suffix(path, {"jpg", "jpeg"})) {
        error = write_file(path, jpeg);
    } else if (has_suffix(path, {"png"})) {
        // The whole picture at its own size, whatever size the window shows it at.
        std::int32_t width = 0;
        std::int32_t height = 0;
        // decode_jpeg_frame yields packed RGB, three bytes per pixel, hence the stride of width *
        // 3. QImage only wraps rgb's buffer, which stays alive until write_png returns.
        const std::unique_ptr<std::uint8_t[]> rgb =
            decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
        error = rgb ? write_png(path,
                                QImage(rgb.get(), width, height, width * 3, QImage::Format_RGB888))
                    : QStringLiteral("The picture does not decode");
    } else {
        error = QStringLiteral("Pictures are saved as .jpg or .png files");
    }
    if (!error.isEmpty()) {
        prompts_.message(
            window_, BoxIcon::warning, QStringLiteral("Error"),
            QStringLiteral("Can't save %1: %2").arg(QDir::toNativeSeparators(path), error));
        return;
    }
    // Only a successful save changes the remembered folder.
    chose_folder(folders().pictures, path);
}

void RecordingMenu::start_recording() {
    if (recording() || !window_) {
        return;
    }
    const QString path = prompts_.save_media_file_name(
        QStringLiteral("Record"),
        default_file(folders().recordings, contact_, QStringLiteral("mkv")),
        {QStringLiteral("Matroska video (*.mkv)")});
    // Checked again because the dialog runs an event loop: the window may have closed, or a
    // recording may have started, meanwhile.
    if (path.isEmpty() || !window_ || recording()) {
        return;
    }
    std::string error;
    std::unique_ptr<Recorder> recorder;
    if (!has_suffix(path, {"mkv"})) {
        error = "Recordings are saved as .mkv files";
    } else {
        // Without a tap the recording gets no sound tracks.
        const bool sound = tap_ != nullptr;
        recorder =
            Recorder::start(QFile::encodeName(path).toStdString(),
                            RecordingFormat{sound, sound, kSoundRate, kSoundChannels}, error);
    }
    if (!recorder) {
        prompts_.message(window_, BoxIcon::warning, QStringLiteral("Error"),
                         QStringLiteral("Can't record into %1: %2")
                             .arg(QDir::toNativeSeparators(path), QString::fromStdString(error)));
        return;
    }
    chose_folder(folders().recordings, path);
    recorder_ = std::move(recorder);
    // Writing that fails stops the recording at once, and the box says why.
    recorder_->set_stop_handler(
        [menu = QPointer<RecordingMenu>(this), stopped = recorder_.get()](const std::string&) {
            post_to_gui_thread([menu, stopped] {
                if (menu && menu->recorder_.get() == stopped) {
                    menu->stop(true);
                }
            });
        });
    recording_path_ = path;
    if (tap_) {
        // From here the tap feeds sound into the same shared Recorder that receives the pictures.
        tap_->attach(recorder_);
    }
    recording_menus().insert(this);
    // Kept so that stop() can restore the title without the mark.
    title_ = window_->windowTitle();
    window_->setWindowTitle(recording_mark() + title_);
}

void RecordingMenu::add_picture(const VideoFrame& frame) {
    // Copied on every frame, recording or not, so "Save picture..." always has the latest picture.
    shown_jpeg_.assign(frame.jpeg.begin(), frame.jpeg.end());
    if (recorder_) {
        recorder_->add_picture(frame.jpeg, frame.width, frame.height);
    }
}

void RecordingMenu::stop_recording() {
    stop(true);
}

void RecordingMenu::stop(bool report) {
    if (!recorder_) {
        return;
    }
    if (tap_) {
        // Detached first, so no sound reaches the recorder after it leaves recorder_.
        tap_->attach(nullptr);
    }
    recording_menus().erase(this);
    if (window_) {
        window_->setWindowTitle(title_);
    }
    // finish() waits for the file to be written: never on the GUI thread.
    finishers().run([recorder = std::move(recorder_), path = recording_path_,
                     window = QPointer<VideoWindow>(window_), prompts = &prompts_, report] {
        // Blocks this worker thread until the file is complete.
        const RecordingSummary summary = recorder->finish();
        if (!report) {
            return;
        }
        // The summary is copied into the posted call. A window closed meanwhile gives a null
        // parent, and the box still shows.
        post_to_gui_thread([window, prompts, path, summary] {
            prompts->message(window.data(),
                             summary.error.empty() ? BoxIcon::information : BoxIcon::warning,
                             QStringLiteral("Recording"), summary_text(path, summary));
        });
    });
}

void finish_recordings() {
    // Copied: stopping changes the set.
    const std::set<RecordingMenu*> running = recording_menus();
    for (RecordingMenu* menu : running) {
        // Sends no box, because the main loop has already ended.
        menu->stop(false);
    }
    // Also waits for threads that stop_recording started earlier.
    finishers().join(false);
}

void remember_folders_in(const std::string& path) {
    Folders& all = folders();
    // Set before load(), so every later chose_folder saves into this file.
    all.file = path;
    all.load();
}

}  // namespace vantik
