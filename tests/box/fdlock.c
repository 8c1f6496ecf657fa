/* fdlock FD: an exclusive flock on the inherited descriptor FD, without
 * waiting (busybox has no flock applet). The lock belongs to the open file
 * description, so it stays held by the shell that opened FD after this
 * program exits: `exec 4>>update.lock && fdlock 4` is `flock -n 4`.
 * Exit status 0 locked, 1 held by another or failed, 2 usage. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

int main(int argc, char** argv) {
  char* end = NULL;
  long fd = argc == 2 ? strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || end == argv[1] || *end != '\0' || fd < 0 || fd > 1023) {
    fprintf(stderr, "usage: fdlock FD\n");
    return 2;
  }
  if (flock((int)fd, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "fdlock: %ld: %s\n", fd, strerror(errno));
    return 1;
  }
  return 0;
}
