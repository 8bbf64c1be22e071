#!/usr/bin/env bash
# Tries the README's two commands as a new user would meet them: in a fresh minimal Debian root
# (debootstrap --variant=minbase from the mirror this machine's apt is set up with), in a clean
# environment with no locale set, once as root and once, in a second fresh root, as a user who
# has sudo. The project is a clean clone of the branch; the shared folder, when there is one
# beside the project, is mounted read-only beside the clone. Prints the time each command took
# and the disk it filled. Not part of the tests.
# usage: sudo scripts/fresh_machine.sh [BRANCH]   (default: the current branch)
# Needs root, the network to the mirror, about 8 GB in ${TMPDIR:-/var/tmp} and about 20 minutes;
# everything is unmounted and deleted at the end (VAULT2CSV_KEEP_ROOT=1 keeps the roots).
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
branch="${1:-$(git -C "$project" rev-parse --abbrev-ref HEAD)}"
shared="$(cd "$project/.." && pwd)/shared"
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine.sh: run it as root" >&2; exit 1; }
command -v debootstrap >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
}

# The first Debian mirror and release named in apt's sources, in either format.
read -r mirror suite < <(python3 - <<'EOF'
import glob, re
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
    try:
        text = open(path).read()
    except OSError:
        continue
    if path.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no":
                for uri in fields.get("URIs", "").split():
                    for s in fields.get("Suites", "").split():
                        if "/debian" in uri and "-" not in s:
                            print(uri, s); raise SystemExit
    elif path.endswith(".list"):
        for line in text.splitlines():
            m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
            if m and "/debian" in m.group(1) and "-" not in m.group(2):
                print(m.group(1), m.group(2)); raise SystemExit
EOF
)
echo "== debootstrap --variant=minbase $suite from $mirror"

work="$(mktemp -d "${TMPDIR:-/var/tmp}/vault2csv-fresh-XXXXXX")"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  # Nothing is deleted while anything is still mounted inside.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "still mounted under $work; left in place" >&2
  elif [ "${VAULT2CSV_KEEP_ROOT:-0}" != 1 ]; then
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start=$SECONDS
debootstrap --variant=minbase "$suite" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -20 "$work/debootstrap.log" >&2
  exit 1
}
echo "   made in $((SECONDS - start)) s, $(du -sxm "$work/base" | cut -f1) MB"

# A root of its own for one run: a copy of the fresh one, the system folders mounted, name
# resolution as here, the project cloned to HOME/vault2csv and the shared folder beside it.
prepare_root() {
  local root="$1" home="$2"
  cp -a "$work/base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
  mkdir -p "$root$home"
  git clone -q --branch "$branch" --single-branch "$project" "$root$home/vault2csv"
  if [ -d "$shared" ]; then
    mkdir -p "$root$home/shared"
    mount --bind "$shared" "$root$home/shared" && mounted+=("$root$home/shared")
    mount -o remount,bind,ro "$root$home/shared"
  fi
}

# The two commands in ROOT as USER (HOME is theirs), each timed, with the disk each filled
# (beside the project: the installed packages; in build/: what the build made).
run_commands() {
  local root="$1" user="$2" home="$3" environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  [ "$user" = root ] || environment+=(HOME="$home")
  # run.sh from a folder of the user's, with a relative input and a bare output name.
  local script="mkdir -p ~/data && cd ~/data && cp ~/vault2csv/examples/sample-vault.json . &&
    printf 'sample-vault.json\nhere.csv\n' | ~/vault2csv/scripts/run.sh &&
    cmp here.csv ~/vault2csv/examples/sample-vault.csv && echo 'run.sh: here.csv is the sample CSV'"
  local before after status=0
  for step in run test; do
    [ "$step" = test ] && script="cd ~/vault2csv && scripts/test.sh"
    before=$(du -sxm --exclude=vault2csv "$root" | cut -f1)
    echo "== $user: scripts/$step.sh"
    start=$SECONDS
    chroot --userspec="$user:$user" "$root" /usr/bin/env -i "${environment[@]}" \
      /bin/bash -c "$script" </dev/null >"$work/$user-$step.log" 2>&1 || status=$?
    after=$(du -sxm --exclude=vault2csv "$root" | cut -f1)
    tail -n 4 "$work/$user-$step.log" | sed 's/^/   | /'
    echo "   exit $status after $((SECONDS - start)) s; packages +$((after - before)) MB" \
      "(apt's download cache $(du -sxm "$root/var/cache/apt/archives" | cut -f1) MB of the root)," \
      "build/ $(du -sxm "$root$home/vault2csv/build" 2>/dev/null | cut -f1) MB"
    [ "$status" -eq 0 ] || { cp "$work/$user-$step.log" "${TMPDIR:-/var/tmp}/"; return 1; }
  done
}

failed=0
prepare_root "$work/as-root" /root
run_commands "$work/as-root" root /root || failed=1

prepare_root "$work/as-user" /home/tester
chroot "$work/as-user" /bin/bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq sudo >/dev/null && useradd -M -d /home/tester -s /bin/bash tester &&
  echo 'tester ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/tester &&
  chown tester: /home/tester && chown -R tester: /home/tester/vault2csv"
run_commands "$work/as-user" tester /home/tester || failed=1

[ "$failed" -eq 0 ] && echo "== both commands passed, as root and as a user with sudo" ||
  echo "== FAILED; the log of the failed command is in ${TMPDIR:-/var/tmp}"
exit "$failed"
