/*
 * Carries SIGTERM and SIGINT from a signal handler to the event loop through a socket pair. The
 * handler writes the signal's number as one byte; the notifier wakes the loop, which reads it and
 * emits quitRequested.
 */
#include "QuitSignals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>

#include "Support/Error.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log quitSignalsLog("app.quit");

// The write end for the handler; one pair per process.
std::array<int, 2> pipeEnds{
    -1, -1}; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the handler's only way out

constexpr std::array handledSignals{SIGTERM, SIGINT};

extern "C" void onQuitSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    // Non-blocking ends let the read loop stop once the pair is drained. On failure no handler is
    // installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds.data()) != 0) {
        quitSignalsLog.error("no quit signal pipe: ", systemMessage(errno));
        return;
    }
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1) {
            Q_EMIT quitRequested(byte);
        }
    });
    for (const int signalNumber : handledSignals) {
        struct sigaction action { };
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

QuitSignals::~QuitSignals()
{
    // Default handling comes back before the ends close, so a later signal does not write to a
    // closed descriptor.
    for (const int signalNumber : handledSignals) {
        ::signal(signalNumber, SIG_DFL);
    }
    delete notifier_;
    for (int& end : pipeEnds) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

} // namespace zr
