// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by every command: word lists, running programs and
// keeping their output, and writing sysfs attributes.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/helpers.h"

#include "qz/context.h"
#include "qz/platform.h"

namespace qz {

// Newlines count as blanks by default: a list may go on over several lines.
std::vector<std::string> words_of(std::string_view text, std::string_view separators)
{
	std::vector<std::string> words;
	for (size_t at = text.find_first_not_of(separators); at != std::string_view::npos;) {
		const size_t end = std::min(text.find_first_of(separators, at), text.size());
		words.emplace_back(text.substr(at, end - at));
		at = text.find_first_not_of(separators, end);
	}
	return words;
}

void print_perror(const char* text)
{
	const int saved = errno;
	print_error(text, saved);
	errno = saved;
}

void print_error(const char* text, int error)
{
	fprintf(platform().err(), "%s: %s\n", text, strerror(error));
}

char* read_line(char* buf, int size, FILE* stream)
{
	// A stream that ends without error still leaves errno as it was; clear
	// it so a "nothing to read" report does not show a stale error.
	errno = 0;
	return fgets(buf, size, stream);
}

void report_path_error(const char* words, const char* path, int error)
{
	fprintf(platform().err(), "%s: %s: %s\n", words, path, strerror(error));
}

void report_cannot_open(const char* path)
{
	fprintf(platform().err(), "ERR: cannot open %s\n", path);
}

AttributeLine read_attribute(const char* path)
{
	AttributeLine result;
	UniqueFile f(platform().fopen(path, "r"));
	if (!f) {
		result.open_error = -errno;
		return result;
	}
	char buf[PWR_BUF];
	if (read_line(buf, sizeof(buf), f.get()))
		result.line.emplace(without_newline(buf));
	else
		result.read_error = -errno;
	return result;
}

int query_tool(const Argv& argv, std::string& output)
{
	Platform& p = platform();
	output.clear();
	UniquePipe pipe(p.popen(argv, true));
	if (!pipe)
		return -errno;
	char chunk[PWR_BUF];
	size_t n;
	while ((n = fread(chunk, 1, sizeof(chunk), pipe.get())) > 0)
		output.append(chunk, n);
	return pipe.close();
}

int tool_property(const std::string& output, const char* property, std::string& value)
{
	const size_t plen = strlen(property);
	for (size_t start = 0; start < output.size();) {
		size_t end = output.find('\n', start);
		if (end == std::string::npos)
			end = output.size();
		if (end - start > plen && output.compare(start, plen, property) == 0 && output[start + plen] == '=') {
			// The value up to the next "=", as one line, cut to what a
			// line read can hold.
			const size_t from = start + plen + 1;
			const size_t len = std::min(output.find('=', from), end) - from;
			value.assign(output, from, std::min<size_t>(len, PWR_BUF - 1));
			if (len < PWR_BUF - 1)
				value += '\n';
			return 0;
		}
		start = end + 1;
	}
	return -ENOENT;
}

int run_cmd(const Argv& argv, Output output)
{
	return platform().run(argv, output);
}

int run_script(const char* path)
{
	// Through the shell, as an operator's script is meant to run: it needs
	// no "#!" line, and its status is the shell's.
	return platform().run({"/bin/sh", "-c", path}, Output::inherit);
}

int close_written(UniqueFile owned)
{
	// A kernel attribute refuses a value in the write(2) that carries it.
	// glibc then drops the buffered text, so the fclose after a failed
	// flush returns 0: the flush's result and the error flag are where a
	// refusal shows, and the close is checked as well.
	FILE* stream = owned.get();
	errno = 0;
	const bool flushed = fflush(stream) == 0;
	const int flush_errno = errno;
	// An error flag set by an earlier write whose errno is gone: EIO.
	const int write_error = !flushed ? flush_errno : ferror(stream) ? EIO : 0;
	errno = 0;
	const bool closed = fclose(owned.release()) == 0;
	const int error = write_error ? write_error : closed ? 0 : errno;
	return error == 0 ? 0 : -(error > 0 ? error : EIO);
}

int read_regular_file(const char* path, size_t max, std::string& text)
{
	text.clear();
	const UniqueFile f(platform().fopen_regular(path, max));
	if (!f)
		return failed_errno();
	char buf[PWR_BUF];
	size_t n = 0;
	// The size was checked at the open; a file that grew since is cut off
	// just past the bound and refused.
	while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0 && text.size() <= max)
		text.append(buf, n);
	if (ferror(f.get()))
		return -EIO;
	return text.size() > max ? -EFBIG : 0;
}

UniqueFile open_for_writing(const char* path, int& error)
{
	UniqueFile f(platform().fopen(path, "w"));
	error = f ? 0 : failed_errno();
	if (!f)
		report_path_error("cannot open", path, -error);
	return f;
}

int write_and_close(UniqueFile stream, const char* value)
{
	fprintf(stream.get(), "%s\n", value);
	return close_written(std::move(stream));
}

}  // namespace qz
