// Runs one command and tells what it cost, for scripts/bench: wall seconds from its start to
// its end, CPU seconds (user + system, its children's included) and its peak resident set. A
// small process of its own starts it, so that the peak is the command's, not that of the
// program that runs the benchmark.
//
//   bench_measure RESULT_FILE COMMAND ARGUMENTS...
//
// RESULT_FILE gets "wall cpu peak_kib"; the exit status is the command's (127: not started).
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double seconds(const timeval &value) {
    return (double)value.tv_sec + (double)value.tv_usec / 1e6;
}

double now() {
    timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return (double)clock.tv_sec + (double)clock.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_measure RESULT_FILE COMMAND ARGUMENTS...\n");
        return 2;
    }
    double start = now();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        perror("bench_measure");
        return 127;
    }
    double wall = now() - start;
    FILE *result = fopen(argv[1], "w");
    if (result == nullptr) {
        perror(argv[1]);
        return 127;
    }
    fprintf(result, "%.6f %.6f %ld\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
            usage.ru_maxrss);
    fclose(result);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
