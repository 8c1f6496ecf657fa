#pragma once
// Completion of a committed install (and of an update): the new release
// becomes the only one in the store.
struct package_record;

// Runs after the release of pkg was committed and started: clears the
// record's "previous", collects every other release, proves that the store
// holds exactly the current release (printing "INSTALL_HISTORY removed=%u
// remaining=%u") and that every removal was synced, and ends a deferred start
// in the record. Takes the installation lease itself. 1 on success. 0 when
// the application root cannot be opened (message unchanged), else with
// "installed release committed; history cleanup incomplete, retry with the
// same package": the committed release stays installed and running either
// way.
int inst_finish_install(const package_record* pkg);

// 1 when releases/<pkg release> is stored complete and identical to the
// package (inst_reuse) and its manifest.json has the same bytes as the one in
// the package directory src. Changes nothing, sets no message.
int inst_resume_payload(int src, int releases, const package_record* pkg);
