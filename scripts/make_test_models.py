#!/usr/bin/python3
"""Writes the tiny speech models the tests and benchmarks run through ONNX Runtime.

Run with Debian's interpreter (/usr/bin/python3, which sees python3-onnx and
python3-numpy). Usage: make_test_models.py OUT_DIR. Everything lands in OUT_DIR:

  level/     a complete Parakeet folder driven by sound level: the preprocessor turns
             each block of 800 samples into one feature, the mean absolute value; the
             encoder maps round(level * 10) to the logits of one token (0 = blank) with
             a one-frame advance; the decoder-joint passes the frame through as logits.
             So a block at level 0.1 says "hello", 0.2 "world", 0.3 ",", and silence
             nothing.
  level-wide/ the same at the widths of a real model (1,024 encoder values a frame, 8,193
             tokens, states of [2, 1, 640], one [1024, 8198] joint product a step), for
             the benchmarks.
  scripted/  a Parakeet folder whose samples carry the script: after the 4,000 leading
             zeros every 80 samples are one frame of 20 slots of 4 values (token a,
             token b, duration a, duration b). The decoder-joint reads the slot named by
             a counter kept in its first recurrent state (it adds 1 each step, so the
             counter moves only when the runner keeps the states, on non-blank steps)
             and scores token a and token b 1 each, and the two durations the same way.
             encoder-longer.onnx and encoder-zero.onnx report T + 3 and 0 frames.
  moonshine/ a complete Moonshine folder whose samples carry a next-token table: for the
             input token i the decoder reads the samples 2i and 2i+1 (each a token id / 100)
             and scores those two ids 1 each, in the second of two logit rows (the first
             scores <fault>). The encoder passes the samples through (times its mask); the
             decoder's 32 cache inputs have symbolic batch and length, and an If on
             use_cache_branch checks them: the first step must get empty caches, later
             steps the decoder entries grown by one row per step and the encoder entries
             of the first step (the cache branch answers wrong encoder entries on
             purpose). A failed check makes the step say <fault> (id 3).
  moonshine-nomask/ the same pair without "attention_mask" and "encoder_attention_mask".
  vad/       voice-activity models with the inputs "input", "sr", "h", "c":
             level.onnx says twice the frame's largest absolute value and hands the
             states back; counting.onnx adds 1 to every state value each run and says
             0.05 * (h[0] + c[0]) plus |sr - 16000|; no-cn.onnx lacks the output "cn".
  fixtures/  broken pieces, each one fault, for the failure tests (names below).

Every model is IR 8, opset 17. Nothing here is a real speech model.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64
INT32 = TensorProto.INT32

# Level model: one frame per block of samples, one token per tenth of level.
LEVEL_BLOCK = 800
LEVEL_VOCAB = ["<unk>", "\u2581hello", "\u2581world", ",", "\u2581le", "\u2581\u00e9cole",
               "\u2581\u043f\u0440\u0438\u0432\u0435\u0442", "\u2581\u043c\u0438\u0440", "<blk>"]
LEVEL_STATE = [2, 1, 8]

# Scripted model: 80 samples a frame, 20 slots of 4 values.
SCRIPT_FRAME = 80
SCRIPT_SLOTS = 20
SCRIPT_VOCAB = [chr(ord("a") + i) for i in range(26)] + ["<blk>"]
PREFIX = 4000


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def i64(values):
    return np.array(values, dtype=np.int64)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tovalmie-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tensor(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


# ---- preprocessors -------------------------------------------------------------------

def level_preprocessor(features="features", features_lens="features_lens", lens_type=INT64):
    """[1, N] samples -> [1, 1, N / 800] mean absolute values."""
    nodes = [
        const("block", i64(LEVEL_BLOCK)),
        const("one", i64([1])),
        const("block1", i64([LEVEL_BLOCK])),
        const("zero1", i64([0])),
        const("axis1", i64([1])),
        helper.make_node("Shape", ["waveforms"], ["shape"]),
        helper.make_node("Gather", ["shape", "axis1"], ["n"], axis=0),
        helper.make_node("Div", ["n", "block1"], ["blocks"]),
        helper.make_node("Mul", ["blocks", "block1"], ["end"]),
        helper.make_node("Slice", ["waveforms", "zero1", "end", "axis1"], ["cut"]),
        helper.make_node("Concat", ["one", "blocks", "block1"], ["grid"], axis=0),
        helper.make_node("Reshape", ["cut", "grid"], ["blocked"]),
        helper.make_node("Abs", ["blocked"], ["magnitude"]),
        helper.make_node("ReduceMean", ["magnitude"], ["level"], axes=[2], keepdims=0),
        helper.make_node("Unsqueeze", ["level", "axis1"], [features]),
        helper.make_node("Div", ["waveforms_lens", "block"], ["lens64"]),
    ]
    if lens_type == INT64:
        nodes.append(helper.make_node("Identity", ["lens64"], [features_lens]))
    else:
        nodes.append(helper.make_node("Cast", ["lens64"], [features_lens], to=lens_type))
    graph = helper.make_graph(
        nodes, "level_preprocessor",
        [tensor("waveforms", FLOAT, [1, "N"]), tensor("waveforms_lens", INT64, [1])],
        [tensor(features, FLOAT, [1, 1, "T"]), tensor(features_lens, lens_type, [1])])
    return graph


def scripted_preprocessor():
    """Drops the 4,000 leading samples and cuts the rest into frames of 80: [1, 80, T]."""
    nodes = [
        const("prefix", i64([PREFIX])),
        const("frame", i64([SCRIPT_FRAME])),
        const("one", i64([1])),
        const("axis1", i64([1])),
        helper.make_node("Sub", ["waveforms_lens", "prefix"], ["payload"]),
        helper.make_node("Div", ["payload", "frame"], ["features_lens"]),
        helper.make_node("Mul", ["features_lens", "frame"], ["used"]),
        helper.make_node("Add", ["used", "prefix"], ["end"]),
        helper.make_node("Slice", ["waveforms", "prefix", "end", "axis1"], ["cut"]),
        helper.make_node("Concat", ["one", "features_lens", "frame"], ["grid"], axis=0),
        helper.make_node("Reshape", ["cut", "grid"], ["frames"]),
        helper.make_node("Transpose", ["frames"], ["features"], perm=[0, 2, 1]),
    ]
    return helper.make_graph(
        nodes, "scripted_preprocessor",
        [tensor("waveforms", FLOAT, [1, "N"]), tensor("waveforms_lens", INT64, [1])],
        [tensor("features", FLOAT, [1, SCRIPT_FRAME, "T"]), tensor("features_lens", INT64, [1])])


# ---- encoders ------------------------------------------------------------------------

def level_table():
    """Row k: the logits for level k / 10. Row 0 is the blank; every row advances one frame."""
    vocab = len(LEVEL_VOCAB)
    blank = vocab - 1
    rows = len(LEVEL_VOCAB) - 1  # levels 0 .. 0.7
    table = np.zeros((rows, vocab + 5), dtype=np.float32)
    for k in range(rows):
        table[k, blank if k == 0 else k] = 10.0
        table[k, vocab + 1] = 10.0
    return table


def level_encoder(outputs="outputs", encoded_lengths="encoded_lengths", slow_matmuls=0):
    table = level_table()
    nodes = [
        const("table", table),
        const("ten", np.array(10.0, dtype=np.float32)),
        const("lo", np.array(0.0, dtype=np.float32)),
        const("hi", np.array(float(table.shape[0] - 1), dtype=np.float32)),
        const("axis1", i64([1])),
        helper.make_node("Squeeze", ["audio_signal", "axis1"], ["level"]),
        helper.make_node("Mul", ["level", "ten"], ["scaled"]),
        helper.make_node("Round", ["scaled"], ["rounded"]),
        helper.make_node("Clip", ["rounded", "lo", "hi"], ["clipped"]),
        helper.make_node("Cast", ["clipped"], ["index"], to=INT64),
        helper.make_node("Gather", ["table", "index"], ["rows"], axis=0),
        helper.make_node("Transpose", ["rows"], ["direct"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["length"], [encoded_lengths]),
    ]
    if slow_matmuls:
        # A long chain of large products that depends on the input, so that nothing can
        # be folded at load time and a run lasts long enough to be stopped mid-way.
        rng = np.random.default_rng(7)
        weights = (rng.standard_normal((1024, 1024)) * 0.03).astype(np.float32)
        nodes += [
            const("weights", weights),
            const("nothing", np.array(0.0, dtype=np.float32)),
            helper.make_node("ReduceMean", ["audio_signal"], ["seed"], keepdims=0),
            helper.make_node("Add", ["weights", "seed"], ["x0"]),
        ]
        for i in range(slow_matmuls):
            nodes += [helper.make_node("MatMul", [f"x{i}", "weights"], [f"p{i}"]),
                      helper.make_node("Tanh", [f"p{i}"], [f"x{i + 1}"])]
        nodes += [
            helper.make_node("ReduceSum", [f"x{slow_matmuls}"], ["total"], keepdims=0),
            helper.make_node("Mul", ["total", "nothing"], ["zero"]),
            helper.make_node("Add", ["direct", "zero"], [outputs]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["direct"], [outputs]))
    return helper.make_graph(
        nodes, "level_encoder",
        [tensor("audio_signal", FLOAT, [1, 1, "T"]), tensor("length", INT64, [1])],
        [tensor(outputs, FLOAT, [1, len(LEVEL_VOCAB) + 5, "T"]), tensor(encoded_lengths, INT64, [1])])


def scripted_encoder(extra_frames=0, zero=False):
    nodes = [helper.make_node("Identity", ["audio_signal"], ["outputs"])]
    if zero:
        nodes += [const("none", i64([0])), helper.make_node("Mul", ["length", "none"], ["encoded_lengths"])]
    elif extra_frames:
        nodes += [const("extra", i64([extra_frames])),
                  helper.make_node("Add", ["length", "extra"], ["encoded_lengths"])]
    else:
        nodes.append(helper.make_node("Identity", ["length"], ["encoded_lengths"]))
    return helper.make_graph(
        nodes, "scripted_encoder",
        [tensor("audio_signal", FLOAT, [1, SCRIPT_FRAME, "T"]), tensor("length", INT64, [1])],
        [tensor("outputs", FLOAT, [1, SCRIPT_FRAME, "T"]), tensor("encoded_lengths", INT64, [1])])


# ---- decoder-joints ------------------------------------------------------------------

def level_decoder(state_1_dims=LEVEL_STATE, state_2_dims=LEVEL_STATE, rename=None, sequence_state=None,
                  logits_delta=0, nan_logit=False, flat_state_out=False):
    """Passes the frame through as logits; the states come back unchanged.

    rename maps a standard input or output name to the one the fixture uses instead;
    sequence_state makes that state input a sequence of tensors; logits_delta cuts
    logits off the end; nan_logit turns the first logit into NaN; flat_state_out gives
    output_states_1 two dimensions."""
    rename = rename or {}
    name = lambda n: rename.get(n, n)
    width = len(LEVEL_VOCAB) + 5
    nodes = [
        const("logit_shape", i64([1, 1, 1, width])),
        helper.make_node("Reshape", [name("encoder_outputs"), "logit_shape"], ["full"]),
    ]
    logits = "full"
    if logits_delta:
        nodes += [const("starts", i64([0])), const("ends", i64([width + logits_delta])), const("axis3", i64([3])),
                  helper.make_node("Slice", ["full", "starts", "ends", "axis3"], ["cut"])]
        logits = "cut"
    if nan_logit:
        mask = np.zeros((1, 1, 1, width), dtype=np.float32)
        mask[0, 0, 0, 0] = np.nan
        nodes += [const("nan_mask", mask), helper.make_node("Add", [logits, "nan_mask"], ["poisoned"])]
        logits = "poisoned"
    nodes.append(helper.make_node("Identity", [logits], [name("outputs")]))

    inputs = [
        tensor(name("encoder_outputs"), FLOAT, [1, width, 1]),
        tensor("targets", INT32, [1, 1]),
        tensor("target_length", INT32, [1]),
    ]
    outputs = [tensor(name("outputs"), FLOAT, [1, 1, 1, width + logits_delta])]
    for index, dims in ((1, state_1_dims), (2, state_2_dims)):
        source, target = name(f"input_states_{index}"), name(f"output_states_{index}")
        if sequence_state == index:
            inputs.append(helper.make_tensor_sequence_value_info(source, FLOAT, dims))
            nodes += [const(f"first{index}", i64(0)), helper.make_node("SequenceAt", [source, f"first{index}"], [target])]
            outputs.append(tensor(target, FLOAT, dims))
            continue
        inputs.append(tensor(source, FLOAT, dims))
        if flat_state_out and index == 1:
            nodes += [const("flat", i64([-1, dims[-1]])), helper.make_node("Reshape", [source, "flat"], [target])]
            outputs.append(tensor(target, FLOAT, [None, dims[-1]]))
        else:
            nodes.append(helper.make_node("Identity", [source], [target]))
            outputs.append(tensor(target, FLOAT, dims))
    return helper.make_graph(nodes, "level_decoder_joint", inputs, outputs)


def decoder_joint_graph(nodes, name, depth, state, logits):
    """A decoder-joint graph with the standard inputs and outputs."""
    return helper.make_graph(
        nodes, name,
        [tensor("encoder_outputs", FLOAT, [1, depth, 1]), tensor("targets", INT32, [1, 1]),
         tensor("target_length", INT32, [1]), tensor("input_states_1", FLOAT, state),
         tensor("input_states_2", FLOAT, state)],
        [tensor("outputs", FLOAT, [1, 1, 1, logits]), tensor("output_states_1", FLOAT, state),
         tensor("output_states_2", FLOAT, state)])


def scripted_decoder():
    """Scores the slot that the counter in input_states_1 names, and counts one more."""
    vocab = len(SCRIPT_VOCAB)
    nodes = [
        const("slots_shape", i64([SCRIPT_SLOTS, 4])),
        const("scalar", i64([])),
        const("last_slot", i64(SCRIPT_SLOTS - 1)),
        const("first_slot", i64(0)),
        const("token_ids", np.arange(vocab, dtype=np.int64)),
        const("duration_ids", np.arange(5, dtype=np.int64)),
        const("step", np.array(1.0, dtype=np.float32)),
        const("logit_shape", i64([1, 1, 1, vocab + 5])),
        const("i0", i64([0])), const("i1", i64([1])), const("i2", i64([2])), const("i3", i64([3])),
        helper.make_node("Reshape", ["encoder_outputs", "slots_shape"], ["slots"]),
        helper.make_node("Reshape", ["input_states_1", "scalar"], ["counter_f"]),
        helper.make_node("Cast", ["counter_f"], ["counter_raw"], to=INT64),
        helper.make_node("Clip", ["counter_raw", "first_slot", "last_slot"], ["counter"]),
        helper.make_node("Gather", ["slots", "counter"], ["slot_f"], axis=0),
        helper.make_node("Cast", ["slot_f"], ["slot"], to=INT64),
    ]
    for label, index in (("ta", "i0"), ("tb", "i1"), ("da", "i2"), ("db", "i3")):
        nodes.append(helper.make_node("Gather", ["slot", index], [label], axis=0))
    for label, ids in (("ta", "token_ids"), ("tb", "token_ids"), ("da", "duration_ids"), ("db", "duration_ids")):
        nodes += [helper.make_node("Equal", [ids, label], [f"{label}_hit"]),
                  helper.make_node("Cast", [f"{label}_hit"], [f"{label}_score"], to=FLOAT)]
    nodes += [
        helper.make_node("Add", ["ta_score", "tb_score"], ["token_scores"]),
        helper.make_node("Add", ["da_score", "db_score"], ["duration_scores"]),
        helper.make_node("Concat", ["token_scores", "duration_scores"], ["flat_logits"], axis=0),
        helper.make_node("Reshape", ["flat_logits", "logit_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "step"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    return decoder_joint_graph(nodes, "scripted_decoder_joint", SCRIPT_FRAME, [1, 1, 1], vocab + 5)


# ---- the level model at the widths of a real Parakeet model, for benchmarks ------------

WIDE_DEPTH = 1024
WIDE_STATE = [2, 1, 640]
WIDE_VOCAB = LEVEL_VOCAB[:-1] + [f"\u2581t{i}" for i in range(len(LEVEL_VOCAB) - 1, 8192)] + ["<blk>"]


def wide_encoder():
    """Level k becomes a one-hot frame of 1,024 values with the 1 at index k."""
    rows = len(LEVEL_VOCAB) - 1
    table = np.zeros((rows, WIDE_DEPTH), dtype=np.float32)
    for k in range(rows):
        table[k, k] = 1.0
    graph = level_encoder()
    nodes = [n for n in graph.node if not (n.op_type == "Constant" and n.output[0] == "table")]
    nodes.insert(0, const("table", table))
    return helper.make_graph(
        nodes, "wide_encoder",
        [tensor("audio_signal", FLOAT, [1, 1, "T"]), tensor("length", INT64, [1])],
        [tensor("outputs", FLOAT, [1, WIDE_DEPTH, "T"]), tensor("encoded_lengths", INT64, [1])])


def wide_decoder():
    """One product of the frame with a [1024, 8198] joint, as heavy as a real joint step;
    row k of the joint scores what level k says. States of [2, 1, 640] pass through."""
    vocab = len(WIDE_VOCAB)
    joint = np.zeros((WIDE_DEPTH, vocab + 5), dtype=np.float32)
    for k in range(len(LEVEL_VOCAB) - 1):
        joint[k, vocab - 1 if k == 0 else k] = 10.0
        joint[k, vocab + 1] = 10.0
    nodes = [
        const("joint", joint),
        const("row", i64([1, WIDE_DEPTH])),
        const("logit_shape", i64([1, 1, 1, vocab + 5])),
        helper.make_node("Reshape", ["encoder_outputs", "row"], ["frame"]),
        helper.make_node("MatMul", ["frame", "joint"], ["scores"]),
        helper.make_node("Reshape", ["scores", "logit_shape"], ["outputs"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    return decoder_joint_graph(nodes, "wide_decoder_joint", WIDE_DEPTH, WIDE_STATE, vocab + 5)


# ---- Moonshine: a next-token table carried by the samples ------------------------------

BOOL = TensorProto.BOOL
MOON_LAYERS = 8
MOON_HEADS = 8
MOON_HEAD_SIZE = 52
MOON_LOGITS = 32
MOON_FAULT = 3
MOON_CACHE = [(layer, part, kind) for layer in range(MOON_LAYERS) for part in ("decoder", "encoder")
              for kind in ("key", "value")]
# Ids 0-2 are special; 3 is what a failed cache check says.
MOON_VOCAB = {"<unk>": 0, "<s>": 1, "</s>": 2, "<fault>": 3, "\u2581Hello": 4, "\u2581world": 5, "<0x41>": 6,
              "<0x+A>": 7, "<0xZZ>": 8, "\u2581caf\u00e9": 9}
MOON_VOCAB.update({f"\u2581w{i}": i for i in range(10, MOON_LOGITS)})


def moonshine_encoder(mask=True, hidden="last_hidden_state"):
    """[1, N] samples (times the mask) -> last_hidden_state [1, N, 1]."""
    nodes = [const("axis2", i64([2]))]
    inputs = [tensor("input_values", FLOAT, ["batch", "samples"])]
    source = "input_values"
    if mask:
        inputs.append(tensor("attention_mask", INT64, ["batch", "samples"]))
        nodes += [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=FLOAT),
                  helper.make_node("Mul", ["input_values", "mask_f"], ["masked"])]
        source = "masked"
    nodes.append(helper.make_node("Unsqueeze", [source, "axis2"], [hidden]))
    return helper.make_graph(nodes, "moonshine_encoder", inputs, [tensor(hidden, FLOAT, ["batch", "frames", 1])])


def cache_name(prefix, entry):
    layer, part, kind = entry
    return f"{prefix}.{layer}.{part}.{kind}"


def moonshine_branch(cached):
    """The If branch for use_cache_branch = cached: the check and the 32 present entries.
    Its own names carry a prefix: a branch may not reuse a name of the outer graph."""
    p = "then_" if cached else "else_"
    nodes = [const(p + "row_shape", i64([1, MOON_HEADS, 1, MOON_HEAD_SIZE])), const(p + "zero", i64(0))]
    checks, presents = [], []
    for index, entry in enumerate(MOON_CACHE):
        past, code, tag = cache_name("past_key_values", entry), float(index + 1), f"{p}{index}"
        nodes.append(const(f"{tag}_code", np.array(code, dtype=np.float32)))
        if entry[1] == "decoder":
            nodes.append(helper.make_node("Expand", [f"{tag}_code", p + "row_shape"], [f"{tag}_row"]))
            if cached:
                nodes.append(helper.make_node("Concat", [past, f"{tag}_row"], [f"{tag}_out"], axis=2))
            else:
                nodes.append(helper.make_node("Identity", [f"{tag}_row"], [f"{tag}_out"]))
        else:
            # First step: the encoder's largest value plus the code; later steps answer
            # something else, which a runner must not keep.
            offset = 1000.0 if cached else 0.0
            nodes += [const(f"{tag}_offset", np.array(code + offset, dtype=np.float32)),
                      helper.make_node("Add", ["hidden_max", f"{tag}_offset"], [f"{tag}_value"]),
                      helper.make_node("Expand", [f"{tag}_value", p + "row_shape"], [f"{tag}_out"])]
        presents.append(tensor(f"{tag}_out", FLOAT, [None, MOON_HEADS, None, MOON_HEAD_SIZE]))
        if cached:
            nodes.append(helper.make_node("ReduceMax", [past], [f"{tag}_max"], keepdims=0))
        else:
            nodes += [helper.make_node("Size", [past], [f"{tag}_size"]),
                      helper.make_node("Equal", [f"{tag}_size", p + "zero"], [f"{tag}_max"])]
        checks.append(f"{tag}_max")
    if cached:
        # Decoder entries hold their code in every row, encoder entries the first step's value.
        codes = [float(i + 1) for i in range(len(MOON_CACHE))]
        is_encoder = [1.0 if entry[1] == "encoder" else 0.0 for entry in MOON_CACHE]
        nodes += [const(p + "codes", np.array(codes, dtype=np.float32)),
                  const(p + "is_encoder", np.array(is_encoder, dtype=np.float32)),
                  const(p + "axis0", i64([0])),
                  helper.make_node("Mul", [p + "is_encoder", "hidden_max"], [p + "shift"]),
                  helper.make_node("Add", [p + "codes", p + "shift"], [p + "expected"])]
        nodes += [helper.make_node("Unsqueeze", [c, p + "axis0"], [f"{c}_1"]) for c in checks]
        nodes += [helper.make_node("Concat", [f"{c}_1" for c in checks], [p + "seen"], axis=0),
                  helper.make_node("Equal", [p + "seen", p + "expected"], [p + "matches"]),
                  helper.make_node("Cast", [p + "matches"], [p + "matches_i"], to=INT64),
                  helper.make_node("ReduceMin", [p + "matches_i"], [p + "all"], keepdims=0),
                  helper.make_node("Cast", [p + "all"], [p + "ok"], to=BOOL)]
    else:
        nodes.append(helper.make_node("Identity", [checks[0]], [p + "ok_0"]))
        for i, c in enumerate(checks[1:], 1):
            nodes.append(helper.make_node("And", [f"{p}ok_{i - 1}", c], [f"{p}ok_{i}"]))
        nodes.append(helper.make_node("Identity", [f"{p}ok_{len(checks) - 1}"], [p + "ok"]))
    return helper.make_graph(nodes, p + "branch", [], [tensor(p + "ok", BOOL, [])] + presents)


def moonshine_decoder(mask=True, logits="logits"):
    nodes = [
        const("flat", i64([-1])),
        const("scalar", i64([])),
        const("two", i64(2)),
        const("one", i64(1)),
        const("hundred", np.array(100.0, dtype=np.float32)),
        const("ids", np.arange(MOON_LOGITS, dtype=np.int64)),
        const("fault_row", np.eye(MOON_LOGITS, dtype=np.float32)[MOON_FAULT:MOON_FAULT + 1]),
        const("logit_shape", i64([1, 2, MOON_LOGITS])),
        const("axis2", i64([2])),
        const("axis0", i64([0])),
    ]
    hidden = "encoder_hidden_states"
    if mask:
        nodes += [helper.make_node("Cast", ["encoder_attention_mask"], ["mask_f"], to=FLOAT),
                  helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask_3"]),
                  helper.make_node("Mul", [hidden, "mask_3"], ["masked"])]
        hidden = "masked"
    nodes += [
        helper.make_node("Reshape", [hidden, "flat"], ["program"]),
        helper.make_node("ReduceMax", ["program"], ["hidden_max"], keepdims=0),
        helper.make_node("Reshape", ["input_ids", "scalar"], ["token"]),
        helper.make_node("Mul", ["token", "two"], ["slot_a"]),
        helper.make_node("Add", ["slot_a", "one"], ["slot_b"]),
    ]
    for slot in ("a", "b"):
        nodes += [helper.make_node("Gather", ["program", f"slot_{slot}"], [f"value_{slot}"], axis=0),
                  helper.make_node("Mul", [f"value_{slot}", "hundred"], [f"scaled_{slot}"]),
                  helper.make_node("Round", [f"scaled_{slot}"], [f"rounded_{slot}"]),
                  helper.make_node("Cast", [f"rounded_{slot}"], [f"next_{slot}"], to=INT64),
                  helper.make_node("Equal", ["ids", f"next_{slot}"], [f"hit_{slot}"]),
                  helper.make_node("Cast", [f"hit_{slot}"], [f"score_{slot}"], to=FLOAT)]
    present_names = [cache_name("present", entry) for entry in MOON_CACHE]
    nodes += [
        helper.make_node("Add", ["score_a", "score_b"], ["scores"]),
        helper.make_node("If", ["use_cache_branch"], ["ok"] + present_names,
                         then_branch=moonshine_branch(True), else_branch=moonshine_branch(False)),
        helper.make_node("Unsqueeze", ["scores", "axis0"], ["score_row"]),
        helper.make_node("Where", ["ok", "score_row", "fault_row"], ["last_row"]),
        helper.make_node("Concat", ["fault_row", "last_row"], ["rows"], axis=0),
        helper.make_node("Reshape", ["rows", "logit_shape"], [logits]),
    ]
    inputs = [tensor("input_ids", INT64, ["batch", "tokens"])]
    if mask:
        inputs.append(tensor("encoder_attention_mask", INT64, ["batch", "frames"]))
    inputs.append(tensor("encoder_hidden_states", FLOAT, ["batch", "frames", 1]))
    for entry in MOON_CACHE:
        length = "past_tokens" if entry[1] == "decoder" else "encoder_tokens"
        inputs.append(tensor(cache_name("past_key_values", entry), FLOAT,
                             ["batch", MOON_HEADS, length, MOON_HEAD_SIZE]))
    inputs.append(tensor("use_cache_branch", BOOL, [1]))
    outputs = [tensor(logits, FLOAT, ["batch", "tokens", MOON_LOGITS])]
    outputs += [tensor(name, FLOAT, ["batch", MOON_HEADS, None, MOON_HEAD_SIZE]) for name in present_names]
    return helper.make_graph(nodes, "moonshine_decoder_merged", inputs, outputs)


def write_moonshine_tokenizer(path):
    added = [{"id": i, "content": t, "special": True} for t, i in MOON_VOCAB.items() if i <= 2]
    added.append({"id": MOON_FAULT, "content": "<fault>", "special": False})
    document = {"version": "1.0", "added_tokens": added,
                "model": {"type": "BPE", "vocab": MOON_VOCAB, "merges": []}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, ensure_ascii=False, indent=1)


# ---- voice-activity models -------------------------------------------------------------

def vad_graph(nodes, name, outputs=("output", "hn", "cn")):
    declared = {"output": tensor("output", FLOAT, ["batch", 1]),
                "hn": tensor("hn", FLOAT, [2, "batch", 64]),
                "cn": tensor("cn", FLOAT, [2, "batch", 64])}
    return helper.make_graph(
        nodes, name,
        [tensor("input", FLOAT, ["batch", "sequence"]), tensor("sr", INT64, [1]),
         tensor("h", FLOAT, [2, "batch", 64]), tensor("c", FLOAT, [2, "batch", 64])],
        [declared[o] for o in outputs])


def vad_level(outputs=("output", "hn", "cn")):
    """output = 2 * max |input|; the states come back as they went in."""
    nodes = [
        const("two", np.array(2.0, dtype=np.float32)),
        const("out_shape", i64([1, 1])),
        helper.make_node("Abs", ["input"], ["magnitude"]),
        helper.make_node("ReduceMax", ["magnitude"], ["peak"], keepdims=0),
        helper.make_node("Mul", ["peak", "two"], ["doubled"]),
        helper.make_node("Reshape", ["doubled", "out_shape"], ["output"]),
        helper.make_node("Identity", ["h"], ["hn"]),
        helper.make_node("Identity", ["c"], ["cn"]),
    ]
    nodes = [n for n in nodes if n.output[0] not in ("hn", "cn") or n.output[0] in outputs]
    return vad_graph(nodes, "vad_level", outputs)


def vad_counting():
    """Every state value grows by 1 a run; output = 0.05 * (h[0] + c[0]) + |sr - 16000|."""
    nodes = [
        const("step", np.array(1.0, dtype=np.float32)),
        const("twentieth", np.array(0.05, dtype=np.float32)),
        const("rate", i64([16000])),
        const("first", i64([0])),
        const("out_shape", i64([1, 1])),
        const("flat", i64([-1])),
        helper.make_node("Add", ["h", "step"], ["hn"]),
        helper.make_node("Add", ["c", "step"], ["cn"]),
        helper.make_node("Reshape", ["h", "flat"], ["h_flat"]),
        helper.make_node("Reshape", ["c", "flat"], ["c_flat"]),
        helper.make_node("Gather", ["h_flat", "first"], ["h0"], axis=0),
        helper.make_node("Gather", ["c_flat", "first"], ["c0"], axis=0),
        helper.make_node("Add", ["h0", "c0"], ["count"]),
        helper.make_node("Mul", ["count", "twentieth"], ["scaled"]),
        helper.make_node("Sub", ["sr", "rate"], ["rate_diff"]),
        helper.make_node("Abs", ["rate_diff"], ["rate_off"]),
        helper.make_node("Cast", ["rate_off"], ["rate_off_f"], to=FLOAT),
        helper.make_node("Add", ["scaled", "rate_off_f"], ["result"]),
        helper.make_node("Reshape", ["result", "out_shape"], ["output"]),
    ]
    return vad_graph(nodes, "vad_counting")


def write_vocab(path, vocab):
    with open(path, "w", encoding="utf-8") as f:
        for index, token in enumerate(vocab):
            f.write(f"{token} {index}\n")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUT_DIR")
    out = sys.argv[1]
    level, wide, scripted, fixtures = (os.path.join(out, d) for d in ("level", "level-wide", "scripted", "fixtures"))
    for folder in (level, wide, scripted, fixtures):
        os.makedirs(folder, exist_ok=True)

    save(level_preprocessor(), os.path.join(level, "nemo128.onnx"))
    save(level_encoder(), os.path.join(level, "encoder-model.onnx"))
    save(level_decoder(), os.path.join(level, "decoder_joint-model.onnx"))
    write_vocab(os.path.join(level, "vocab.txt"), LEVEL_VOCAB)

    save(level_preprocessor(), os.path.join(wide, "nemo128.onnx"))
    save(wide_encoder(), os.path.join(wide, "encoder-model.onnx"))
    save(wide_decoder(), os.path.join(wide, "decoder_joint-model.onnx"))
    write_vocab(os.path.join(wide, "vocab.txt"), WIDE_VOCAB)

    save(scripted_preprocessor(), os.path.join(scripted, "nemo128.onnx"))
    save(scripted_encoder(), os.path.join(scripted, "encoder-model.onnx"))
    save(scripted_encoder(extra_frames=3), os.path.join(scripted, "encoder-longer.onnx"))
    save(scripted_encoder(zero=True), os.path.join(scripted, "encoder-zero.onnx"))
    save(scripted_decoder(), os.path.join(scripted, "decoder_joint-model.onnx"))
    write_vocab(os.path.join(scripted, "vocab.txt"), SCRIPT_VOCAB)

    fixture = lambda name: os.path.join(fixtures, name)
    save(level_preprocessor(features="feats"), fixture("nemo128-no-features.onnx"))
    save(level_preprocessor(features_lens="feats_lens"), fixture("nemo128-no-features-lens.onnx"))
    save(level_preprocessor(lens_type=INT32), fixture("nemo128-int32-lens.onnx"))
    save(level_encoder(outputs="encoded"), fixture("encoder-no-outputs.onnx"))
    save(level_encoder(encoded_lengths="lengths"), fixture("encoder-no-encoded-lengths.onnx"))
    save(level_encoder(slow_matmuls=400), fixture("encoder-slow.onnx"))
    for index in (1, 2):
        save(level_decoder(rename={f"input_states_{index}": f"states_{index}"}),
             fixture(f"decoder-no-input-states-{index}.onnx"))
        save(level_decoder(sequence_state=index), fixture(f"decoder-sequence-states-{index}.onnx"))
        save(level_decoder(rename={f"output_states_{index}": f"next_states_{index}"}),
             fixture(f"decoder-no-output-states-{index}.onnx"))
    save(level_decoder(state_1_dims=["layers", 1, 8]), fixture("decoder-symbolic-states-1.onnx"))
    save(level_decoder(state_2_dims=[2, 1, "width"]), fixture("decoder-symbolic-states-2.onnx"))
    save(level_decoder(state_1_dims=[0, 1, 8]), fixture("decoder-empty-states-1.onnx"))
    save(level_decoder(state_1_dims=[2, 8]), fixture("decoder-two-dim-states-1.onnx"))
    save(level_decoder(rename={"outputs": "logits"}), fixture("decoder-no-outputs.onnx"))
    save(level_decoder(logits_delta=-1), fixture("decoder-short-logits.onnx"))
    save(level_decoder(nan_logit=True), fixture("decoder-nan-logit.onnx"))
    save(level_decoder(flat_state_out=True), fixture("decoder-flat-output-state.onnx"))

    moonshine, nomask, vad = (os.path.join(out, d) for d in ("moonshine", "moonshine-nomask", "vad"))
    for folder in (moonshine, nomask, vad):
        os.makedirs(folder, exist_ok=True)
    for folder, mask in ((moonshine, True), (nomask, False)):
        save(moonshine_encoder(mask), os.path.join(folder, "encoder_model.onnx"))
        save(moonshine_decoder(mask), os.path.join(folder, "decoder_model_merged.onnx"))
        write_moonshine_tokenizer(os.path.join(folder, "tokenizer.json"))
    save(vad_level(), os.path.join(vad, "level.onnx"))
    save(vad_counting(), os.path.join(vad, "counting.onnx"))
    save(vad_level(outputs=("output", "hn")), os.path.join(vad, "no-cn.onnx"))
    save(moonshine_encoder(hidden="hidden_states"), fixture("moonshine-encoder-no-hidden.onnx"))
    save(moonshine_decoder(logits="token_scores"), fixture("moonshine-decoder-no-logits.onnx"))


if __name__ == "__main__":
    main()
