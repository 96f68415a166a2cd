/*
 * Turns the process into a detached supervisor whose loop forks one child, waits for its end and,
 * after a pause, forks the next, whatever the exit status was.
 */
#include "common/daemon_supervisor.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/process_signals.h"

void startDaemon(const char* program, const char* workingDirectory)
{
    if (daemon(1, 0) != 0)
    {
        fprintf(stderr, "Failed to daemonize process.\n");
        _exit(255);
    }
    // Only the calling thread survives the detach: the supervisor needs its own
    // watcher for SIGINT and SIGTERM, which stay blocked.
    StartTerminationWatcher();
    for (;;)
    {
        const pid_t child = fork();
        if (child < 0)
        {
            perror("fork failed");
            _exit(255);
        }
        if (child == 0)
        {
            if (chdir(workingDirectory) == 0)
            {
                execlp(program, program, "-m", static_cast<char*>(nullptr));
            }
            // Reached only when chdir or execlp failed; _exit leaves without running exit handlers
            // or flushing stdio buffers copied from the parent.
            _exit(0);
        }
        int status = 0;
        // A signal can interrupt waitpid with EINTR; waiting again keeps the loop from starting a
        // second child while the first still runs.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        {
            fprintf(stderr, "Child process crashed, restarting...\n");
        }
        sleep(kDaemonRestartDelaySeconds);
    }
}
