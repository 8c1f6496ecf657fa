#pragma once
// The one way a result line reaches standard output. Lines belonging to deeper
// operations ("INSTALL_USER_AUTOSTART preserved=1", ...) go through here so that
// every printed line is easy to find.
void inst_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
