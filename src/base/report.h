#pragma once
// The one way a result line reaches standard output. Lines belonging to deeper
// operations ("INSTALL_USER_AUTOSTART preserved=1", ...) go through here so that
// every printed line is easy to find.
void inst_report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Silences inst_report for the rest of the run. The update commands report
// only through their status document, whatever the shared operations they
// run would print for an install.
void inst_report_mute();
