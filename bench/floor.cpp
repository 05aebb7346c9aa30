// SPDX-License-Identifier: Apache-2.0
// The least a C++ program of this build costs: the dynamic loader, the C and
// C++ runtimes, one std::string.  The benchmark measures the utility's
// memory and instructions against it, and counts its start-up as the
// utility's own in every command's floor.
//
// The string is made from argv, not from a literal: a literal lets the
// compiler fold the whole program away, the linker then drops libstdc++, and
// the baseline would no longer load the runtime the utility loads.
#include <string>

int main(int argc, char** argv)
{
	const std::string s = argv[0];
	return static_cast<int>(s.size() < static_cast<std::size_t>(argc));
}
