#!/usr/bin/env bash
# Runs the test command's stages (full build, ASan, TSan: scripts/test.sh STAGE) while two
# processes keep both cores busy (stress-ng --cpu 2), repeats the timing-sensitive tests
# (labels threads, e2e, gui), and prints which tests failed and how often. Long, so not part
# of CI: run it before calling a change to timing or threads done.
#   scripts/stress-test.sh                          3 rounds of every stage
#   scripts/stress-test.sh --rounds 1 --stages tsan one round of the ThreadSanitizer stage
#   scripts/stress-test.sh -R 'cli|connection'      only the tests whose names match
# Options:
#   --rounds N     rounds per stage (3); round 1 runs the stage's whole set as the test
#                  command does, later rounds its timing-sensitive tests only
#   --stages LIST  comma-separated stages among full, asan, tsan (all three)
#   -R REGEX       only tests whose names match (passed to ctest)
#   -E REGEX       leave out tests whose names match (passed to ctest)
#   --every-test   later rounds run the whole set too
#   --hogs N       busy processes beside the tests (2; 0 for a quiet machine)
# Each run's ctest output goes to build-stress/STAGE-ROUND.log.
set -uo pipefail
cd "$(dirname "$0")/.."

rounds=3
stages="full,asan,tsan"
regex=""
exclude=""
every_test=0
hogs=2
timing_labels="threads|e2e|gui"

usage() {
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=${2:?}; shift 2 ;;
        --stages) stages=${2:?}; shift 2 ;;
        -R) regex=${2:?}; shift 2 ;;
        -E) exclude=${2:?}; shift 2 ;;
        --every-test) every_test=1; shift ;;
        --hogs) hogs=${2:?}; shift 2 ;;
        -h | --help) usage ;;
        *) echo "stress-test.sh: unknown option \"$1\"" >&2; usage ;;
    esac
done
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ && "$hogs" =~ ^[0-9]+$ ]]; then
    echo "stress-test.sh: --rounds takes a number from 1, --hogs one from 0" >&2
    exit 2
fi
IFS=, read -r -a stage_list <<<"$stages"
for stage in "${stage_list[@]}"; do
    case "$stage" in
        full | asan | tsan) ;;
        *) echo "stress-test.sh: unknown stage \"$stage\" (full, asan or tsan)" >&2; exit 2 ;;
    esac
done

./scripts/setup.sh || exit 1

logs=build-stress
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/ran.txt "$logs"/failed.txt
touch "$logs"/ran.txt "$logs"/failed.txt

hog=""
stop_hogs() {
    if [ -n "$hog" ]; then
        kill "$hog" 2>/dev/null
        wait "$hog" 2>/dev/null
        hog=""
    fi
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
if [ "$hogs" -gt 0 ]; then
    stress-ng --cpu "$hogs" --quiet &
    hog=$!
fi

started=$SECONDS
broken=0
for stage in "${stage_list[@]}"; do
    for round in $(seq 1 "$rounds"); do
        args=()
        if [ -n "$regex" ]; then
            args+=(-R "$regex")
        fi
        if [ -n "$exclude" ]; then
            args+=(-E "$exclude")
        fi
        if [ "$round" -gt 1 ] && [ "$every_test" -eq 0 ]; then
            args+=(-L "$timing_labels")
        fi
        log=$logs/$stage-$round.log
        printf '== %s, round %d of %d (%d min in, load %s)\n' "$stage" "$round" "$rounds" \
            $(((SECONDS - started) / 60)) "$(cut -d' ' -f1 /proc/loadavg)"
        ./scripts/test.sh "$stage" "${args[@]}" >"$log" 2>&1
        status=$?
        # ctest's lines "  7/31 Test  #7: name ........   Passed    1.2 sec" and, at the
        # end, "   7 - name (Failed)" under "The following tests FAILED:".
        sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/p' "$log" |
            sed "s/^/$stage /" >>"$logs"/ran.txt
        failed=$(sed -n '/^The following tests FAILED:/,$p' "$log" |
            sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \((.*)\)$/\1 \2/p')
        if [ -n "$failed" ]; then
            sed "s/^/$stage /" <<<"$failed" >>"$logs"/failed.txt
            sed 's/^/   failed: /' <<<"$failed"
        elif [ "$status" -ne 0 ]; then
            echo "   the stage stopped before its tests ran (status $status): see $log"
            broken=1
        fi
    done
done
stop_hogs

echo
echo "== $rounds round(s) of ${stages//,/, } beside $hogs busy process(es), $(((SECONDS - started) / 60)) min"
if [ -s "$logs"/failed.txt ]; then
    # stage test: failed F of R runs (reasons)
    awk 'FNR == NR { runs[$1 " " $2]++; next }
         { key = $1 " " $2; failed[key]++; why = $3; for (i = 4; i <= NF; i++) why = why " " $i;
           if (index(reasons[key], why) == 0) reasons[key] = reasons[key] (reasons[key] ? ", " : "") why }
         END { for (key in failed) printf "%s: failed %d of %d runs (%s)\n", key, failed[key], runs[key], reasons[key] }' \
        "$logs"/ran.txt "$logs"/failed.txt | sort
    echo "Logs: $logs/STAGE-ROUND.log"
    exit 1
fi
if [ "$broken" -ne 0 ]; then
    echo "No test failed, but a stage did not run its tests (see above)."
    exit 1
fi
echo "No test failed ($(wc -l <"$logs"/ran.txt) test runs)."
