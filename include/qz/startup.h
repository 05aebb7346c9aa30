// SPDX-License-Identifier: Apache-2.0
// One whole run of the utility.
#pragma once

namespace qz {

// The whole run of the utility: start-up, options, the handler, and the
// exit status (0 to 255).  Nothing below it ends the process.
int pwr_main(int argc, char** argv);

// Standard output at the end of a run: what is still buffered is written
// out, and an output that was lost (a full disk, a closed descriptor) is a
// "write error" line on standard error and status 1 in place of a success.
// `status` otherwise.
int pwr_close_stdout(int status);

}  // namespace qz
