// SPDX-License-Identifier: Apache-2.0
// What the files of the simulated board share and the public interface
// does not show: its descriptors and streams, the sysfs paths the stock
// board and the kernel's rules both name, and the journal's text helpers.
#pragma once

#include <linux/rtc.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"

namespace qz::sim {

inline const char* const DRIVERS = "/sys/bus/platform/drivers/";
inline const char* const GPIO_CLASS = "/sys/class/gpio/";
inline const char* const WAKEUP_ATTR = "/power/wakeup";
// The interrupts that wake the board: each wake-up source's, and the
// console's, which no source of the board counts.
struct WakeIrq {
	const char* source;  // a wake-up source's name, or "IRQ N"
	int irq;
	const char* actions;  // the handler the kernel lists for it
};
inline const WakeIrq WAKE_IRQS[] = {
	{"RTC0", 38, "rtc0"},
	{"LAN1", 39, "lan-wakeup1"},
	{"LAN2", 40, "lan-wakeup2"},
	{"IRQ 42", 42, "uart-pl011"},
};

// ---- the journal's text helpers (text.cpp)
bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
std::string dirname_of(const std::string& path);
std::string basename_of(const std::string& path);
// Text as a C string literal, for the journal.
std::string c_quote(const std::string& data);
std::string hex16(unsigned v);

template <typename Effect, typename Failure>
auto Board::step(Effect effect, Failure failure) -> decltype(effect())
{
	auto result = begin_step() ? failure() : effect();
	const int e = errno;
	end_step();
	errno = e;
	return result;
}

// A step's failure that is an error: `result`, with errno set to `error`.
template <typename Result>
auto fails_with(int error, Result result)
{
	return [error, result] {
		errno = error;
		return result;
	};
}

struct Board::Handle {
	enum Kind { rtc_device, net_socket, run_lock, file, directory } kind;
	int domain = 0;
	int type = 0;
	int protocol = 0;
	std::string path;  // the run lock's file, or the file or directory opened
	int real_fd = -1;  // the run lock's descriptor on the real platform
	bool writable = false;  // a file opened for writing
};

struct Board::Stream {
	Board* board = nullptr;
	std::string path;
	std::string data;  // what is read; or what a pipe carries
	size_t pos = 0;
	int read_errno = 0;
	// A pipe hands out one line per read: its program writes line by line,
	// and may pause between lines.
	bool by_line = false;
	FILE* fp = nullptr;

	static ssize_t read(void* cookie, char* buf, size_t size)
	{
		auto* s = static_cast<Stream*>(cookie);
		if (s->read_errno) {
			errno = s->read_errno;
			return -1;
		}
		size_t n = std::min(size, s->data.size() - s->pos);
		if (s->by_line) {
			const size_t end = s->data.find('\n', s->pos);
			if (end != std::string::npos)
				n = std::min(n, end + 1 - s->pos);
		}
		std::copy_n(s->data.data() + s->pos, n, buf);
		s->pos += n;
		return static_cast<ssize_t>(n);
	}

	static ssize_t write(void* cookie, const char* buf, size_t size)
	{
		auto* s = static_cast<Stream*>(cookie);
		// Like a sysfs attribute, each write() is one store, and a store
		// the kernel refuses fails that write() itself.
		if (const int e = s->board->store(s->path, std::string(buf, size))) {
			errno = e;
			return -1;
		}
		return static_cast<ssize_t>(size);
	}

	// Closing an attribute never fails, whatever was refused before: a
	// refusal shows only in the write that carried it.
	static int close(void* cookie)
	{
		auto* s = static_cast<Stream*>(cookie);
		s->board->streams_.erase(s);
		delete s;
		return 0;
	}
};

}  // namespace qz::sim
