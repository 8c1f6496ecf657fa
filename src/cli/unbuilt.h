#pragma once
// Steps of the command line whose subsystems this build does not contain yet.
// Each one sets no error message and returns 0, so a run that reaches it fails
// honestly: status 3 with the INSTALL_ERROR line of whatever inst_error holds
// (normally "installation rejected"), or status 3 and no output for the
// update forms, which never print an error line. Each is called from exactly
// one place; the subsystem that lands replaces that call and deletes the
// function here.
#include "cli/frame.h"

// The update forms: the inspection, the update transaction and its recovery.
int unbuilt_ota_inspect(const char* source);
int unbuilt_ota_apply(const char* source, const char* lease);
int unbuilt_ota_recover();
