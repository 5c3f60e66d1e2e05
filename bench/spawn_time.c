/* Times whole processes: start-up included, which a shell's `time` rounds
 * away. Runs each command RUNS times, taking turns so that the machine's
 * changing load falls on all of them alike, with standard input from INPUT
 * and standard output and error to /dev/null, and prints for each its median
 * and best wall time in microseconds and its median count of minor page
 * faults (from wait4, so the launcher's own faults are not counted).
 *
 *   spawn_time RUNS INPUT PROGRAM [ARG]... [:: PROGRAM [ARG]...]...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { most_commands = 16 };

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* One run of argv; its wall time in microseconds and its minor faults. */
static int run_once(char** argv, const char* input, double* us, double* faults) {
  const double start = now_us();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = open(input, O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *us = now_us() - start;
  *faults = (double)usage.ru_minflt;
  return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_time RUNS INPUT PROGRAM [ARG]... [:: PROGRAM [ARG]...]...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  const char* input = argv[2];
  char** commands[most_commands];
  int n = 0;
  commands[n++] = argv + 3;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "::") == 0) {
      argv[i] = NULL;
      if (n == most_commands || i + 1 == argc) return 2;
      commands[n++] = argv + i + 1;
    }
  }
  if (runs < 1) return 2;
  double* times = malloc(sizeof(double) * (size_t)(runs * n));
  double* faults = malloc(sizeof(double) * (size_t)(runs * n));
  if (times == NULL || faults == NULL) return 2;
  for (int r = 0; r < runs; ++r) {
    for (int c = 0; c < n; ++c) {
      if (run_once(commands[c], input, &times[c * runs + r], &faults[c * runs + r]) != 0) {
        fprintf(stderr, "spawn_time: cannot run %s\n", commands[c][0]);
        return 1;
      }
    }
  }
  for (int c = 0; c < n; ++c) {
    qsort(times + c * runs, (size_t)runs, sizeof(double), compare_doubles);
    qsort(faults + c * runs, (size_t)runs, sizeof(double), compare_doubles);
    printf("%.0f %.0f %.0f", times[c * runs + runs / 2], times[c * runs],
           faults[c * runs + runs / 2]);
    for (char** a = commands[c]; *a != NULL; ++a) printf(" %s", *a);
    printf("\n");
  }
  return 0;
}
