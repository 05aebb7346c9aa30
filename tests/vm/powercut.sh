# SPDX-License-Identifier: Apache-2.0
# The guest's side of the power cuts (scripts/vm.sh powercuts): the
# utility's kept directory on the virtual board's own disk, an ext4 on
# /dev/vda mounted as a board mounts it, and a loop of transitions that the
# host ends by killing QEMU at an instant of its choosing.  Each boot first
# reads back what the last one left: the file system mounts (the kernel
# replays its journal), e2fsck -n finds it clean, both kept files parse,
# and one set --mode active brings the board to its stock state.  Then the
# loop, from Active each time: Conservation and back, a dry Standby, now and
# then a real one woken by the pl031; a run is killed (SIGKILL) at a random
# instant now and then, and set --mode active follows it.
#
# The host hears everything on the console, one line each: "VM-SOAK start
# SEQ KIND ASKED" before a run, "VM-SOAK exited SEQ KIND" once it printed
# its closing line and exited 0, "VM-SOAK killed SEQ KIND", "VM-SOAK kept
# ..." for what the kept files hold; the host compares them with the runs
# it heard exit.  The counts are the host's: a cut loses the guest's.
#
# The kernel's command line says what this boot is for:
#   qz_cut=ROLE,KILL_PERCENT,REAL_PERCENT,STANDBYS,STANDBYS_EXITED
# ROLE "loop" (until the host cuts), "final" (the checks, then a clean
# unmount and power-off) or "cost" (the fsyncs' cost, no loop); STANDBYS is
# how many real Standbys the host heard start, so that each asks its own
# --seconds, and STANDBYS_EXITED how many it heard exit: until one has,
# each boot takes a real Standby before its loop, so the kept last Standby
# is checked after the cuts.
VM_SCENARIOS_RUN=0
. /vm/scenarios.sh

KEPT=/var/lib/qz-pwr-mgmt
DISK=/dev/vda
MOUNT_OPTIONS=data=ordered,commit=5
# Every Standby a run of its own --seconds, so the kept one names its run.
ASKED_FIRST=30
ASKED_SPAN=60

params=$(sed -n 's/.*qz_cut=\([^ ]*\).*/\1/p' /proc/cmdline)
IFS=, read -r role kill_percent real_percent standbys standbys_exited <<EOF
$params
EOF
: "${role:=loop}" "${kill_percent:=0}" "${real_percent:=0}" "${standbys:=0}" "${standbys_exited:=0}"

fatal() {
	echo "VM-SOAK unrecoverable $*"
	echo "VM-RESULT $passed $failed"
	exit 1
}

# A number in [0, $1).
rand() {
	echo $(($(od -An -N4 -tu4 /dev/urandom) % $1))
}

mount_kept() {
	mount -t ext4 -o "$MOUNT_OPTIONS" "$DISK" "$KEPT"
}

# The disk, mounted on the kept directory: the kernel replays the journal
# a cut left, e2fsck -n checks the result unmounted, and it is mounted
# again for the runs.
storage_up() {
	local m i recovered
	for m in $(cat /vm/storage-modules); do
		$MODPROBE "$m" || fatal "modprobe $m failed"
	done
	for i in $(seq 50); do
		[ -b "$DISK" ] && break
		sleep 0.1
	done
	[ -b "$DISK" ] || fatal "no $DISK"
	dmesg -c >/dev/null
	mount_kept || fatal "$DISK does not mount"
	recovered=clean
	dmesg | grep -q 'EXT4-fs (vda): recovery complete' && recovered=replayed
	umount "$KEPT" || fatal "cannot unmount $KEPT"
	e2fsck -fn "$DISK" >"$W/fsck" 2>&1
	echo "VM-SOAK mounted $recovered fsck $?"
	[ "$(tail -n 1 "$W/fsck" | grep -c 'files.*blocks')" = 1 ] || sed 's/^/     fsck: /' "$W/fsck"
	mount_kept || fatal "$DISK does not mount again"
}

q() {
	env -i PATH="$PATH" qz-pwr-mgmt "$@"
}

# What the kept files hold, as info shows them: the counts (from
# --prometheus) and the last Standby's --seconds (from --json); any warning
# the reads gave.
report_kept() {
	local f
	q info --json >"$W/json" 2>"$W/json.err" || echo "VM-SOAK warning info --json: status $?"
	q info --prometheus >"$W/prom" 2>"$W/prom.err" || echo "VM-SOAK warning info --prometheus: status $?"
	cat "$W/json.err" "$W/prom.err" | sed 's/^/VM-SOAK warning /'
	for f in "$KEPT"/*; do
		case $f in
		*/transitions.json | */last-standby.json | */lost+found) ;;
		*) echo "VM-SOAK warning left in the kept directory: $f" ;;
		esac
	done
	echo "VM-SOAK kept counts $(sed -n 's/^qz_pwr_mgmt_transitions_total{transition="\([a-z]*\)",outcome="\([a-z]*\)"} \([0-9]*\)$/\1.\2=\3/p' "$W/prom" | words)"
	if grep -q '"last_standby":null' "$W/json"; then
		echo "VM-SOAK kept last none"
	else
		echo "VM-SOAK kept last $(sed -n 's/.*"last_standby":{[^}]*"asked_seconds":\([0-9]*\).*/\1/p' "$W/json")"
	fi
}

# The stock state, by the scenarios' own readings, after $1.  A board
# just booted, which set --mode active found Active already ($2 "booted"),
# has its power lines high but not exported yet and its WiFi interfaces
# up as the setup left them: those are checked after the first Active
# that ran.
check_stock() {
	scenario="stock state after $1"
	check "the kernel's governor" performance "$(governor)"
	if [ "${2:-}" = booted ]; then
		check "hosts bound" "$HOSTS_ON" "$(host_states)"
		check "modules loaded" "$MODULES_ON" "$(module_states)"
	else
		check_objects_on
	fi
	[ "$VM_INIT" != systemd ] || check "the configured units active" "$(each active "$UNITS")" "$(unit_states)"
	check "no record left" absent "$([ -e /run/qz-pwr-mgmt.transition ] && echo present || echo absent)"
}

# systemd refuses a unit's sixth start within ten seconds (its default
# start limit, "start of the service was attempted too often") until the
# ten seconds have passed: a run that may start the configured units (an
# Active, a Standby real or dry, a rollback) begins 2.1 s or more after
# the last one began, so that the limit is seldom what a run meets.
STARTS_APART=2.1
last_starts=
pace_starts() {
	local now
	now=$(cut -d' ' -f1 /proc/uptime)
	if [ -n "$last_starts" ]; then
		usleep "$(echo "$last_starts $now $STARTS_APART" | awk '{ w = $1 + $3 - $2; print (w > 0 ? int(w * 1000000) : 0) }')"
	fi
	last_starts=$(cut -d' ' -f1 /proc/uptime)
}

DRY_CLOSING=$(printf '%s\n' "$START_OUT" | tail -n 1)
ALREADY_ACTIVE="Warning: System is already in Active mode!"
seq=0

# run_op KIND [killable]: one run of the utility, reported to the host;
# leaves "exited", "killed", "refused" (Active asked of an Active board),
# "limited" (systemd's start limit refused a unit) or "failed" in $ended.
run_op() {
	local kind=$1 killable=${2:-} asked=0 closing also pid
	case $kind in
	# Active after a killed run ends by the rollback, which brought the
	# board where it was asked to be.
	active) set -- set --mode active && closing="System goes into Active mode" also="Rolled back an interrupted transition*" ;;
	conservation) set -- set --mode conservation && closing="System goes into Conservation mode" ;;
	dry) set -- set --mode standby --seconds "$ASKED_FIRST" --dry-run && closing=$DRY_CLOSING ;;
	standby)
		asked=$((ASKED_FIRST + standbys % ASKED_SPAN))
		standbys=$((standbys + 1))
		set -- set --mode standby --seconds "$asked" && closing="Woke up after * s: RTC0"
		;;
	esac
	: "${also:=$closing}"
	# A dry Standby stops and starts the units as a real one does; a killed
	# Conservation's are started by the Active after it.
	[ "$kind" = conservation ] || pace_starts
	seq=$((seq + 1))
	echo "VM-SOAK start $seq $kind $asked"
	if [ "$killable" = killable ] && [ "$(rand 100)" -lt "$kill_percent" ]; then
		# The utility itself is $!: env execs it, with no shell between.
		env -i PATH="$PATH" qz-pwr-mgmt "$@" </dev/null >"$W/out" 2>"$W/err" &
		pid=$!
		usleep "$(rand 3000000)"
		kill -KILL "$pid" 2>/dev/null
		wait "$pid"
	else
		q "$@" </dev/null >"$W/out" 2>"$W/err"
	fi
	status=$?
	# shellcheck disable=SC2254 # the closing line of a real Standby is a pattern
	case $status:$(tail -n 1 "$W/out") in
	0:$closing | 0:$also)
		ended=exited
		;;
	137:*)
		ended=killed
		;;
	255:"$ALREADY_ACTIVE")
		# A board that boots, or a run killed before it changed anything,
		# is Active already.
		[ "$kind" = active ] && ended=refused || ended=failed
		;;
	*)
		ended=failed
		;;
	esac
	# Where systemd's start limit refused a unit all the same (a unit can be
	# started by more than our runs), the run failed by systemd's word, not
	# ours: it is told apart, and the next run waits out the limit's ten
	# seconds, after which the same command starts the units.
	if [ "$ended" = failed ] && grep -q "start of the service was attempted too often" "$W/err"; then
		ended=limited
	fi
	if [ "$ended" = failed ]; then
		scenario="run $seq, $kind"
		fail "status $status, last line '$(tail -n 1 "$W/out")'"
		sed 's/^/     /' "$W/err"
	fi
	echo "VM-SOAK $ended $seq $kind"
	[ "$ended" != limited ] || sleep 10
}

# One set --mode active, and the board as it boots: after a boot, or a
# run that did not end well ($1).
recover() {
	run_op active
	[ "$ended" != limited ] || run_op active
	case $ended in
	exited | refused) ;;
	*) fatal "set --mode active after $1 did not end well" ;;
	esac
	if [ "$1" = "the boot" ] && [ "$ended" = refused ]; then
		check_stock "$1" booted
	else
		check_stock "$1"
	fi
}

# The fsyncs' cost: paired runs of each transition with the kept directory
# on the disk and on a tmpfs over it (where an fsync is nothing), in
# turns, as microseconds of each run.
measure_cost() {
	local i pairs=$1 kind place t0 t1
	for i in $(seq "$pairs"); do
		for place in disk tmpfs; do
			if [ "$place" = tmpfs ]; then
				# The same files to read and replace as on the disk.
				rm -rf "$W/kept" && mkdir "$W/kept" && cp "$KEPT"/*.json "$W/kept/" &&
					mount -t tmpfs -o mode=0755 kept-tmpfs "$KEPT" && cp "$W/kept/"*.json "$KEPT/" ||
					fatal "cannot put the kept files on a tmpfs"
			fi
			for kind in conservation active; do
				t0=$(vmprobe now)
				q set --mode "$kind" </dev/null >"$W/out" 2>"$W/err" || fatal "set --mode $kind failed"
				t1=$(vmprobe now)
				echo "VM-SOAK cost $kind $place $((t1 - t0))"
			done
			[ "$place" = disk ] || umount "$KEPT" || fatal "cannot unmount the tmpfs"
		done
	done
}

storage_up
report_kept
recover "the boot"
# The power lines are exported by the first Conservation; from then on a
# rollback finds the board as Active leaves it.
run_op conservation
[ "$ended" = exited ] || fatal "the boot's Conservation did not end well"
run_op active
[ "$ended" = exited ] || fatal "the boot's Active did not end well"
check_stock "the boot's Conservation and Active"
case $role in
final)
	umount "$KEPT" || fatal "cannot unmount $KEPT"
	echo "VM-SOAK final unmounted"
	echo "VM-RESULT $passed $failed"
	exit 0
	;;
cost)
	measure_cost "$kill_percent"
	umount "$KEPT" || fatal "cannot unmount $KEPT"
	echo "VM-RESULT $passed $failed"
	exit 0
	;;
esac

# Until a real Standby has exited, each boot takes one before its loop,
# neither killed nor cut (the host's cut comes only once the loop runs), so
# a last one is kept whatever the draws.
if [ "$standbys_exited" = 0 ]; then
	run_op standby
	[ "$ended" = exited ] || recover "the first real Standby"
fi
echo "VM-SOAK loop"
while :; do
	r=$(rand 100)
	if [ "$r" -lt "$real_percent" ]; then
		kind=standby
	elif [ "$r" -lt $((real_percent + (100 - real_percent) / 2)) ]; then
		kind=conservation
	else
		kind=dry
	fi
	run_op "$kind" killable
	if [ "$ended" = exited ] && [ "$kind" = conservation ]; then
		run_op active killable
		[ "$ended" != exited ] || check_stock "run $seq"
	fi
	if [ "$ended" != exited ]; then
		recover "run $seq"
	fi
done
