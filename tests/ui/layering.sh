#!/usr/bin/env bash
# The app's layers include only downwards: MarnowUI/model has no Qt and
# nothing of the sessions or the QML module; MarnowUI/sessions uses Qt Core
# and Concurrent only and nothing of the QML module.
set -euo pipefail
cd "$(dirname "$0")/../.."

status=0
refuse() {
  local folder="$1" pattern="$2" what="$3" hits
  hits="$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+[<\"](${pattern})" "$folder" || true)"
  if [ -n "$hits" ]; then
    echo "layering: ${folder}/ must not include ${what}:" >&2
    echo "$hits" >&2
    status=1
  fi
}
refuse MarnowUI/model 'Q|qt|MarnowUI/sessions/|MarnowUI/qml/' "Qt, the sessions or the QML module"
refuse MarnowUI/sessions 'Qt(Gui|Qml|Quick|Widgets|Network)|QQml|QQuick|QGui|QImage|QColor|MarnowUI/qml/' \
  "Qt beyond Core and Concurrent, or the QML module"
[ "$status" -eq 0 ] && echo "layering: the app's layers are clean"
exit "$status"
