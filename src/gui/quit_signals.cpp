#include "gui/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace vantik {

namespace {

// The newest QuitSignals' pipe's writing end, for the handler; -1 while none exists.
volatile sig_atomic_t g_write_end = -1;

// Everything here is async-signal-safe. The first signal asks the event loop for a clean
// end and sets the hard bound; from then on SIGTERM and SIGHUP have their default action,
// so a second one ends the process at once even when the loop is stuck.
extern "C" void write_signal_number(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(g_write_end, &byte, 1);
    ::alarm(kSignalEndBoundSeconds);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGHUP, &fallback, nullptr);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    previous_write_end_ = g_write_end;
    g_write_end = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::read_pipe);

    struct sigaction action {};
    action.sa_handler = write_signal_number;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previous_term_);
    ::sigaction(SIGHUP, &action, &previous_hup_);
}

QuitSignals::~QuitSignals() {
    if (!active()) {
        return;
    }
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGHUP, &previous_hup_, nullptr);
    g_write_end = previous_write_end_;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void QuitSignals::read_pipe() {
    unsigned char number = 0;
    while (::read(pipe_[0], &number, 1) == 1) {
        emit received(number);
    }
}

}  // namespace vantik
