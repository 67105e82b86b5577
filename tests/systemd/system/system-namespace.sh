#!/bin/bash
# The root of the test system, run by unshare as PID 1 of fresh pid, mount, cgroup, uts, ipc and
# network namespaces (its cgroup, made by the launcher, is the root of the cgroup namespace). It
# lays out a root where nothing reaches the host, then becomes systemd --system:
#
#   - the host's root, read-only; /run, /tmp, /home, /var/lib/systemd and /dev private;
#   - /etc an overlay whose changes (the test users, the units, the masks) stay in SCRATCH;
#   - /usr an overlay with STAGE/usr on top: the package laid out by `cmake --install`, as a
#     package manager would install it, and the stand-in server in /usr/local/bin;
#   - /proc/pressure/cpu the file SCRATCH/pressure-cpu, which the tests write to force an
#     overload;
#   - every generator and every unit that the boot would pull in and that acts on the machine
#     (udev, sysctl, modules, clock, binfmt, mounts, tmpfiles) masked, so that the target starts
#     only the bus, polkit, logind and the server.
#
#   system-namespace.sh SCRATCH STAGE UNITS_DIR
set -euo pipefail

scratch=$1 stage=$2 units=$3
root=$scratch/root

mount --make-rprivate /
mkdir -p "$root" "$scratch/etc-upper" "$scratch/etc-work"
mount --rbind / "$root"
mount -o remount,bind,ro "$root"
mount -t proc proc "$root/proc"
# A sysfs of this network namespace, read-only as systemd expects in a container; the cgroup2
# view, the root of which is the launcher's cgroup.
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec none "$root/sys/fs/cgroup"
for dir in run tmp home var/lib/systemd; do
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/$dir"
done
chmod 1777 "$root/tmp"

mount -t tmpfs -o mode=755,nosuid tmpfs "$root/dev"
for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
touch "$root/dev/console"
mount --bind /dev/null "$root/dev/console"
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"

mount -t overlay overlay \
    -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" "$root/etc"
mount -t overlay overlay -o "lowerdir=$stage/usr:/usr" "$root/usr"
mount --bind "$scratch/pressure-cpu" "$root/proc/pressure/cpu"

etc=$root/etc
mkdir -p "$etc/systemd/system" "$etc/systemd/system-generators"
for generator in /usr/lib/systemd/system-generators/*; do
    ln -sf /dev/null "$etc/systemd/system-generators/${generator##*/}"
done
# What the default dependencies of the wanted units pull in, less the journal and the bus.
for target in sysinit sockets timers paths local-fs remote-fs basic multi-user; do
    for wanted in /usr/lib/systemd/system/$target.target.wants/* /etc/systemd/system/$target.target.wants/*; do
        [ -e "$wanted" ] || [ -L "$wanted" ] || continue
        case ${wanted##*/} in
        dbus.service | dbus.socket | polkit.service | systemd-logind.service) continue ;;
        systemd-journald.service | systemd-journald.socket | systemd-journald-dev-log.socket) continue ;;
        esac
        ln -sf /dev/null "$etc/systemd/system/${wanted##*/}"
    done
done
for unit in modprobe@.service systemd-udevd.service systemd-udev-trigger.service \
    systemd-timesyncd.service systemd-sysctl.service systemd-journald-audit.socket \
    systemd-networkd.service systemd-resolved.service; do
    ln -sf /dev/null "$etc/systemd/system/$unit"
done
cp "$units"/*.service "$units"/*.target "$etc/systemd/system/"

rm -f "$etc/machine-id"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$etc/machine-id"
echo vorlix-test >"$etc/hostname"
hostname vorlix-test

# The users, only in the overlay: the server's own (as Ollama's installer makes it), a desktop
# user and one who never logs in at a seat. Their ids are fixed and far from what useradd hands
# out on the host: the host sees the processes of this system under these ids, and another
# suite's throw-away user that got the same id would own them there.
chroot "$root" useradd -r -u 59101 -s /bin/false -U -M -d /usr/share/ollama ollama 2>/dev/null
chroot "$root" useradd -u 59102 -m -s /bin/bash vorlix-desk 2>/dev/null
chroot "$root" useradd -u 59103 -m -s /bin/bash vorlix-away 2>/dev/null

cd "$root"
mkdir run/old-root
pivot_root . run/old-root
umount -l /run/old-root
rmdir /run/old-root

export container=other
exec /usr/lib/systemd/systemd --system --unit=vorlix-test.target --log-target=journal-or-kmsg </dev/null
