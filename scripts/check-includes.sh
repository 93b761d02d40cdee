#!/usr/bin/env bash
# The include rule between the folders of src/image_server: each folder is a layer, and a file
# includes headers of its own layer and of the layers before it in LAYERS, never of a later one.
# No source file lies beside the folders. Prints every include against the rule; fails if any.
set -euo pipefail
cd "$(dirname "$0")/../src/image_server"
LAYERS=(core util async platform net http store hardware engine jobs setup api desktop cli tray)
declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done

bad=0
for f in *.hpp *.cpp; do
  [ -e "$f" ] || continue
  echo "src/image_server/$f: source file beside the folders (give it a folder)"
  bad=1
done
while IFS= read -r file; do
  layer=${file%%/*}
  if [ -z "${rank[$layer]+x}" ]; then
    echo "src/image_server/$file: folder '$layer' is not in the layer list"
    bad=1
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's|.*#include[[:space:]]+"image_server/([^/"]+)/.*|\1|' <<<"$line")
    if [ -z "${rank[$target]+x}" ]; then
      echo "src/image_server/$file: includes a header outside the layers: $line"
      bad=1
    elif [ "${rank[$target]}" -gt "${rank[$layer]}" ]; then
      echo "src/image_server/$file: $layer includes $target, a later layer: $line"
      bad=1
    fi
  done < <(grep -E '^[[:space:]]*#include[[:space:]]+"image_server/' "$file" || true)
done < <(find . -name '*.hpp' -o -name '*.cpp' | sed 's|^\./||' | sort)
if [ "$bad" -ne 0 ]; then
  echo "Includes against the layer order: ${LAYERS[*]}"
  exit 1
fi
echo "Includes follow the layer order: ${LAYERS[*]}"
