#!/usr/bin/env bash
# Summary and plot of a soak run (bench/soak/run.sh) from its state directory; run.sh calls it at
# the end, and it can be run again by hand, also on a run that was cut short.
# usage: bench/soak/report.sh STATE_DIR
# Writes STATE_DIR/summary.txt (also printed) and STATE_DIR/soak.png.
set -euo pipefail
state=${1:?usage: report.sh STATE_DIR}
state=$(cd "$state" && pwd)
csv=$state/samples.csv
summary=$state/summary.txt
png=$state/soak.png
[ -f "$state/params" ] && [ -f "$csv" ] || { echo "report: no soak run in $state" >&2; exit 1; }
# shellcheck disable=SC1091
source "$state/params"

restart_times=$(tail -n +2 "$state/restarts.txt" 2>/dev/null | tr '\n' ' ')
restarts=$(wc -w <<<"$restart_times")
attaches=$(grep -c 'attached: session' "$state/headless.log" || true)
last=$(tail -1 "$csv" | cut -d, -f1)
results() { cat "$state"/results/short* "$state"/results/large "$state"/results/idle* 2>/dev/null; }

{
  if [ "${last:-0}" -lt "$duration" ] 2>/dev/null; then
    echo "PARTIAL RUN: samples cover ${last:-0} s of the ${duration} s asked for"
  fi
  echo "soak: ${duration} s, server killed (SIG$kill_signal) and restarted every ${restart_every} s," \
    "samples every ${sample_every} s, warm-up ${warmup} s"
  echo "traffic: $workers short-request workers, 1 large worker (${large_mib} MiB down," \
    "$((large_mib / 2)) MiB up, SHA-256 checked), $idle_conns idle TLS connections"
  awk -F, -v w="$warmup" '
    NR == 1 { next }
    { n++ }
    $1 >= w {
      m++; x = $1 / 3600
      sx += x; sxx += x * x; sf += $2; sxf += x * $2; sr += $7; sxr += x * $7
      if (m == 1 || $2 < fmin) fmin = $2; if (m == 1 || $2 > fmax) fmax = $2
      if (m == 1 || $7 < rmin) rmin = $7; if (m == 1 || $7 > rmax) rmax = $7
      if (m == 1) { f0 = $2; r0 = $7 }
      f1 = $2; r1 = $7
    }
    END {
      printf "samples: %d (%d after warm-up)\n", n, m
      d = m * sxx - sx * sx
      fs = d > 0 ? (m * sxf - sx * sf) / d : 0
      rs = d > 0 ? (m * sxr - sx * sr) / d : 0
      printf "fds after warm-up: first %d, last %d, min %d, max %d, slope %.2f per hour\n", f0, f1, fmin, fmax, fs
      printf "RSS after warm-up: first %d KiB, last %d KiB, min %d KiB, max %d KiB, slope %.0f KiB per hour\n", r0, r1, rmin, rmax, rs
    }' "$csv"
  for kind in short download upload idle; do
    results | awk -v k="$kind" '$3 == k { if ($2 == "ok") o++; else f++ }
      END { printf "requests %s: ok %d, failed %d\n", k, o, f }'
  done
  results | awk '$2 == "ok" { o++ } $2 == "fail" { f++ }
    END { printf "requests total: ok %d, failed %d\n", o, f }'
  # A restart is expected to fail the attempts under way when it happens and those made in the
  # next 15 s, before the client has attached again; any other failure is worth a look.
  results | awk -v s0="$start_epoch" -v r="$restart_times" '
    BEGIN { n = split(r, rt, " ") }
    $2 == "fail" {
      f++; e = $1 - s0; b = (NF >= 4 ? $4 : $1) - s0; near = 0
      for (i = 1; i <= n; i++) if (rt[i] <= e && rt[i] + 15 >= b) near = 1
      if (near) nf++; else { away[$3]++; if (!(($3) in first)) first[$3] = e }
    }
    END {
      printf "failed around a restart (under way then, or within 15 s after): %d of %d\n", nf, f
      for (k in away) printf "failed away from any restart: %s %d (first at %d s)\n", k, away[k], first[k]
    }'
  echo "restarts: $restarts; re-attaches seen in the client log: $((attaches > 0 ? attaches - 1 : 0))"
  if [ -f "$state/fds-at-end.txt" ]; then
    echo "client descriptors once the traffic stopped: $(sed 's/:\[.*//; s/^\/.*/file/' \
      "$state/fds-at-end.txt" | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep = ", "}')"
  fi
} | tee "$summary"

{
  echo 'set terminal pngcairo size 1000,600 noenhanced'
  echo "set output \"$png\""
  echo 'set datafile separator ","'
  echo 'set title "burrow-headless: open descriptors and RSS (red ticks: server killed and restarted)"'
  echo 'set xlabel "minutes"'
  echo 'set ylabel "open descriptors"'
  echo 'set y2label "RSS (MiB)"'
  echo 'set ytics nomirror'
  echo 'set y2tics'
  echo 'set yrange [0:*]'
  echo 'set y2range [0:*]'
  echo 'set key top left'
  echo 'set grid'
  echo "set arrow from $warmup/60.0, graph 0 to $warmup/60.0, graph 1 nohead dt 2 lc rgb \"gray\""
  for t in $restart_times; do
    echo "set arrow from $t/60.0, graph 0 to $t/60.0, graph 0.05 nohead lc rgb \"red\""
  done
  echo "plot \"$csv\" using (\$1/60):2 skip 1 with linespoints title \"fds\" axes x1y1, \\"
  echo "     \"$csv\" using (\$1/60):(\$7/1024) skip 1 with linespoints title \"RSS\" axes x1y2"
} | gnuplot
echo "report: plot $png, summary $summary, samples $csv" >&2
