/*
 * Defines both error channels with the texts they hold until reassigned.
 */
#include "base/error.h"

const char* inst_error = "installation rejected";
const char* cfg_error = "configuration rejected";
