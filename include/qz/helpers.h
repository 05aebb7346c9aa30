// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the parts of the utility: word lists, running
// programs and reading their output, and reading and writing kernel
// attributes.
//
// They take the path first, return 0 or a negative errno (a wait status
// where a program ran), and print nothing: the step that calls them prints
// its one line, through the few report_*() and print_*() functions here
// that do nothing else.
#pragma once

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz/platform.h"

namespace qz {

// The words of `text`, split at any run of the `separators` (blanks and
// newlines unless the caller's text has its own).
std::vector<std::string> words_of(std::string_view text, std::string_view separators = " \n");
// "<words>: <path>: <strerror(error)>" on standard error: the line of a
// step whose write, or the opening for it, failed ("write error",
// "cannot open"), naming the file and the kernel's reason.
void report_path_error(const char* words, const char* path, int error);
// "ERR: cannot open <path>" on standard error: the line of a step whose
// attribute does not open.
void report_cannot_open(const char* path);
// Flushes and closes a written stream (a kernel attribute, or a file
// written whole before its rename): 0 when the whole text reached the file
// and the close succeeded; otherwise -errno (-EIO when the error flag was
// set by a write whose errno is gone).  Every writer ends with it, so a
// refused or lost write is never taken for success; the caller prints
// "write error".
[[nodiscard]] int close_written(UniqueFile stream);
// The whole of the regular file at `path` in `text`, opened as
// Platform::fopen_regular() opens it, so nothing else there can hold the
// run: 0, or -errno (-ENOENT nothing there, -EFBIG longer than `max`, -EIO
// on a read error, or the open's own error).
[[nodiscard]] int read_regular_file(const char* path, size_t max, std::string& text);
// Opens `path` for writing: the stream, or none after the "cannot open"
// line, with -errno in `error`.
UniqueFile open_for_writing(const char* path, int& error);
// Writes `value` and a newline to a stream opened on an attribute, then
// closes it as close_written() does: 0 or -errno.
[[nodiscard]] int write_and_close(UniqueFile stream, const char* value);
// Runs a query tool once: its output to the end, standard error joined (the
// tool's complaints about a device it does not know are no property), in
// `output`; the wait status, or -errno when no child could be created.
// Prints nothing of its own.
int query_tool(const Argv& argv, std::string& output);
// The value of `property` in a query tool's `output`: from the first line
// that starts with `property` and "=", the text up to the next "=" as one
// line, newline included (what "| awk -F'=' '/^PROP=/ {print $2}'" would
// print, cut to what a PWR_BUF line read holds), in `value`: 0; -ENOENT,
// `value` left as it was, when no line matches.
int tool_property(const std::string& output, const char* property, std::string& value);
// Runs `argv`; the wait status, as system() gives it (127 << 8 when the
// program cannot run, after the platform's "cannot run" line), or -1.
int run_cmd(const Argv& argv, Output output = Output::inherit);
// Runs a user script through /bin/sh, as system(path) does: the wait
// status, as run_cmd() gives it.  The caller reports a failure.
int run_script(const char* path);
// A failed call's result: -errno, or -EIO when errno says nothing.
inline int failed_errno()
{
	return errno != 0 ? -errno : -EIO;
}
// "text: <strerror(errno)>\n" on standard error, as perror() prints it.
void print_perror(const char* text);
// "text: <strerror(error)>\n" on standard error: the line of a step that
// has its reason in hand, as a result rather than in errno.
void print_error(const char* text, int error);
// A line of at most `size` - 1 characters, newline included, with errno
// cleared first; nullptr at end of file or on error (errno says which).
char* read_line(char* buf, int size, FILE* stream);
// A line as read, or a tool's answer, up to its first newline.
inline std::string_view without_newline(std::string_view text)
{
	return text.substr(0, text.find('\n'));
}
// The first line of an attribute, and why there is none.
struct AttributeLine {
	// 0 when the attribute opened; -errno when it did not.
	int open_error = 0;
	// The first line without its newline; none when the attribute did not
	// open or no line could be read.
	std::optional<std::string> line;
	// Why an attribute that opened gave no line: -errno, or 0 for an empty
	// file.
	int read_error = 0;
};
// Reads the first line of the attribute `path`.
[[nodiscard]] AttributeLine read_attribute(const char* path);

}  // namespace qz
