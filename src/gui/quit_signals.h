#pragma once
// SIGTERM and SIGHUP, which a logout, a shutdown or a closed terminal send, as a Qt signal
// on the GUI thread, so the program can end as it does when its window is closed. The
// signal handler only writes the signal's number into a pipe; a QSocketNotifier reads it
// in the event loop, where the real work is safe. The newest object gets the signals; the
// handlers it replaced come back when it is destroyed.
//
// The first signal also bounds the end: SIGALRM (default action: the process ends)
// follows kSignalEndBoundSeconds later, and a second SIGTERM or SIGHUP ends the process
// at once, so no signal ever leaves a process behind that only SIGKILL ends.
#include <QObject>

#include <signal.h>

class QSocketNotifier;

namespace vantik {

inline constexpr unsigned kSignalEndBoundSeconds = 2;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe could not be made: the signals then keep their default action.
    bool active() const { return notifier_ != nullptr; }

signals:
    // SIGTERM or SIGHUP arrived.
    void received(int signal_number);

private:
    void read_pipe();

    int pipe_[2] = {-1, -1};
    int previous_write_end_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previous_term_ {};
    struct sigaction previous_hup_ {};
};

}  // namespace vantik
