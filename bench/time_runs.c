/*
 * time_runs RUNS COMMAND... --vs COMMAND...
 *
 * Runs the two commands alternately, RUNS times each, with standard output
 * to /dev/null, and prints the median wall time and the peak resident
 * memory of each and the ratio of the medians.  Alternating keeps a drift
 * of the machine's speed from falling on one side.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Splits the arguments at --vs into two argument lists, runs them in turn as child processes and
   gathers the wall times and peak memory of each in its struct side. The medians are taken once
   all runs are done, since sorting reorders the times. A command that cannot be started, or a run
   that fails, ends the program with 1 before any figure is printed. */
extern char **environ;

struct side {
    char **argv;
    /* One entry a run, in the order of the runs until median sorts them in place. */
    double *seconds;
    long peak_kib;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* posix_spawn and its helpers return their error rather than set errno. */
static void check_spawn(int error, const char *what)
{
    if (error != 0) {
        fprintf(stderr, "%s: %s\n", what, strerror(error));
        exit(1);
    }
}

static void run_once(struct side *side, int index)
{
    posix_spawn_file_actions_t actions;
    check_spawn(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    /* The open happens in the child, so this program's own standard output stays where it was for
       the report. */
    check_spawn(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
                "posix_spawn_file_actions_addopen");
    double start = now();
    pid_t pid;
    /* posix_spawn does not search PATH: a command without a slash is looked for in the current
       directory. */
    check_spawn(posix_spawn(&pid, side->argv[0], &actions, NULL, side->argv, environ),
                side->argv[0]);
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("wait4");
        exit(1);
    }
    /* Read only after the child has been reaped, so the time covers its start, its run and its
       exit. */
    side->seconds[index] = now() - start;
    if (usage.ru_maxrss > side->peak_kib)
        side->peak_kib = usage.ru_maxrss;
    posix_spawn_file_actions_destroy(&actions);
    /* Other statuses count as a finished run, such as the 1 that cache-residency -q gives for a
       file not fully cached. */
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        fprintf(stderr, "%s failed\n", side->argv[0]);
        exit(1);
    }
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Returning the difference as an int would cut times less than a second apart to 0, and so
       call them equal. */
    return (x > y) - (x < y);
}

static double median(double *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, by_value);
    /* Five sorted values give values[2]; four give the mean of values[1] and values[2]. */
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static void print_side(const char *name, struct side *side, double seconds)
{
    printf("%-2s %10.1f us %10ld KiB  ", name, seconds * 1e6, side->peak_kib);
    for (char **arg = side->argv; *arg; ++arg)
        printf(" %s", *arg);
    printf("\n");
}

int main(int argc, char **argv)
{
    int split = 2;
    while (split < argc && strcmp(argv[split], "--vs") != 0)
        ++split;
    /* A split of 2 means an empty first command; argc - 1 means nothing follows --vs, and argc
       that there is none. */
    if (argc < 4 || split == 2 || split >= argc - 1) {
        fprintf(stderr, "usage: %s RUNS COMMAND... --vs COMMAND...\n", argv[0]);
        return 1;
    }
    char *end;
    errno = 0;
    long runs_given = strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || runs_given < 1 || runs_given > 10000000) {
        fprintf(stderr, "%s: RUNS must be a whole number from 1 to 10000000, not %s\n", argv[0],
                argv[1]);
        return 1;
    }
    int runs = (int)runs_given;
    /* The null in place of --vs ends the first list; the second ends at the null that closes argv
       itself. */
    argv[split] = NULL;
    struct side a = {argv + 2, calloc((size_t)runs, sizeof(double)), 0};
    struct side b = {argv + split + 1, calloc((size_t)runs, sizeof(double)), 0};
    if (a.seconds == NULL || b.seconds == NULL) {
        perror("calloc");
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        run_once(&a, i);
        run_once(&b, i);
    }
    double median_a = median(a.seconds, runs), median_b = median(b.seconds, runs);
    printf("%d runs each, alternating; median wall time, peak resident memory, command\n", runs);
    print_side("A", &a, median_a);
    print_side("B", &b, median_b);
    printf("ratio of medians A/B: %.3f\n", median_a / median_b);
    free(a.seconds);
    free(b.seconds);
    return 0;
}
