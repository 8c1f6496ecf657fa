/*
 * Forwards printf-style result lines to standard output unless muted; nothing unmutes for the rest
 * of the run.
 */
#include "base/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool muted = false;

}  // namespace

void inst_report(const char* format, ...) {
  if (muted) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
}

void inst_report_mute() {
  muted = true;
}
