// SPDX-License-Identifier: Apache-2.0
/* Loaded with LD_PRELOAD into one measured run: at exit it appends the
 * process's peak resident memory and what its resident memory is made of,
 * anonymous (heap, stack, data: the process's own) or file-backed (the
 * executable's and the shared libraries' pages, shared with every other
 * process that maps them), to the file named by QZ_PEAK_PROBE:
 *
 *   VmHWM KB RssAnon KB RssFile KB
 *
 * Both variables are taken out of the environment at start, so the
 * programs the measured one starts are neither probed nor slowed down.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char out_path[4096];

__attribute__((constructor)) static void probe_start(void)
{
	const char *path = getenv("QZ_PEAK_PROBE");
	if (path)
		snprintf(out_path, sizeof(out_path), "%s", path);
	unsetenv("QZ_PEAK_PROBE");
	unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void probe_end(void)
{
	static const char *const keys[] = {"VmHWM:", "RssAnon:", "RssFile:"};
	char line[256];
	char record[256] = "";
	size_t k;

	if (!out_path[0])
		return;
	FILE *status = fopen("/proc/self/status", "re");
	if (!status)
		return;
	while (fgets(line, sizeof(line), status)) {
		for (k = 0; k < sizeof(keys) / sizeof(keys[0]); k++) {
			size_t n = strlen(keys[k]);
			long kb;
			if (strncmp(line, keys[k], n) == 0 && sscanf(line + n, "%ld", &kb) == 1) {
				size_t used = strlen(record);
				snprintf(record + used, sizeof(record) - used, "%s%.*s %ld", used ? " " : "",
					 (int)(n - 1), keys[k], kb);
			}
		}
	}
	fclose(status);
	FILE *out = fopen(out_path, "ae");
	if (out) {
		fprintf(out, "%s\n", record);
		fclose(out);
	}
}
