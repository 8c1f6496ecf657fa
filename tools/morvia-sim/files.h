#pragma once
// File copies for setting up a player: the overlay fixture into the boot
// partition, the tools into /usr/local/bin. Everything is addressed through
// descriptors opened before the player's memory file systems are mounted, so a
// build tree or state directory under /tmp stays reachable. Each function
// returns 1 on success and 0 with errno set on failure; *what (when given)
// then names the entry that failed.

// 1 when the directory holds no entry but "." and "..", 0 when it holds one,
// -1 when it cannot be read.
int sim_dir_empty(int dir_fd);

// Copies the contents of the directory src_fd into the directory dst_fd:
// directories, regular files and symbolic links, with their permission bits.
// Existing names in dst_fd are not replaced (the copy fails on them).
int sim_copy_tree(int src_fd, int dst_fd, const char** what);

// Writes the whole content of the regular file src_fd (read from offset 0) to
// a new file `name` in dst_dir_fd with the given mode.
int sim_copy_file(int src_fd, int dst_dir_fd, const char* name, int mode);
