#define _GNU_SOURCE /* pipe2, O_CLOEXEC, prctl */

#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A deadline timeout_ms from now, or -1 for none. */
static long long deadline_in(int timeout_ms) { return timeout_ms < 0 ? -1 : now_ms() + timeout_ms; }

/* The milliseconds left until `deadline` (-1: no deadline). */
static int left_ms(long long deadline) {
  long long left;
  if (deadline < 0) return -1;
  left = deadline - now_ms();
  return left < 0 ? 0 : (int)left;
}

static void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

/* Makes `fd` the descriptor `target`, kept across exec. */
static int move_to(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0);
  return dup2(fd, target) < 0 ? -1 : 0;
}

/* The child's side between fork and exec (or body): async-signal-safe calls
 * only, since the parent may run other threads. */
static int child_setup(const int in[2], const int out[2], int flags, pid_t parent) {
  int i;
  const int ours[4] = {in[0], in[1], out[0], out[1]};
  /* Killed when the thread that started it ends; a parent that ended before
   * this line would never send it. */
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return -1;
  if (move_to(in[0], STDIN_FILENO) != 0 || move_to(out[1], STDOUT_FILENO) != 0) return -1;
  if (flags & TEST_CHILD_QUIET) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDERR_FILENO) < 0) return -1;
  }
  /* Exec closes these; a forked body must not keep the parent's ends (its
   * own input would never end). One at 0..2 was replaced just above. */
  for (i = 0; i < 4; ++i) {
    if (ours[i] > STDERR_FILENO) close(ours[i]);
  }
  return 0;
}

/* Starts the child: exec of argv, or body(arg) when argv is NULL. */
static int start(TestChild* child, const char* const* argv, int (*body)(void*), void* arg, int flags) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int report[2] = {-1, -1}; /* the child's errno when it cannot start */
  int error = 0;
  ssize_t got;
  const pid_t parent = getpid();
  memset(child, 0, sizeof *child);
  child->in = child->out = -1;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    goto fail;
  }
  /* A forked copy would write this process's unwritten output again. */
  if (argv == NULL) fflush(NULL);
  child->pid = fork();
  if (child->pid < 0) {
    error = errno;
    child->pid = 0;
    goto fail;
  }
  if (child->pid == 0) {
    if (child_setup(in, out, flags, parent) != 0) {
      error = errno;
    } else if (argv != NULL) {
      execvp(argv[0], (char* const*)argv);
      error = errno;
    } else {
      close(report[0]);
      close(report[1]);
      _exit(body(arg));
    }
    /* Why it cannot start, for the parent; nothing more to do if that fails. */
    if (write(report[1], &error, sizeof error) != (ssize_t)sizeof error) _exit(126);
    _exit(127);
  }
  close_fd(&in[0]);
  close_fd(&out[1]);
  close_fd(&report[1]);
  /* Nothing comes when the exec or the body was reached. */
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close_fd(&report[0]);
  if (got > 0) {
    while (waitpid(child->pid, NULL, 0) < 0 && errno == EINTR) {
    }
    child->pid = 0;
    goto fail;
  }
  child->in = in[1];
  child->out = out[0];
  return 0;

fail:
  close_fd(&in[0]);
  close_fd(&in[1]);
  close_fd(&out[0]);
  close_fd(&out[1]);
  close_fd(&report[0]);
  close_fd(&report[1]);
  errno = error;
  return -1;
}

int test_child_spawn(TestChild* child, const char* const* argv, int flags) {
  if (argv == NULL || argv[0] == NULL) {
    memset(child, 0, sizeof *child);
    child->in = child->out = -1;
    errno = EINVAL;
    return -1;
  }
  return start(child, argv, NULL, NULL, flags);
}

int test_child_fork(TestChild* child, int (*body)(void* arg), void* arg) { return start(child, NULL, body, arg, 0); }

/* Reads more of the output into the empty buffer: the count, 0 at its end,
 * -1 past the deadline or on an error. */
static int fill(TestChild* child, long long deadline) {
  struct pollfd p;
  ssize_t got;
  int ready;
  p.fd = child->out;
  p.events = POLLIN;
  do {
    ready = poll(&p, 1, left_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return -1;
  }
  do {
    got = read(child->out, child->buffer, sizeof child->buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  child->at = 0;
  child->end = (size_t)got;
  return (int)got;
}

/* Appends n bytes to the text of *size bytes (NUL-ended); 0, or -1. */
static int append(char** text, size_t* size, const char* bytes, size_t n) {
  char* grown = (char*)realloc(*text, *size + n + 1);
  if (grown == NULL) return -1;
  memcpy(grown + *size, bytes, n);
  *size += n;
  grown[*size] = '\0';
  *text = grown;
  return 0;
}

int test_child_read_line(TestChild* child, char** line, int timeout_ms) {
  const long long deadline = deadline_in(timeout_ms);
  char* text = NULL;
  size_t size = 0;
  *line = NULL;
  for (;;) {
    const char* from = child->buffer + child->at;
    const char* nl = (const char*)memchr(from, '\n', child->end - child->at);
    const size_t n = nl != NULL ? (size_t)(nl - from) : child->end - child->at;
    int got;
    if (append(&text, &size, from, n) != 0) {
      free(text);
      return -1;
    }
    child->at += n;
    if (nl != NULL) {
      ++child->at;
      break;
    }
    if (child->out < 0) {
      if (size > 0) break; /* the last line, without a line end */
      free(text);
      return 0;
    }
    got = fill(child, deadline);
    if (got < 0) {
      free(text);
      return -1;
    }
    if (got == 0) close_fd(&child->out);
  }
  if (size > 0 && text[size - 1] == '\r') text[--size] = '\0';
  *line = text;
  return 1;
}

int test_child_stop(TestChild* child, int sig, int timeout_ms, struct rusage* usage) {
  long long deadline = deadline_in(timeout_ms);
  int status = 0;
  pid_t got;
  char discard[4096];
  if (child->pid <= 0) return -1;
  close_fd(&child->in);
  if (sig != 0) kill(child->pid, sig);
  for (;;) {
    got = wait4(child->pid, &status, WNOHANG, usage);
    if (got == child->pid || (got < 0 && errno != EINTR)) break;
    if (deadline >= 0 && left_ms(deadline) == 0) {
      /* It had its time: killed, and nothing more is read from it. */
      kill(child->pid, SIGKILL);
      close_fd(&child->out);
      deadline = -1;
    }
    if (child->out >= 0) {
      /* Its output is read on (and dropped) so that it never blocks on a
       * full pipe; the output ends when the child does. */
      struct pollfd p;
      const int slice = deadline < 0 ? -1 : (left_ms(deadline) < 5 ? left_ms(deadline) : 5);
      p.fd = child->out;
      p.events = POLLIN;
      if (poll(&p, 1, slice) > 0) {
        const ssize_t n = read(child->out, discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EINTR)) close_fd(&child->out);
      }
    } else if (deadline < 0) {
      do {
        got = wait4(child->pid, &status, 0, usage);
      } while (got < 0 && errno == EINTR);
      break;
    } else {
      const struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  close_fd(&child->out);
  child->at = child->end = 0;
  child->pid = 0;
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
