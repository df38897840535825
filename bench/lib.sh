# Shared set-up of the service benchmarks: an optimised build, and inside a
# private network namespace a MariaDB on 127.0.0.1:3306 and the service on 3333.
# Source it; call bench_enter_netns "$0" "$@" first. SERVICE_BINARY runs
# another build of the service (an earlier commit's, for a before and after),
# in SERVICE_DIR (that commit's tree, for its own templates).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_enter_netns() {
  if [ -z "${QM_BENCH_IN_NETNS:-}" ]; then
    "$ROOT/scripts/setup" --test
    "$ROOT/scripts/build" "$ROOT/build-release" Release >/dev/null
    export QM_BENCH_IN_NETNS=1
    exec "$ROOT/tests/e2e/netns-run" bash "$@"
  fi
}

bench_start() {
  WORK=$(mktemp -d /tmp/qm-bench.XXXXXX)
  chmod 755 "$WORK"
  (umask 077; echo bench-pw > "$WORK/pw")
  "$ROOT/scripts/mariadb" start "$WORK/db" 3306 "$WORK/pw" >/dev/null
  trap bench_stop EXIT
  (cd "${SERVICE_DIR:-$ROOT}" && QUILLMARSH_DB_PASSWORD_FILE="$WORK/pw" exec ${SERVICE_TASKSET:-} "${SERVICE_BINARY:-$ROOT/build-release/quillmarsh}" >"$WORK/service.log") &
  SERVICE_PID=$!
  for _ in $(seq 1 100); do grep -q Serving "$WORK/service.log" 2>/dev/null && break; sleep 0.1; done
  sleep 0.2
}

bench_stop() {
  [ -n "${SERVICE_PID:-}" ] && kill "$SERVICE_PID" 2>/dev/null
  "$ROOT/scripts/mariadb" stop "$WORK/db" >/dev/null 2>&1
  rm -rf "$WORK"
}

bench_sql() { "$ROOT/scripts/mariadb" client "$WORK/db" --batch --skip-column-names quillmarsh "$@"; }

cores() { nproc; }
