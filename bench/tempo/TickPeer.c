/* The peer of a 100 Hz tempo without a terminal: a plain C loop that wakes a hundred times a
 * second on absolute 10 ms deadlines and writes the time since it began as HH:MM:SS.CC and a
 * newline. Ends after the given number of seconds, or at SIGTERM / SIGINT, and prints its CPU
 * figures as one JSON line on standard error, as tempo --stats does. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void onSignal(int sig)
{
    (void)sig;
    stopping = 1;
}

static double since(const struct timespec* a, const struct timespec* b)
{
    return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    struct sigaction action = {0};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    struct timespec start, deadline, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    deadline = start;
    long ticks = 0;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed = since(&start, &now);
        if (stopping || elapsed >= seconds)
            break;
        const long centis = (long)(elapsed * 100.0);
        char line[32];
        const int n = snprintf(line, sizeof line, "%02ld:%02ld:%02ld.%02ld\n", centis / 360000 % 24,
                               centis / 6000 % 60, centis / 100 % 60, centis % 100);
        if (write(STDOUT_FILENO, line, (size_t)n) < 0 && errno != EINTR)
            return 1;
        ++ticks;
        deadline.tv_nsec += 10000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) == EINTR && !stopping) {
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double wall = since(&start, &now);
    fprintf(stderr, "{\"ticks\": %ld, \"wall_s\": %.3f, \"cpu_s\": %.4f, \"cpu_percent\": %.3f}\n", ticks, wall, cpu,
            100.0 * cpu / wall);
    return 0;
}
