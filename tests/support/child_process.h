/*
 * A program, or a forked copy of this one, run as a child process by the
 * tests and the benchmarks: the fake API server of the C tests, the
 * development server, a benchmark's sides. One implementation for C and C++
 * (child_process.hpp is its C++ face).
 *
 * - The child's standard input and output are pipes held here. A server that
 *   serves until its input ends stops when test_child_stop closes it.
 * - A server tells it is ready by printing a line (its URL): the caller
 *   reads it with a time limit, so a child that hangs or dies before it fails
 *   the caller instead of blocking it.
 * - The child is killed (SIGKILL) when the thread that started it ends, so a
 *   test that crashes or exits early leaves no server running.
 * - Every descriptor made here is closed on exec: a second child never holds
 *   the first one's pipes (which would keep the first from seeing the end of
 *   its input).
 * - test_child_stop always reaps the child, killing it when it has not ended
 *   within the time given.
 *
 * Linux only (the kill on the parent's end is prctl's).
 */
#ifndef MORVA_TEST_CHILD_PROCESS_H
#define MORVA_TEST_CHILD_PROCESS_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rusage;

typedef struct TestChild {
  pid_t pid; /* 0 when no child runs */
  int in;    /* the write end of the child's standard input, or -1 */
  int out;   /* the read end of its standard output, or -1 past its end */
  size_t at; /* bytes read ahead of the next line: buffer[at..end) */
  size_t end;
  char buffer[4096];
} TestChild;

/* The child's standard error goes to /dev/null (else it is this process's). */
#define TEST_CHILD_QUIET 1

/* Starts argv[0] (looked up in PATH when it has no '/') with the arguments
 * argv (ended by NULL). Returns 0, or -1 with errno set when the program
 * could not be run (nothing is left running then). */
int test_child_spawn(TestChild* child, const char* const* argv, int flags);

/* Runs body(arg) in a forked copy of this process, which exits with what
 * body returns; body's standard output is the pipe read here. Only the
 * calling thread is copied: fork before any other thread starts. Returns 0,
 * or -1 with errno set. */
int test_child_fork(TestChild* child, int (*body)(void* arg), void* arg);

/* Reads the child's next output line, without its line end, into *line
 * (allocated; the caller frees it). Returns 1 with a line, 0 at the end of
 * the output (*line NULL), -1 when no whole line came within timeout_ms (-1:
 * no limit) or on an error. */
int test_child_read_line(TestChild* child, char** line, int timeout_ms);

/* Closes the child's input, sends it `sig` when not 0, discards the rest of
 * its output and reaps it; a child still running after timeout_ms (-1: no
 * limit) is killed. Returns its exit status, or -1 when it ended by a signal
 * (or was killed here) or no child runs. `usage`, when not NULL, receives
 * the child's resource use. */
int test_child_stop(TestChild* child, int sig, int timeout_ms, struct rusage* usage);

#ifdef __cplusplus
}
#endif

#endif /* MORVA_TEST_CHILD_PROCESS_H */
