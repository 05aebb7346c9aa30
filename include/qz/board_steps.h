// SPDX-License-Identifier: Apache-2.0
// The steps a board hook is made of: a GPIO line to an output level, a
// platform device bound to or unbound from its driver, a kernel module
// loaded or removed, network interfaces taken down.  Each knows nothing of
// which board it runs on: the board's table names the lines, hosts and
// modules.  Each is safe to repeat: a step finds its object as a previous
// run left it and does nothing more.
#pragma once

#include <span>

#include "qz/context.h"

namespace qz {

// Makes a GPIO an output at `level`, exporting it first if needed: 0, or
// -errno after "ERR: cannot export GPIO <n>: <path>: <reason>",
// "ERR: cannot open: <path>: <reason>" or "write error: <path>: <reason>".
[[nodiscard]] int gpio_set_output(int gpio, Power level);

// A platform device and the driver that takes it.
struct PlatformHost {
	const char* device;
	const char* driver;
};
// Binds or unbinds a host: 0 when it is so already or the write took;
// otherwise -errno after the open's or the write's line.
[[nodiscard]] int driver_bind(const PlatformHost& host);
[[nodiscard]] int driver_unbind(const PlatformHost& host);
// 0 when the driver is known to the kernel, -ENOENT when not.
[[nodiscard]] int driver_exists(const PlatformHost& host);

// modprobe or rmmod of one module: 0 when it is so already or the program
// succeeded, -EIO when the program failed (after whatever it printed).
[[nodiscard]] int load_module(const char* name);
[[nodiscard]] int unload_module(const char* name);

// Takes each interface down, in order: 0, or -errno at the first that
// refuses (after "ERR: failed to bring <if> link down: <reason>"); an
// interface that is gone is as down as it can be and says nothing, one
// whose flags cannot be read is warned about and passed over.
[[nodiscard]] int interfaces_down(std::span<const char* const> interfaces);

}  // namespace qz
