// SPDX-License-Identifier: Apache-2.0
// Text that comes from outside the utility (a name the kernel gives, an
// entry of the configuration, a kept file), made safe to print: no control
// character reaches a terminal, a log or a line-oriented reader raw, and a
// byte that is not UTF-8 is shown for what it is.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// `text` as a line of text shows it: every character a terminal would act
// on (C0 and C1 controls but the tab, DEL, the line and paragraph
// separators, the bidirectional overrides and isolates) and every byte that
// does not belong to a valid UTF-8 sequence written as C escapes: "\n",
// "\r", and "\xNN" for each byte of anything else; a backslash is doubled,
// so every escape reads one way.  Other text, UTF-8 included, is left as it
// is: a tab is a blank, which a unit entry may hold between its units.
std::string printable(std::string_view text);

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, as the JSON renderings' dumps replace it: for formats
// that take any UTF-8 but nothing else.
std::string valid_utf8(std::string_view text);

}  // namespace qz
