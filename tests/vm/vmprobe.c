// SPDX-License-Identifier: Apache-2.0
/* The virtual board's own eyes: reads back, through the kernel's requests,
 * what the utility did to the RTC and the network devices, so the
 * scenarios check the kernel's state and not the utility's word.  Built
 * static for the guest.
 *
 *   vmprobe rtc              RTC time, seconds since the epoch (UTC)
 *   vmprobe alarm            "enabled=E pending=P time=T" (RTC_WKALM_RD)
 *   vmprobe bmcr IFNAME      the PHY's BMCR, "0x%04x" (SIOCGMIIPHY/SIOCGMIIREG)
 *   vmprobe bmcr IFNAME HEX  writes the BMCR (SIOCSMIIREG): a scenario's reset
 *   vmprobe wol IFNAME       "supported=0x%x wolopts=0x%x" (ETHTOOL_GWOL)
 *   vmprobe rtcwatch FILE    forever: appends "RTC MONOTONIC_MS" each time
 *                            the RTC's second changes; reads the RTC through
 *                            sysfs, since /dev/rtc0 opens only once at a time
 *                            and the utility must be able to open it
 *   vmprobe now              CLOCK_MONOTONIC in microseconds: busybox's date
 *                            has whole seconds, /proc/uptime hundredths
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/rtc.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long rtc_epoch(const struct rtc_time* t)
{
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	tm.tm_sec = t->tm_sec;
	tm.tm_min = t->tm_min;
	tm.tm_hour = t->tm_hour;
	tm.tm_mday = t->tm_mday;
	tm.tm_mon = t->tm_mon;
	tm.tm_year = t->tm_year;
	return (long long)timegm(&tm);
}

static int rtc_open(void)
{
	int fd = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		perror("/dev/rtc0");
	return fd;
}

static int netdev_request(const char* ifname, unsigned long request, struct ifreq* ifr)
{
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		perror("socket");
		return -1;
	}
	strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
	int rc = ioctl(sock, request, ifr);
	int saved = errno;
	close(sock);
	errno = saved;
	return rc;
}

int main(int argc, char** argv)
{
	if (argc >= 2 && strcmp(argv[1], "rtc") == 0) {
		struct rtc_time t;
		int fd = rtc_open();
		if (fd < 0 || ioctl(fd, RTC_RD_TIME, &t) < 0) {
			perror("RTC_RD_TIME");
			return 1;
		}
		printf("%lld\n", rtc_epoch(&t));
		return 0;
	}
	if (argc >= 2 && strcmp(argv[1], "alarm") == 0) {
		struct rtc_wkalrm w;
		memset(&w, 0, sizeof(w));
		int fd = rtc_open();
		if (fd < 0 || ioctl(fd, RTC_WKALM_RD, &w) < 0) {
			perror("RTC_WKALM_RD");
			return 1;
		}
		printf("enabled=%d pending=%d time=%lld\n", w.enabled, w.pending, rtc_epoch(&w.time));
		return 0;
	}
	if ((argc == 3 || argc == 4) && strcmp(argv[1], "bmcr") == 0) {
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		struct mii_ioctl_data* mii = (struct mii_ioctl_data*)&ifr.ifr_data;
		if (netdev_request(argv[2], SIOCGMIIPHY, &ifr) < 0) {
			perror("SIOCGMIIPHY");
			return 1;
		}
		mii->reg_num = MII_BMCR;
		if (argc == 4) {
			mii->val_in = (unsigned short)strtoul(argv[3], NULL, 16);
			if (netdev_request(argv[2], SIOCSMIIREG, &ifr) < 0) {
				perror("SIOCSMIIREG");
				return 1;
			}
			return 0;
		}
		if (netdev_request(argv[2], SIOCGMIIREG, &ifr) < 0) {
			perror("SIOCGMIIREG");
			return 1;
		}
		printf("0x%04x\n", mii->val_out);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "wol") == 0) {
		struct ifreq ifr;
		struct ethtool_wolinfo wol;
		memset(&ifr, 0, sizeof(ifr));
		memset(&wol, 0, sizeof(wol));
		wol.cmd = ETHTOOL_GWOL;
		ifr.ifr_data = (char*)&wol;
		if (netdev_request(argv[2], SIOCETHTOOL, &ifr) < 0) {
			perror("ETHTOOL_GWOL");
			return 1;
		}
		printf("supported=0x%x wolopts=0x%x\n", wol.supported, wol.wolopts);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "rtcwatch") == 0) {
		FILE* out = fopen(argv[2], "a");
		if (!out) {
			perror(argv[2]);
			return 1;
		}
		long long last = -1;
		for (;;) {
			FILE* rtc = fopen("/sys/class/rtc/rtc0/since_epoch", "r");
			long long now = -1;
			if (rtc) {
				if (fscanf(rtc, "%lld", &now) != 1)
					now = -1;
				fclose(rtc);
			}
			struct timespec mono;
			clock_gettime(CLOCK_MONOTONIC, &mono);
			if (now >= 0 && now != last) {
				fprintf(out, "%lld %lld\n", now, (long long)mono.tv_sec * 1000 + mono.tv_nsec / 1000000);
				fflush(out);
				last = now;
			}
			usleep(50000);
		}
	}
	if (argc == 2 && strcmp(argv[1], "now") == 0) {
		struct timespec mono;
		clock_gettime(CLOCK_MONOTONIC, &mono);
		printf("%lld\n", (long long)mono.tv_sec * 1000000 + mono.tv_nsec / 1000);
		return 0;
	}
	fprintf(stderr, "usage: vmprobe rtc | alarm | bmcr IFNAME [HEX] | wol IFNAME | rtcwatch FILE | now\n");
	return 2;
}
