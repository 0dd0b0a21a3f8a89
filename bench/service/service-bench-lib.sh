# Shared by service-bench and service-load-soak (sourced, not run): the Release build, the test
# server, and starting and stopping our service and Debian's openvpn 2.6 client in the fixture's
# client namespace, both timed from the same point, the moment a client decides to connect, to
# the first echo reply from the server's end of the tunnel. Theirs: the launch of the openvpn
# process. Ours: the moment the driver (the application's stand-in, its ticket already taken,
# as the 2.6 client's credentials are already written) is told to connect; from there it opens
# the service's socket, says hello, saves the configuration and starts the tunnel, so all of that
# is counted, and also the service's own start unless it was already running (see ours_up).
# Needs NAME and WORK set by the caller; sets CLI, SRV and the fixture's variables.
# SERVICE_BENCH_BUILD=DIR builds and measures in DIR instead (to keep a comparison apart);
# SERVICE_BENCH_KEEP=DIR copies the run's raw files (pings, rates, the server's log) there at the
# end. SERVICE_BENCH_THEIRS_FILTER=1 runs the 2.6 client behind our service's leak-blocking filter
# (nftables, copied from our last round), which it otherwise lacks. A caller that sets the array
# SERVICE_PREFIX has ours_up run the service behind those words (e.g. taskset and
# scripts/run-as-tunnel-service, for the unit's credentials).

B=${SERVICE_BENCH_BUILD:-build/service-bench}
PING_TARGET=10.213.1.1
PIDS=()

bench_build() {
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_SANITIZE=OFF -DTESK_BUILD_TESTS=OFF \
    -DTESK_BUILD_BENCH=ON -DTESK_BUILD_APP=OFF -DTESK_WERROR=OFF >/dev/null
  cmake --build "$B" -j 3 --target TeskVPNMacPacketTunnel service-bench-client ovpn-bench-tcp >/dev/null
}

bench_cleanup() {
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do kill "$p" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  if [ -n "${SERVICE_BENCH_KEEP:-}" ]; then
    cp -r "$WORK/." "$SERVICE_BENCH_KEEP/" 2>/dev/null || true
    cp "${FIXTURE_SERVER_LOG:-/nonexistent}" "$SERVICE_BENCH_KEEP/" 2>/dev/null || true
  fi
  scripts/ovpn-fixture down --name "$NAME" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}

bench_fixture_up() { # extra ovpn-fixture options
  scripts/ovpn-fixture up --name "$NAME" --ttl "${FIXTURE_TTL:-900}" --verb 1 "$@" >"$WORK/fixture.env"
  # shellcheck disable=SC1091
  . "$WORK/fixture.env"
  CLI=$FIXTURE_CLIENT_NETNS
  SRV=$FIXTURE_SERVER_NETNS
  umask 077
  printf '%s\n%s\n' "$FIXTURE_SESSION_NAME" "$FIXTURE_TICKET" >"$WORK/creds"
  echo "nameserver 198.18.0.1" >"$WORK/resolv.conf"
  ip netns exec "$SRV" "$B/bench/ovpn-bench-tcp" serve "$PING_TARGET" 5201 >"$WORK/serve.out" &
  PIDS+=($!)
}

now_ns() { date +%s%N; }
# The client namespace's TUN device (the connected client's) and its link toward the server.
tun_device() { ip -n "$CLI" -o link show type tun | awk -F': ' 'NR == 1 {print $2}'; }
link_device() { ip -n "$CLI" -o link show type veth | awk -F': ' 'NR == 1 {sub(/@.*/, "", $2); print $2}'; }
cpu_s() { # utime + stime of a pid, in seconds
  local t; t=$(sed -e 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}')
  awk -v t="$t" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}'
}
hwm_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
stop_pid() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
wait_line() { # file pattern tenths-of-seconds
  for _ in $(seq 1 "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Starts our service and a tunnel through it. Sets CLIENT_PID (the service), CONNECT_MS (from the
# driver's go, see the top, to the first answered ping). The driver holds the tunnel while fd 3
# stays open. OURS_START says how the service is there at the go:
#   running    started before and listening (default): its start is not counted;
#   activated  only its socket listens (systemd-socket-activate, as the package's socket unit):
#              the driver's connection starts the service, which is counted;
#   launched   its process is launched at the go, as the 2.6 client's is (counted).
# Optional: the build folder to take the service from (default $B; the driver is always $B's).
ours_up() {
  local build=${1:-$B} how=${OURS_START:-running}
  local service=("${SERVICE_PREFIX[@]+"${SERVICE_PREFIX[@]}"}" "$build/PacketTunnel/TeskVPNMacPacketTunnel")
  local options=(--state "$WORK/state" --group 0 --resolv-conf "$WORK/resolv.conf")
  rm -rf "$WORK/state" "$WORK/tunnel.sock" "$WORK/hold" "$WORK/ours.out"
  case "$how" in
    running)
      ip netns exec "$CLI" "${service[@]}" serve --socket "$WORK/tunnel.sock" "${options[@]}" \
        2>"$WORK/service.err" &
      CLIENT_PID=$! ;;
    activated)
      # Without --accept it execs the service in its own process at the first connection.
      ip netns exec "$CLI" systemd-socket-activate -l "$WORK/tunnel.sock" "${service[@]}" \
        "${options[@]}" 2>"$WORK/service.err" &
      CLIENT_PID=$! ;;
    launched) ;;
    *) echo "OURS_START: running, activated or launched" >&2; exit 2 ;;
  esac
  if [ "$how" != launched ]; then
    PIDS+=("$CLIENT_PID")
    for _ in $(seq 1 100); do [ -S "$WORK/tunnel.sock" ] && break; sleep 0.05; done
  fi
  mkfifo "$WORK/hold"
  ip netns exec "$CLI" "$B/bench/service/service-bench-client" "$WORK/tunnel.sock" scripts/ovpn-fixture \
    "$NAME" launch "$PING_TARGET" <"$WORK/hold" >"$WORK/ours.out" 2>"$WORK/ours.err" &
  DRIVER=$!
  PIDS+=("$DRIVER")
  exec 3>"$WORK/hold"
  wait_line "$WORK/ours.out" '^ready' 300 || {
    cat "$WORK/ours.err" >&2; echo "the driver did not get ready" >&2; exit 1; }
  if [ "$how" != launched ]; then "${CLIENT_BEFORE_GO:-:}" "$CLIENT_PID"; fi
  echo go >&3
  if [ "$how" = launched ]; then
    # Not holding the driver's stdin open: the tunnel ends when fd 3 closes.
    ip netns exec "$CLI" "${service[@]}" serve --socket "$WORK/tunnel.sock" "${options[@]}" \
      2>"$WORK/service.err" 3>&- &
    CLIENT_PID=$!
    PIDS+=("$CLIENT_PID")
  fi
  wait_line "$WORK/ours.out" '^answered' 300 || {
    cat "$WORK/ours.err" "$WORK/service.err" >&2; echo "our service did not connect" >&2; exit 1; }
  CONNECT_MS=$(awk '/^answered/ {print $2}' "$WORK/ours.out")
  if [ "${SERVICE_BENCH_THEIRS_FILTER:-0}" = 1 ]; then
    ip netns exec "$CLI" nft list ruleset >"$WORK/leak-filter.nft"
    OURS_TUN=$(tun_device)
  fi
}

# The service's traffic reply (bytes and drop counters) as one JSON line.
ours_traffic() {
  local before; before=$(grep -c '^traffic' "$WORK/ours.out" || true)
  echo traffic >&3
  for _ in $(seq 1 50); do
    [ "$(grep -c '^traffic' "$WORK/ours.out" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep '^traffic' "$WORK/ours.out" | tail -1 | cut -d' ' -f2-
}

ours_down() {
  exec 3>&-
  wait "$DRIVER" || true
  "${CLIENT_BEFORE_STOP:-:}" "$CLIENT_PID"
  stop_pid "$CLIENT_PID"
}

# TLS 1.2 like ours, so both do the same handshake.
theirs_up() {
  local t0 log="$WORK/theirs.log"
  rm -f "$log" "$WORK/theirs.gate"
  # Launched behind a gate (a shell that execs openvpn in its own process once told to), so that
  # CLIENT_BEFORE_GO sees the process before it starts; the clock starts at the gate.
  mkfifo "$WORK/theirs.gate"
  # shellcheck disable=SC2016
  ip netns exec "$CLI" bash -c 'read -r _ <"$0" && exec "$@"' "$WORK/theirs.gate" \
    openvpn --config "$FIXTURE_PROFILE_FILE" --auth-user-pass "$WORK/creds" \
    --disable-dco --verb 1 --tls-version-max 1.2 --connect-retry-max 1 --log "$log" &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  "${CLIENT_BEFORE_GO:-:}" "$CLIENT_PID"
  t0=$(now_ns)
  echo go >"$WORK/theirs.gate"
  CONNECT_MS=$(ip netns exec "$CLI" "$B/bench/ovpn-bench-tcp" first-reply "$PING_TARGET" "$t0" 30000) || {
    tail "$log" >&2; echo "openvpn did not connect" >&2; exit 1; }
  # Our service's leak-blocking filter (as it left it last), for its own device name: what the
  # filter adds to a round trip shows as the difference from a run without it.
  if [ "${SERVICE_BENCH_THEIRS_FILTER:-0}" = 1 ] && [ -s "$WORK/leak-filter.nft" ]; then
    local tun
    tun=$(tun_device)
    sed -e "s/\"$OURS_TUN\"/\"$tun\"/g" "$WORK/leak-filter.nft" | ip netns exec "$CLI" nft -f -
  fi
}

theirs_down() {
  "${CLIENT_BEFORE_STOP:-:}" "$CLIENT_PID"
  stop_pid "$CLIENT_PID"
  if [ "${SERVICE_BENCH_THEIRS_FILTER:-0}" = 1 ]; then ip netns exec "$CLI" nft flush ruleset; fi
}

# Median of idle round trips, in ms: SERVICE_BENCH_PINGS pings (default 100) 50 ms apart. Each
# run's pings are kept in $WORK/LABEL.pings (LABEL: e.g. the client and round). With
# SERVICE_BENCH_SPLIT=1, bench/service/rtt-split captures the client namespace's TUN device and
# link meanwhile and its summary goes to $WORK/LABEL.split, its per-ping rows to
# $WORK/LABEL.split-rows. With SERVICE_BENCH_SCHED=1, `perf record` traces the scheduler and the
# devices on the bench's CPUs meanwhile (needs perf, Debian's linux-perf) and
# bench/service/rtt-sched's summary goes to $WORK/LABEL.split too, its rows to
# $WORK/LABEL.sched-rows.
idle_rtt() { # label
  local count=${SERVICE_BENCH_PINGS:-100} split='' sched='' tunDev linkDev
  if [ "${SERVICE_BENCH_SPLIT:-0}" = 1 ]; then
    tunDev=$(tun_device)
    linkDev=$(link_device)
    ip netns exec "$CLI" bench/service/rtt-split "$(( count / 20 + 2 ))" "$tunDev" "$linkDev" "$1" \
      "$WORK/$1.split-rows" >"$WORK/$1.split" &
    split=$!
    sleep 0.3
  fi
  if [ "${SERVICE_BENCH_SCHED:-0}" = 1 ]; then
    perf record -q -a -C "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)" \
      -e sched:sched_waking -e sched:sched_switch -e net:net_dev_queue -e net:netif_receive_skb \
      -o "$WORK/$1.perf" -- sleep "$(( count / 20 + 2 ))" >/dev/null 2>&1 &
    sched=$!
    sleep 0.5
  fi
  ip netns exec "$CLI" "$B/bench/ovpn-bench-tcp" ping "$PING_TARGET" 50 "$count" >"$WORK/$1.pings"
  if [ -n "$split" ]; then wait "$split" || echo "$1: round trip split failed" >"$WORK/$1.split"; fi
  if [ -n "$sched" ]; then
    wait "$sched" || true
    bench/service/rtt-sched "$WORK/$1.perf" "$(tun_device)" "$1" "$WORK/$1.sched-rows" \
      >>"$WORK/$1.split" 2>&1 ||
      echo "$1: scheduling split failed" >>"$WORK/$1.split"
    rm -f "$WORK/$1.perf"
  fi
  awk '/^ping/ {print $4}' "$WORK/$1.pings" | sort -n | awk '{a[NR] = $1} END {
      if (NR == 0) {print "nan"; exit}
      printf "%.3f\n", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# Peak memory, each client's alike: the client process's own high-water mark (VmHWM, read just
# before it is stopped: our service after its tunnel has stopped, so its connect, traffic and
# disconnect all count) and, apart, the largest own share of the processes it started for its work
# (our firewall helpers; the 2.6 client starts none with this profile), measured by
# bench/service/peak-rss at each one's end: its peak less the pages it shares with others. Set
# CLIENT_BEFORE_GO=memory_watch and CLIENT_BEFORE_STOP=memory_sample; memory_columns then
# prints "<client MB> <helpers' largest own MB> <helpers' largest peak MB> <helpers> <missed>".
memory_watch() { # client pid
  rm -f "$WORK/procs"
  # Not holding the driver's stdin (fd 3) open: the tunnel must end when the caller closes it.
  bench/service/peak-rss "$1" >"$WORK/procs" 3>&- &
  MEMORY_WATCH=$!
  PIDS+=("$MEMORY_WATCH")
  wait_line "$WORK/procs" '^watching' 600 || { echo "peak-rss did not start" >&2; exit 1; }
}
memory_sample() { # client pid
  awk '/VmHWM/ {print $2}' "/proc/$1/status" >"$WORK/client.hwm"
  kill "$MEMORY_WATCH" 2>/dev/null || true
  # Bounded: a watcher that does not print its summary within 10 s is killed (its exit detaches
  # it from the client) and the round says so rather than hanging the bench.
  if ! wait_line "$WORK/procs" '^procs' 100; then
    kill -KILL "$MEMORY_WATCH" 2>/dev/null || true
    echo "# peak-rss did not end within 10 s: killed, no helper figures" >&2
    echo "procs 0 missed 0 peak_hwm_kb 0 peak_own_kb 0" >>"$WORK/procs"
  fi
  wait "$MEMORY_WATCH" || true
  sed -n 's/^missed /# helper not measured: /p' "$WORK/procs" >&2
}
memory_columns() {
  awk -v c="$(cat "$WORK/client.hwm")" '/^procs/ {
      printf "%.1f %.1f %.1f %d %d\n", c / 1024, $8 / 1024, $6 / 1024, $2, $4 }' "$WORK/procs"
}
