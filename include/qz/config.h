// SPDX-License-Identifier: Apache-2.0
// The model configuration, read by inih.
#pragma once

namespace qz {

// inih's handler for one entry of the model configuration (`user` is the
// pwr_control): 1 when the entry is taken or ignored, 0 when it is
// refused, after printing why.
int conf_handler(void* user, const char* section, const char* name, const char* value);

}  // namespace qz
