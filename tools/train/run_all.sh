#!/bin/sh
# The whole model production from scratch: data, training, export, goldens, evaluation.
# Everything but the committed outputs goes to $DATA (default /work/train-data).
#   tools/train/run_all.sh            (from the repository root, after a build of train_features
#                                      and zib, which the arranged held-out songs are analysed by)
set -eu
DATA=${DATA:-/work/train-data}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PY=/usr/bin/python3
T=$ROOT/tools/train
mkdir -p "$DATA"
start=$(date +%s)
$PY "$T/gen_data.py" --out "$DATA/train" --split train --shards 120 --songs 28 --jobs 6
$PY "$T/gen_data.py" --out "$DATA/valid" --split valid --shards 4 --songs 12 --jobs 2
$PY "$T/gen_data.py" --out "$DATA/heldout" --split heldout --shards 8 --songs 12 --jobs 2 \
    --audio-dir "$DATA/heldout_audio"
$PY "$T/gen_data.py" --out "$DATA/arrange" --split arrange --shards 24 --songs 28 --jobs 4
$PY "$T/gen_data.py" --out "$DATA/arrange_valid" --split arrange_valid --shards 2 --songs 12 --jobs 2 \
    --audio-dir "$DATA/arrange_valid_audio"
# First the classic material alone, exported at its fitted temperature...
$PY "$T/train.py" --data "$DATA" --run "$DATA/run" --steps 3500 --validate-every 500
$PY "$T/export_onnx.py" --weights "$DATA/run/final.pt" --out "$DATA/classic_models" \
    --temperature "$($PY "$T/calibrate.py" --weights "$DATA/run/final.pt" --data "$DATA")"
# ...then both networks on from there with a third of every batch arranged songs; the output
# layer is sharpened for the clip and cell confidence tests.
$PY "$T/train.py" --data "$DATA" --run "$DATA/run_arranged" --init "$DATA/classic_models" \
    --steps 1000 --lr 7e-4 --arrange-share 0.35 --validate-every 500
# Seven tenths of the way from the first stage to the second.
$PY "$T/blend.py" --first "$DATA/classic_models" --second "$DATA/run_arranged/final.pt" --share 0.7 \
    --out "$DATA/blended.pt"
$PY "$T/export_onnx.py" --weights "$DATA/blended.pt" --out "$ROOT/assets/models" \
    --temperature "$($PY "$T/calibrate.py" --weights "$DATA/blended.pt" --data "$DATA" --sharpen 0.3684)"
$PY "$T/goldens.py" --models "$ROOT/assets/models" --out "$ROOT/tests/fixtures/models"
echo "from scratch to exported models: $(( $(date +%s) - start )) s"
$PY "$T/gen_data.py" --out "$DATA/arrange_heldout" --split arrange_heldout --shards 4 --songs 12 --jobs 2 \
    --audio-dir "$DATA/arrange_heldout_audio"
"$T/essentia/setup"
$PY "$T/evaluate.py" --models "$ROOT/assets/models" --data "$DATA" --out "$DATA/eval.json"
# The figures the sharpening factor above was chosen by (the arranged validation songs).
$PY "$T/evaluate.py" --models "$ROOT/assets/models" --data "$DATA" --out "$DATA/eval_valid.json" \
    --only arranged --arranged-set arrange_valid --no-essentia
