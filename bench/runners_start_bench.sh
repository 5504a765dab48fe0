#!/usr/bin/env bash
# Start-up cost of the embedded runners against a bare interpreter start.
# Usage: bench/runners_start_bench.sh [build dir] [runs]
# Times, as whole processes, palomir up to its model import, (a) palomir serving a one-sentence request against the stand-in
# IndexTTS2 package without FFmpeg (interpreter start, model import and load, one inference, WAV
# and report writing), (b) corventa doing the same against the stand-in CosyVoice3 packages,
# (c) `python3 -c "import json, wave, subprocess"`. Prints each median in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
RUNS=${2:-21}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export PYTHONPATH="$PWD/tests/fixtures/python"
/usr/bin/python3 -c "import sys; sys.path.insert(0, '$PYTHONPATH'); import standin_control as c; c.write_pcm_wav('$WORK/ref.wav', 16000, 16000)"
request() {
  cat <<JSON
{"model_id": "m", "model_dir": "$WORK/runtime/models/$1", "repo_dir": "$WORK/repo", "text": "你好。",
 "reference_audio_path": "$WORK/ref.wav", "params": {"semantic_segment_synthesis": false},
 "output_wav_path": "$WORK/art/v.wav", "output_lip16k_wav_path": "$WORK/art/l.wav", "report_path": "$WORK/art/r.json",
 "ffmpeg_exe": null}
JSON
}
request index-tts2 > "$WORK/palomir.json"
request cosyvoice3 > "$WORK/corventa.json"

median_ms() {
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f\n", a[int((NR+1)/2)]/1000}'
}
# The runner's own start: up to the import of the model library, which here ends the process.
mkdir -p "$WORK/exit-on-import/indextts"
echo 'import os; os._exit(0)' > "$WORK/exit-on-import/indextts/__init__.py"
echo "palomir start to the model import: $(PYTHONPATH="$WORK/exit-on-import" median_ms "$BUILD/bin/palomir" --request "$WORK/palomir.json") ms"
echo "palomir run (stand-in, no FFmpeg): $(median_ms "$BUILD/bin/palomir" --request "$WORK/palomir.json") ms"
echo "corventa run (stand-in, no FFmpeg): $(median_ms "$BUILD/bin/corventa" --request "$WORK/corventa.json") ms"
echo "python3 -c 'import json, wave, subprocess': $(median_ms /usr/bin/python3 -c 'import json, wave, subprocess') ms"
