#pragma once
// In-use check before a tree is deleted: nothing mounted inside it, and no
// process on the system running from it, mapping a file of it or holding a
// descriptor into it. The scan of /proc is a snapshot; callers hold the
// installation lease and have stopped the application first. Whatever cannot
// be established counts as busy. Nothing here sets the error message.

// 1 when inst_tree_unmounted(path) holds and no thread of any process uses
// anything inside path (by the rule of inst_path_inside), reaching it through
// path itself or through any other mount of its file system that shows part
// of the tree (a bind mount of a directory in it or above it); 0 otherwise,
// also for a path of 4224 bytes or more.
int inst_tree_idle(const char* path);
// inst_tree_idle of "<application root>/releases/<name>"; 0 when that path
// would need 4224 bytes or more.
int inst_release_idle(const char* name);
