// SPDX-License-Identifier: Apache-2.0
// Macros that cppcheck is shown instead of the libraries' own: it does not
// read the system's headers, so a library macro used at namespace scope
// would stop it at that file.  What they expand to is the library's code,
// not ours.
#define NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(...)
