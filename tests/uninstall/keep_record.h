#pragma once
// Purge records as an uninstall writes them, built byte by byte from the
// layout so the tests do not lean on the writer.
#include <string>

// The installation record a keep-settings uninstall leaves: valid, with
// "installed" false and the retained release.
extern const std::string kRetainedRecord;

// A keep-settings record: the magic, the shared-registrations byte, six
// distinct digest texts, filled attribute slots and text at the record slot
// (which must be shorter than the slot).
std::string keep_record(const std::string& text = kRetainedRecord, char shared = 0);
