#include "base/report.h"

#include <cstdarg>
#include <cstdio>

void inst_report(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
}
