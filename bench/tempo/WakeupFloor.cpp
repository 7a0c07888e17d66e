// The floor under tempo's CPU figure: a loop that does nothing but wake up a hundred times a
// second (ppoll with a timeout to the next 10 ms deadline), for the given number of seconds.
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto deadline = start;
    const auto interval = std::chrono::milliseconds(10);
    while (clock::now() - start < std::chrono::duration<double>(seconds)) {
        deadline += interval;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
        timespec ts{};
        if (wait.count() > 0) {
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
        }
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("{\"cpu_s\": %.4f, \"wall_s\": %.3f, \"cpu_percent\": %.3f}\n", cpu, wall, 100.0 * cpu / wall);
}
