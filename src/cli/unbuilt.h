#pragma once
// Steps of the command line whose subsystems this build does not contain yet.
// Each one sets no error message and returns 0, so a run that reaches it fails
// honestly: status 3 with the INSTALL_ERROR line of whatever inst_error holds
// (normally "installation rejected"). Each is called from exactly
// one place; the subsystem that lands replaces that call and deletes the
// function here.
#include "cli/frame.h"

// The web uninstall reply, whole.
int unbuilt_web_reply(int argc, char** argv);
