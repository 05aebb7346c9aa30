// SPDX-License-Identifier: Apache-2.0
// The simulated board's files: a refused sysfs write as a stream shows it,
// the kernel objects behind /sys/module and a platform device's driver link,
// and the modes of the files a run makes.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rows.h"
#include "sim_fixture.h"

namespace qz::sim {
namespace {

// A stream on a refusing attribute behaves as glibc's on sysfs: the flush
// that carries the text fails with the kernel's error and sets the error
// flag, and the close after it succeeds, so no caller can lean on the close.
struct RefusalCase {
	const char* name;
	std::string path;
	int injected;  // the fault asked for, or 0 for the kernel's own refusal
	int error;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
	*os << c.name;
}

class RefusalTest : public BoardStateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWriteFailsTheFlushAndTheCloseSucceeds)
{
	const RefusalCase& c = GetParam();
	board.files[c.path].write_errno = c.injected;
	FILE* f = board.fopen(c.path.c_str(), "w");
	ASSERT_NE(nullptr, f) << c.name;
	fputs(c.injected ? "low\n" : "turbo\n", f);
	errno = 0;
	EXPECT_EQ(EOF, fflush(f)) << c.name;
	EXPECT_EQ(c.error, errno) << c.name;
	EXPECT_NE(0, ferror(f)) << c.name;
	EXPECT_EQ(0, fclose(f)) << c.name;
	EXPECT_EQ(std::vector<std::string>{}, board.open_handles()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest,
	::testing::Values(RefusalCase{"UnknownGovernor", PATH_GOVERNOR, 0, EINVAL},
		RefusalCase{"InjectedBusy", PATH_GOVERNOR, EBUSY, EBUSY},
		RefusalCase{"SleepStateNotOffered", PATH_POWER_STATE, 0, EINVAL},
		RefusalCase{"InjectedIoError", "/sys/class/gpio/gpio322/direction", EIO, EIO}),
	RowName());

// The kernel's objects the repeat-safe steps look at: /sys/module/NAME while
// the module is loaded, a platform device's directory, and its "driver"
// link while a driver holds it.
struct KernelObjectCase {
	const char* name;
	std::function<void(Board&)> setup;
	std::string path;
	bool exists;
};

void PrintTo(const KernelObjectCase& c, std::ostream* os)
{
	*os << c.name;
}

class KernelObjectTest : public BoardStateTest, public ::testing::WithParamInterface<KernelObjectCase> {};

TEST_P(KernelObjectTest, ModulesAndDriverLinksShowAsTheKernelShowsThem)
{
	const KernelObjectCase& c = GetParam();
	if (c.setup)
		c.setup(board);
	errno = 0;
	EXPECT_EQ(c.exists ? 0 : -1, board.access(c.path.c_str(), F_OK));
	EXPECT_EQ(c.exists ? 0 : ENOENT, errno);
}

INSTANTIATE_TEST_SUITE_P(Objects, KernelObjectTest,
	::testing::Values(KernelObjectCase{"LoadedModule", nullptr, "/sys/module/moal", true},
		KernelObjectCase{"RemovedModule", [](Board& b) { b.set_module("moal", false); }, "/sys/module/moal", false},
		KernelObjectCase{"UnknownModule", nullptr, "/sys/module/nosuch", false},
		KernelObjectCase{"ModulesDirectory", nullptr, "/sys/module", true},
		KernelObjectCase{"Device", nullptr, "/sys/bus/platform/devices/fa20000.mmc", true},
		KernelObjectCase{"BoundDriverLink", nullptr, "/sys/bus/platform/devices/fa20000.mmc/driver", true},
		KernelObjectCase{"UnboundHasNoLink",
			[](Board& b) {
				FILE* f = b.fopen("/sys/bus/platform/drivers/sdhci-am654/unbind", "w");
				fputs("fa20000.mmc\n", f);
				fclose(f);
			},
			"/sys/bus/platform/devices/fa20000.mmc/driver", false},
		KernelObjectCase{"UnknownDevice", nullptr, "/sys/bus/platform/devices/nosuch/driver", false}),
	RowName());

// stat(2) as the kernel answers it: a file's type, mode and owner, a
// symlink followed, a directory root's.
TEST_F(BoardStateTest, StatGivesTypeModeAndOwner)
{
	board.put_file("/etc/a.sh", "#!/bin/sh\n", true);
	board.files["/etc/a.sh"].uid = 1000;
	board.files["/etc/a.sh"].mode |= 0002;
	board.put_file("/etc/link", "/etc/a.sh");
	board.files["/etc/link"].kind = "symlink";
	board.put_file("/etc/b.conf", "x");
	struct stat st{};
	for (const char* path : {"/etc/a.sh", "/etc/link"}) {
		ASSERT_EQ(0, board.stat(path, &st)) << path;
		EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0757), st.st_mode) << path;
		EXPECT_EQ(1000U, st.st_uid) << path;
	}
	ASSERT_EQ(0, board.stat("/etc/b.conf", &st));
	EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0644), st.st_mode);
	EXPECT_EQ(0U, st.st_uid);
	ASSERT_EQ(0, board.stat("/etc", &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(-1, board.stat("/etc/none", &st));
	EXPECT_EQ(ENOENT, errno);
}

// A user other than root: the RTC's node, a NIC's Wake-on-LAN and every
// file the utility writes are refused as the kernel refuses them.
TEST_F(BoardStateTest, AUserIsRefusedWhatOnlyRootMay)
{
	board.euid = 1000;
	errno = 0;
	EXPECT_EQ(-1, board.open(PATH_RTC, O_RDONLY));
	EXPECT_EQ(EACCES, errno);
	EXPECT_EQ(nullptr, board.fopen(PATH_GOVERNOR, "w"));
	EXPECT_EQ(EACCES, errno);
	EXPECT_EQ(-1, board.open("/run/x", O_WRONLY | O_CREAT));
	EXPECT_EQ(EACCES, errno);
	const int sock = board.socket(AF_NETLINK, SOCK_RAW, 16);
	ASSERT_GE(sock, 0);
	ifreq ifr{};
	strcpy(ifr.ifr_name, "eth0");
	ethtool_wolinfo wol{};
	wol.cmd = ETHTOOL_GWOL;
	ifr.ifr_data = reinterpret_cast<char*>(&wol);
	EXPECT_EQ(-1, board.ioctl(sock, SIOCETHTOOL, &ifr));
	EXPECT_EQ(EPERM, errno);
	board.close(sock);
	// Reading stays open to anyone.
	UniqueFile f(board.fopen(PATH_GOVERNOR, "r"));
	EXPECT_NE(nullptr, f.get());
}

// A file made through open(2) or fopen(3) and then perhaps given a mode
// with fchmod(2): its mode on the board is the one the real kernel gives
// it, for every umask, in a directory of the test's own.
TEST_F(BoardStateTest, FilesGetTheModesTheKernelGivesThem)
{
	std::string dir = (std::filesystem::temp_directory_path() / "qz-modes-XXXXXX").string();
	ASSERT_NE(nullptr, mkdtemp(dir.data())) << std::strerror(errno);
	Platform& real = real_platform();
	// How the file is made: through open with this mode (0: through
	// fopen), then fchmod'ed to `chmod` unless that is 0.
	struct Making {
		mode_t open_mode;
		mode_t chmod;
	};
	const auto mode_of = [](Platform& p, const std::string& path, mode_t mask, const Making& m) -> int {
		const mode_t old = ::umask(mask);
		if (Board* b = dynamic_cast<Board*>(&p))
			b->umask = mask;
		int fd = -1;
		if (m.open_mode) {
			fd = p.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, m.open_mode);
		} else if (FILE* f = p.fopen(path.c_str(), "w")) {
			fclose(f);
			fd = p.open(path.c_str(), O_WRONLY);
		}
		::umask(old);
		if (fd < 0)
			return -errno;
		const int r = m.chmod && p.fchmod(fd, m.chmod) != 0 ? -errno : 0;
		p.close(fd);
		return r;
	};
	int n = 0;
	for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
		for (const Making m : {Making{0644, 0}, Making{0600, 0}, Making{0666, 0}, Making{0, 0}, Making{0644, 0644},
			     Making{0600, 0644}, Making{0644, 0600}, Making{0, 0644}}) {
			const std::string name = "/f" + std::to_string(n++);
			SCOPED_TRACE("umask " + std::to_string(mask) + ", open " + std::to_string(m.open_mode) + ", chmod " +
				     std::to_string(m.chmod));
			ASSERT_EQ(0, mode_of(real, dir + name, mask, m));
			ASSERT_EQ(0, mode_of(board, "/run" + name, mask, m));
			struct stat st{};
			ASSERT_EQ(0, ::stat((dir + name).c_str(), &st));
			EXPECT_EQ(st.st_mode & 07777, board.files["/run" + name].mode);
		}
	}
	std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::sim
