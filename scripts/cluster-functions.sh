# shellcheck shell=bash
# Shell functions that run a scratch one-machine cluster: a private munged, the configuration that
# scripts/scratch-cluster writes, the master started as root, a readiness wait by query and the
# stop with `qmctl stop`. Sourced by scripts/demo, bench/throughput/throughput and bench/scale/scale;
# everything they write stays inside the cluster's own directory.
#
#   cluster_start_munge DIR [KEY [RUNNER...]]
#                                    munged on DIR/munge/munge.socket (pid, log, seed in DIR/munge; the
#                                    key KEY, else DIR/munge/munge.key, made when missing), munged
#                                    and the round trip run through RUNNER when given
#   cluster_write DIR BUILD [ARG]... scripts/scratch-cluster for DIR; exports QMILL_CONFIG, QMILL_USER
#   cluster_start_master DIR         Qmill_master as the administrator starts it (it goes to the background)
#   cluster_wait_ready DIR SECONDS   until qmq answers and the schedd and start daemon take connections
#   cluster_port DIR KEYWORD         a port keyword's value in DIR's configuration
#   cluster_stop DIR SECONDS         qmctl stop, then until no process of the cluster is left; fails
#                                    when the master's log has a daemon's obituary
#   cluster_stop_munge DIR           ends the private munged by its pid file
#   cluster_processes DIR            the pids whose command line names DIR/comm or DIR/bin
#   cluster_daemon_pid DIR PROGRAM   the pid of the cluster's process of that program name
#
# Every function answers non-zero and says why on standard error when it fails.

cluster_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

cluster_say() { echo "$(basename "$0"): $*" >&2; }

cluster_start_munge() {
  local dir=$1 munge="$1/munge" key=${2:-$1/munge/munge.key}
  shift $(($# < 2 ? $# : 2))
  local runner=("$@")
  mkdir -p "$munge"
  # munged refuses a socket directory that others cannot search, and a key others can read.
  chmod 0755 "$munge"
  if [ ! -f "$key" ]; then
    /usr/sbin/mungekey --create --keyfile="$key" >"$munge/mungekey.log" 2>&1 || {
      cluster_say "mungekey failed: $(cat "$munge/mungekey.log")"
      return 1
    }
  fi
  chmod 0600 "$key"
  "${runner[@]}" /usr/sbin/munged --socket="$munge/munge.socket" --key-file="$key" \
    --pid-file="$munge/munged.pid" --log-file="$munge/munged.log" --seed-file="$munge/munged.seed" || {
    cluster_say "munged did not start: $(tail -n 5 "$munge/munged.log" 2>/dev/null)"
    return 1
  }
  local _
  for _ in $(seq 1 200); do
    if "${runner[@]}" /usr/bin/munge -n --socket="$munge/munge.socket" 2>/dev/null |
        "${runner[@]}" /usr/bin/unmunge --socket="$munge/munge.socket" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  cluster_say "munged does not answer on $munge/munge.socket"
  return 1
}

cluster_stop_munge() {
  local pid_file="$1/munge/munged.pid" pid _
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # Only the munged of this directory: its command line names this pid file.
  tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "--pid-file=$pid_file" || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  cluster_say "munged (pid $pid) does not end"
  return 1
}

cluster_write() {
  local dir=$1 build=$2
  shift 2
  local config
  config=$("$cluster_scripts/scratch-cluster" --dir "$dir" --build "$build" --admin "$(id -un)" \
             --munge-socket "$dir/munge/munge.socket" "$@") || return 1
  export QMILL_CONFIG=$config
  # The master runs the product user's start-up script (~/.qmrc) when there is one; the product
  # user of a scratch cluster is one whose home holds none.
  export QMILL_USER=nobody
}

cluster_start_master() {
  # The invoking process returns once the master's listeners are open.
  "$1/bin/Qmill_master" || {
    cluster_say "Qmill_master did not start; its log ends:"
    tail -n 20 "$1/log/MasterLog" >&2 2>/dev/null
    return 1
  }
}

# A port keyword's value in DIR's configuration (the last line that sets it).
cluster_port() {
  sed -n "s/^$2 *= *\([0-9][0-9]*\) *\$/\1/p" "$1/Qmill_config" | tail -n 1
}

cluster_port_serves() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ready: the central manager answers qmq, and the schedd and the start daemon take connections.
cluster_wait_ready() {
  local dir=$1 seconds=$2 start=$SECONDS schedd startd
  schedd=$(cluster_port "$dir" SCHEDD_STREAM_PORT)
  startd=$(cluster_port "$dir" STARTD_STREAM_PORT)
  while [ $((SECONDS - start)) -lt "$seconds" ]; do
    if "$dir/bin/qmq" >/dev/null 2>&1 && cluster_port_serves "$schedd" && cluster_port_serves "$startd"; then
      return 0
    fi
    sleep 0.5
  done
  cluster_say "the cluster does not answer after $seconds s (qmq, schedd port $schedd, start daemon port $startd)"
  return 1
}

cluster_processes() {
  local dir=$1 proc pid line
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" != "$$" ] || continue
    line=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
    [[ $line == *"$dir/comm"* || $line == *"$dir/bin/"* ]] && echo "$pid"
  done
  return 0
}

cluster_daemon_pid() {
  local dir=$1 program=$2 pid
  for pid in $(cluster_processes "$dir"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${program:0:15}" ] && { echo "$pid"; return 0; }
  done
  return 1
}

cluster_stop() {
  local dir=$1 seconds=$2 start=$SECONDS left
  "$dir/bin/qmctl" stop || {
    cluster_say "qmctl stop failed"
    return 1
  }
  while [ $((SECONDS - start)) -lt "$seconds" ]; do
    left=$(cluster_processes "$dir")
    [ -n "$left" ] || break
    sleep 0.5
  done
  if [ -n "$left" ]; then
    cluster_say "still running after $seconds s: ${left//$'\n'/ }"
    return 1
  fi
  # A daemon that did not end cleanly has its obituary in the master's log.
  if grep -E "died due to signal|exited with status" "$dir/log/MasterLog" >&2; then
    cluster_say "a daemon of the cluster did not end cleanly (lines above, from $dir/log/MasterLog)"
    return 1
  fi
}
