// SPDX-License-Identifier: Apache-2.0
// The model configuration, read by inih.
#pragma once

#include <cstdio>

namespace qz {

struct pwr_control;

// inih's handler for one entry of the model configuration (`user` is the
// pwr_control): 1 when the entry is taken or ignored, 0 when it is
// refused, after printing why.
int conf_handler(void* user, const char* section, const char* name, const char* value);

// The longest line inih takes whole; the rest of a longer line is read as
// a line of its own.
int conf_line_max();

// Reads the configuration file `path`, open as `f`, into `ctl` through
// inih and conf_handler, as ini_parse_file() does, with a warning on
// standard error for each line longer than conf_line_max(), naming the
// file's line.  inih's result: 0, the first refused line as inih counts
// them (each cut part a line), or negative.
int conf_read(const char* path, FILE* f, pwr_control* ctl);

}  // namespace qz
