#pragma once
// Everything observable about a directory tree, for tests that must show a
// run changed nothing: for each entry, keyed by its path relative to the root
// ("" for the root itself), its type and mode, owner, size, modification time
// and, for files and links, the contents.
#include <map>
#include <string>

using tree_state = std::map<std::string, std::string>;

tree_state tree_snapshot(const std::string& root);
