/* SPDX-License-Identifier: Apache-2.0 */
/*
 * How the HV-7210E is wired: the GPIO lines, platform hosts and drivers,
 * kernel modules and network interfaces behind its peripherals, and the
 * time each power step needs to settle.  These are the board's facts and
 * live only here: the utility's board hooks, the simulated board and the
 * virtual board's kernel module fixture all read them.  Plain C
 * preprocessor, so that the fixture's kernel C can include it; each list is
 * an initializer (`{HV7210E_WIFI_GPIOS}`).
 */
#ifndef QZ_HV7210E_H
#define QZ_HV7210E_H

/* The one GPIO chip that holds every line the board wires. */
#define HV7210E_GPIO_CHIP_BASE 322
#define HV7210E_GPIO_CHIP_NGPIO 136
#define HV7210E_GPIO_CHIP_LABEL "hv7210e-gpio"

/* The WiFi module's supply lines, in power-up order. */
#define HV7210E_WIFI_GPIOS 322, 323
/*
 * The USB hub's reset line first, then its port supplies: the reset must
 * settle (HV7210E_USB_SETTLE_US) before the port power follows.
 */
#define HV7210E_USB_GPIOS 454, 457, 364

/* The platform hosts the utility binds and unbinds, with their drivers. */
#define HV7210E_QSPI_HOST "fc40000.spi"
#define HV7210E_QSPI_DRIVER "cadence-qspi"
#define HV7210E_WIFI_HOST "fa20000.mmc"
#define HV7210E_SD_HOST "fa00000.mmc"
#define HV7210E_MMC_DRIVER "sdhci-am654"

/* The QSPI controller's crypto module: out for Standby, back after it. */
#define HV7210E_QSPI_MODULE "sa2ul"
/*
 * The WiFi chip's modules in load order: each needs the one before it, and
 * the last registers the WiFi interfaces while it is loaded.
 */
#define HV7210E_WIFI_MODULES "mlan", "moal"
#define HV7210E_WIFI_INTERFACES "mlan0", "p2p0", "uap0"

/*
 * The WiFi module needs its supply, host and drivers brought up one at a
 * time; each step waits for the previous one to settle.
 */
#define HV7210E_WIFI_SETTLE_US 10000
#define HV7210E_USB_SETTLE_US 800

#ifdef __cplusplus
#include <span>

#include "qz/board_steps.h"
#include "qz/context.h"

namespace qz {
// The kernel objects behind one part the board hooks switch: its GPIO
// lines, its hosts with their drivers, its modules.  `peripheral` is the
// part's bit; empty for the QSPI controller, which Standby detaches.
struct wired_part {
	const char* name;
	PeriphSet peripheral;
	std::span<const int> gpios;
	std::span<const PlatformHost> hosts;
	std::span<const char* const> modules;
};
// The board's wiring above, part by part, as its hooks use it.
extern const std::span<const wired_part> BOARD_WIRING;
// Installs the HV-7210E's eight board hooks, made of the steps over the
// wiring above, in a record.  Each hook gives 0, or the failing step's
// -errno after its message.
void pwr_install_hooks(pwr_control* ctl);
}  // namespace qz
#endif

#endif /* QZ_HV7210E_H */
