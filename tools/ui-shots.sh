#!/usr/bin/env bash
# Renders every scene of the desktop app into <build>/shots/<scene>.png, in a
# virtual X server (xvfb-run, 1600x1000x24), with tools/marnow-ui-shot.
#
#   tools/ui-shots.sh [build folder] [part]    (default: build, all)
#
# part: all, or one share of the work, so that the test suite renders them
# side by side: "live" (the scenes with a live preparation), "scenes:K/N"
# (the K-th of N shares of the other scenes, 1 <= K <= N) or "app" (the
# real app). Each share runs in its own virtual X server.
#
# Scenes with a live preparation (tools/marnow-ui-shot/live_scenes.py) are
# shown over a real marnowd of the build, run by the end-to-end harness; that
# needs root, and without it they are drawn from the tool's fixtures instead.
# Every other scene is drawn from its fixtures. Then the real app is shot
# whole (tools/marnow-ui-shot/app_shots.py: app-first-start, app-live), in the
# same harness, when it is built. Look at the pictures: the tools only check
# their size and that they are not of one colour.
# Status 77 when the tool or xvfb-run is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
part="${2:-all}"
case "$part" in
  all | live | app) ;;
  scenes:[1-9]*/[1-9]*)
    share="${part#scenes:}"
    share_k="${share%/*}"
    share_n="${share#*/}"
    if ! [[ "$share_k" =~ ^[0-9]+$ && "$share_n" =~ ^[0-9]+$ ]] || [ "$share_k" -gt "$share_n" ]; then
      echo "ui-shots: $part is not a share: scenes:K/N with 1 <= K <= N" >&2
      exit 2
    fi
    ;;
  *)
    echo "ui-shots: unknown part '$part': all, live, scenes:K/N or app" >&2
    exit 2
    ;;
esac
tool="$build/tools/marnow-ui-shot/marnow-ui-shot"
programs="$build/Marnow.app/Contents/MacOS"
out="$build/shots"

if [ ! -x "$tool" ]; then
  echo "SKIP: $tool is not built (the app needs Qt 6)"
  exit 77
fi
if [ "${MARNOW_UI_SHOTS_DISPLAY:-}" != "1" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "SKIP: xvfb-run is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
  # -noreset: an X server resets when its last client goes, and a scene whose
  # app connects during that reset finds no display.
  # Each part looks for a free display from a number of its own, so that
  # parts started at the same moment do not both take the first free one.
  case "$part" in
    all) first_display=99 ;;
    live) first_display=110 ;;
    app) first_display=120 ;;
    *) first_display=$((130 + 10 * share_k)) ;;
  esac
  MARNOW_UI_SHOTS_DISPLAY=1 exec xvfb-run -a -n "$first_display" -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
    bash "$0" "$build" "$part"
fi

mkdir -p "$out"
mapfile -t scenes < <("$tool" --list)
mapfile -t live < <(python3 "$here/marnow-ui-shot/live_scenes.py" --list)

live_wanted=()
for scene in "${scenes[@]}"; do
  for candidate in "${live[@]}"; do
    [ "$scene" = "$candidate" ] && live_wanted+=("$scene")
  done
done

status=0
fixtures=()
if [ "$part" = all ] || [ "$part" = live ] && [ "${#live_wanted[@]}" -ne 0 ]; then
  set +e
  python3 "$here/marnow-ui-shot/live_scenes.py" "$programs" "$tool" "$out" "${live_wanted[@]}"
  live_status=$?
  set -e
  if [ "$live_status" -eq 77 ]; then
    echo "ui-shots: the live scenes need the end-to-end harness (root); drawing their fixtures instead"
    fixtures+=("${live_wanted[@]}")
  elif [ "$live_status" -ne 0 ]; then
    status=1
  fi
fi
if [ "$part" = all ] || [[ "$part" == scenes:* ]]; then
  index=0
  for scene in "${scenes[@]}"; do
    is_live=0
    for candidate in "${live_wanted[@]}"; do
      [ "$scene" = "$candidate" ] && is_live=1
    done
    if [ "$is_live" -eq 0 ]; then
      if [ "$part" = all ] || [ $((index % share_n + 1)) -eq "$share_k" ]; then
        fixtures+=("$scene")
      fi
      index=$((index + 1))
    fi
  done
fi
for scene in "${fixtures[@]}"; do
  "$tool" --scene "$scene" --out "$out/$scene.png" || status=1
done

if [ "$part" = all ] || [ "$part" = app ]; then
  set +e
  python3 "$here/marnow-ui-shot/app_shots.py" "$programs" "$out"
  app_status=$?
  set -e
  if [ "$app_status" -eq 77 ]; then
    echo "ui-shots: the real app's pictures need the end-to-end harness (root) and the built app; skipped"
  elif [ "$app_status" -ne 0 ]; then
    status=1
  fi
fi
exit "$status"
