#pragma once
// Release directories built on disk for the collection tests: valid releases
// with a real manifest and real digests, and a snapshot of a whole store to
// prove that a walk changed nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "package/collect.h"

// A fresh random release identifier, so that no other process on the machine
// (another test's player) can hold files under the same release path.
std::string random_release_id();
// A random 16-character nonce for stage names.
std::string random_nonce();

// Writes a valid 11-component release into store/dir (created, mode 0700)
// carrying id in its manifest. sizes gives each component's size (11 values;
// empty: distinct default sizes). Returns the inventory total: the manifest's
// size plus every component's size.
uint64_t make_release(const std::string& store, const std::string& dir, const std::string& id,
                      const std::vector<uint32_t>& sizes = {});
// Name of component i of an 11-component release.
std::string component(uint32_t i);
// Size of a file, -1 when absent.
int64_t size_of(const std::string& path);

// Every entry below root (recursively, names relative to root) with its type,
// mode, size, inode and modification time: equal snapshots mean nothing was
// changed.
std::vector<std::string> snapshot(const std::string& root);

// Runs inst_collect on app_root/releases, bound onto the fixed application
// root in a world of its own (tree/private_ns.h), so that the in-use check sees
// only the processes of the test. When given, hold runs first in a process of
// that world that stays alive during the walk (it holds something under a
// release: a descriptor, a mapping); the walk does not start unless it
// returned true. nullopt when the world could not be made.
std::optional<collect_counters> collect_isolated(const std::string& app_root, const char* keep,
                                                 const char* keep2, bool apply,
                                                 const std::function<bool()>& hold = {});
// The store's path as the isolated walk sees it.
inline constexpr char kIsolatedStore[] = "/mnt/ubi_boot/oppo-morvia/releases";
