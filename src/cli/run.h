#pragma once
// The command line of the installer. main() recognises the two special forms
// (the leased service restart and the web uninstall reply); everything else
// goes to inst_run. Each returns the exit status: 0 success, 2 a command line
// that is not one of the accepted forms or refused inherited descriptors,
// 3 failure. Only this layer prints result and error lines.

// The dispatcher: the update forms and the install family.
int inst_run(int argc, char** argv);

// `--restart-services --lease <id> --restore|--restart`, exactly four
// arguments, under the update lease inherited on descriptor <id>.
int inst_leased_restart(int argc, char** argv);

// Prints "INSTALL_ERROR %s\n" with inst_error on standard error; returns 3.
int inst_report_failure();
