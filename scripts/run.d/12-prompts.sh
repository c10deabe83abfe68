#!/usr/bin/env bash
# Installs the built-in prompt files that the build made (build/prompts/en, cz) into the folder that
# the LOCALES storage of the run maps, $TARV_VAR_DIR/qovpro/locales; starts nothing.
set -euo pipefail
src="${TARV_BUILD_DIR:?}/prompts"
if [ ! -d "$src/en" ]; then
  echo "prompts: $src is not built (espeak-ng and sox make it); skipped"
  exit 0
fi
dest="${TARV_VAR_DIR:?}/qovpro/locales"
mkdir -p "$dest"
for lang in en cz; do
  [ -d "$src/$lang" ] || continue
  mkdir -p "$dest/$lang"
  cp -u "$src/$lang"/*.pcm "$dest/$lang/"
done
echo "prompts: $(ls "$dest/en" | wc -l) English and $(ls "$dest/cz" 2>/dev/null | wc -l) Czech prompt files in $dest"
