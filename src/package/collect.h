#pragma once
// Collection of old releases from the store. One walk looks at every entry
// other than the kept ones and either removes it or leaves it and counts it as
// preserved:
//
//   <id>                  a release: removed when its inventory holds and
//                         nothing uses it
//   .gc-<id>              a release whose removal was started: finished
//   .stage-<16 hex>       residue of an interrupted staging: removed like a
//                         release (identifier from its manifest) when complete;
//                         otherwise removed when it holds nothing but files
//                         staging writes (manifest, components, ".save-"
//                         temporaries: private, one link), whatever their
//                         state, the removed bytes counted as verified
//   anything else         never touched, preserved
//
// Nothing is removed that was not verified by an inventory and found unchanged
// immediately before its removal. A removal first renames the release to
// .gc-<id>, so an interruption at any point leaves either the intact release,
// a partly emptied .gc-<id> that the next walk finishes, or nothing.
// At most 256 entries are examined per walk. Callers hold the installation
// lease. No error message is set: every problem is a preserved count.
#include <cstdint>

inline constexpr uint32_t kCollectEntryLimit = 256;

struct collect_counters {
  uint32_t removed = 0;
  uint32_t preserved = 0;
  uint64_t verified_bytes = 0;  // inventory totals of the removed releases and
                                // sizes of the removed stage residue
  // Entries counted as preserved because the sync of the store after their
  // removal (or their move to the collection name) failed: the change is made
  // but may not survive a power loss, so the entry may be gone from a listing
  // and still come back. Only a later walk whose syncs succeed settles them.
  uint32_t unsynced = 0;
};

// Walks the store (releases handle). keep and keep2 are entry names that are
// skipped (keep2 may be null; so may keep). apply removes; without it the walk
// is a dry run that changes nothing and counts what a removal would achieve.
// The counters are zeroed first.
void inst_collect(int releases, const char* keep, const char* keep2, bool apply,
                  collect_counters* counters);
