#!/usr/bin/env bash
# Starts a Docker daemon for the tests and the demo when none answers on
# /var/run/docker.sock, and stops it again. Only a daemon that this script
# started is ever stopped, and only by the PID it recorded.
#
#   daemon.sh start    start dockerd unless one answers; wait until it does
#   daemon.sh stop     stop the daemon recorded by `start`, if any
#   daemon.sh status   exit 0 when a daemon answers
#
# The state directory (BERTHSTOW_DAEMON_DIR, default build/dockerd in the
# repository) holds dockerd.pid and dockerd.log.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=${BERTHSTOW_DAEMON_DIR:-$repo/build/dockerd}
pidfile=$state/dockerd.pid
logfile=$state/dockerd.log
socket=/var/run/docker.sock
wait_seconds=${BERTHSTOW_DAEMON_WAIT:-60}

answers() {
  curl -sf --max-time 5 --unix-socket "$socket" http://docker/_ping >/dev/null 2>&1
}

# Prints the recorded PID when that process is still a dockerd.
recorded_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == dockerd ]] || return 1
  echo "$pid"
}

# True while the process runs; a zombie that is not reaped yet counts as gone.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

wait_until_answers() {
  local pid=$1
  for ((i = 0; i < wait_seconds * 2; i++)); do
    answers && return 0
    if ! alive "$pid"; then
      echo "daemon: dockerd exited during start-up; end of $logfile:" >&2
      tail -n 30 "$logfile" >&2 || true
      return 1
    fi
    sleep 0.5
  done
  echo "daemon: no answer on $socket after ${wait_seconds}s; end of $logfile:" >&2
  tail -n 30 "$logfile" >&2 || true
  return 1
}

start() {
  if answers; then
    echo "daemon: a daemon answers on $socket; leaving it alone"
    return 0
  fi
  local pid
  if pid=$(recorded_pid); then
    echo "daemon: dockerd $pid (started earlier) is not answering yet; waiting"
    wait_until_answers "$pid"
    return
  fi
  command -v dockerd >/dev/null || { echo "daemon: dockerd not found (run scripts/setup.sh)" >&2; return 1; }
  mkdir -p "$state"
  rm -f "$pidfile"
  # A session of its own keeps a Ctrl-C at the terminal away from the
  # daemon; the inner shell records its own PID and becomes dockerd.
  setsid bash -c 'echo $$ >"$1"; exec dockerd' daemon-start "$pidfile" \
    </dev/null >"$logfile" 2>&1 &
  for ((i = 0; i < 50; i++)); do
    [[ -s $pidfile ]] && break
    sleep 0.1
  done
  if [[ ! -s $pidfile ]]; then
    echo "daemon: dockerd did not start; end of $logfile:" >&2
    tail -n 30 "$logfile" >&2 || true
    return 1
  fi
  pid=$(<"$pidfile")
  echo "daemon: started dockerd (PID $pid, log $logfile)"
  wait_until_answers "$pid"
  echo "daemon: answering on $socket"
}

stop() {
  local pid
  if ! pid=$(recorded_pid); then
    rm -f "$pidfile"
    echo "daemon: no daemon started by this script is running"
    return 0
  fi
  echo "daemon: stopping dockerd $pid"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "daemon: dockerd $pid did not stop in 60s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while alive "$pid"; do sleep 0.1; done
  fi
  rm -f "$pidfile"
  echo "daemon: stopped"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) answers ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
