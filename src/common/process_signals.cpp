/*
 * Ends the process on signals along two paths. Termination signals are blocked and collected by a
 * watcher thread, whose handler may therefore log and unlink as ordinary code; fault signals
 * interrupt the thread they hit, so their handler formats its text by hand in stack buffers.
 * BlockTerminationSignals has to run before StartTerminationWatcher, because the watcher inherits
 * the mask that sigwait depends on.
 */
#include "common/process_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/single_instance.h"
#include "include/logging.h"

namespace
{
constexpr const char* kAbnormalExitText = "*** Program abnormal exit Caught signal ";

sigset_t TerminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void* WatchTerminationSignals(void*)
{
    const sigset_t set = TerminationSet();
    for (;;)
    {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
        {
            sigHandler(sig);
        }
    }
    return nullptr;
}
}  // namespace

int BlockTerminationSignals()
{
    const sigset_t set = TerminationSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int StartTerminationWatcher()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, WatchTerminationSignals, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void sigHandler(int sig)
{
    RemovePidFile();
    ERRORLOG("*** Program abnormal exit Caught signal {}", sig);
    _exit(0);
}

void sigHandlerOnther(int sig)
{
    SignalSafeErrorRecord("common/process_signals", __LINE__, "sigHandlerOnther", kAbnormalExitText, sig);
    char line[64];
    size_t len = 0;
    // Stops 8 bytes short of the buffer's end, which leaves room for at most 7 digits and the
    // newline.
    for (const char* p = kAbnormalExitText; *p && len < sizeof(line) - 8; ++p)
    {
        line[len++] = *p;
    }
    char digits[8];
    int n = 0;
    unsigned value = static_cast<unsigned>(sig);
    // Digits come out lowest first, so 15 is stored as '5', '1' and the loop below reverses it;
    // do-while still yields a digit for 0.
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 7);
    while (n > 0)
    {
        line[len++] = digits[--n];
    }
    line[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
    _exit(sig);
}

int InstallFaultHandlers()
{
    struct sigaction action = {};
    action.sa_handler = sigHandlerOnther;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    int result = 0;
    for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGILL})
    {
        // A failure is remembered but the loop goes on, so the remaining signals still get their
        // handler.
        if (sigaction(sig, &action, nullptr) != 0)
        {
            result = -1;
        }
    }
    return result;
}
