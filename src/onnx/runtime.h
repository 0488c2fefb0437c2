// The one layer over the ONNX Runtime C API (onnx/ort_api.h). Every engine goes
// through it: the process environment, session options, sessions with the metadata of
// their inputs and outputs, tensors, runs, shared run options and status conversion.
//
// Guarantees:
// - Every C handle has one owner (`Owned<T>`) that releases it; a failed call releases
//   whatever it had created and its status, and returns the failure as an `EngineError`
//   `Inference` with ONNX Runtime's message (`engine_error_from_ort`).
// - The library is checked once per process before first use: its version string must
//   be "1.24.2" and it must answer API version 24. When the check fails every function
//   here fails with the check's text; nothing crashes.
// - Tensors made here own a copy of their data, so callers keep nothing alive for them.
//
// Threads: every function may be called from any thread. A `Session` may be run from
// several threads at once (ONNX Runtime allows it), but the engines here run each
// session under the engine lock only. `terminate_runs` is meant to be called from
// another thread while a run uses the options.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/engine_error.h"
#include "onnx/ort_api.h"

namespace tovalmie::onnx {

inline constexpr std::string_view kRequiredVersion = "1.24.2";
inline constexpr std::uint32_t kApiVersion = 24;

// The installed library's version string once the check passed, else the check's
// text, e.g. "ONNX Runtime 1.23.0 is installed, but Tovalmie needs 1.24.2".
std::expected<std::string, std::string> check_runtime();

// `Inference` with the status's message; releases the status. `status` must not be null.
EngineError engine_error_from_ort(OrtStatus* status);

struct Releaser {
  void operator()(OrtSession* p) const noexcept;
  void operator()(OrtSessionOptions* p) const noexcept;
  void operator()(OrtValue* p) const noexcept;
  void operator()(OrtRunOptions* p) const noexcept;
  void operator()(OrtTypeInfo* p) const noexcept;
  void operator()(OrtTensorTypeAndShapeInfo* p) const noexcept;
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser>;

// How a session runs. The defaults are the speech engines' settings; the
// voice-activity model asks for one intra-op and one inter-op thread.
struct SessionConfig {
  GraphOptimizationLevel optimization = ORT_ENABLE_LAYOUT;
  ExecutionMode execution_mode = ORT_PARALLEL;
  int intra_op_threads = 0;  // 0 = ONNX Runtime's default
  int inter_op_threads = 0;
};

// What a model declares for one input or output.
struct ValueInfo {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  // Tensors only: the element type and the declared dimensions, -1 where a dimension
  // is not fixed; `symbolic_dims` holds each dimension's name ("" when it has none).
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  std::vector<std::string> symbolic_dims;
};

// "float32[1, N, 128]" for a tensor (a named free dimension by its name, an unnamed one
// as "?"), else "sequence", "map", "optional", "opaque", "sparse tensor" or "unknown".
std::string describe_value_info(const ValueInfo& info);
std::string_view element_type_name(ONNXTensorElementDataType type);

struct Session {
  Owned<OrtSession> handle;
  std::vector<ValueInfo> inputs;   // in the model's order
  std::vector<ValueInfo> outputs;  // in the model's order
};

// The declared input or output of that name, or null.
const ValueInfo* find_input(const Session& session, std::string_view name);
const ValueInfo* find_output(const Session& session, std::string_view name);

// Builds the session options and loads the model file; reads the metadata of every
// input and output. Does not check that the file exists (callers word that).
std::expected<Session, EngineError> create_session(const std::filesystem::path& model, const SessionConfig& config = {});

using Value = Owned<OrtValue>;

// Tensor element types: float, std::int32_t, std::int64_t and bool (one byte).
template <typename T>
constexpr ONNXTensorElementDataType element_type_of();
template <> constexpr ONNXTensorElementDataType element_type_of<float>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
template <> constexpr ONNXTensorElementDataType element_type_of<std::int32_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32; }
template <> constexpr ONNXTensorElementDataType element_type_of<std::int64_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64; }
template <> constexpr ONNXTensorElementDataType element_type_of<bool>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL; }

// A tensor of `shape` holding a copy of `data`, whose length must be the product of
// the shape (every dimension 0 or more).
std::expected<Value, EngineError> make_tensor_bytes(ONNXTensorElementDataType type, std::span<const std::int64_t> shape,
                                                    const void* data, std::size_t count, std::size_t element_size);
template <typename T>
std::expected<Value, EngineError> make_tensor(std::span<const std::int64_t> shape, std::span<const T> data) {
  return make_tensor_bytes(element_type_of<T>(), shape, data.data(), data.size(), sizeof(T));
}
template <typename T>
std::expected<Value, EngineError> make_tensor(std::initializer_list<std::int64_t> shape, std::span<const T> data) {
  return make_tensor<T>(std::span<const std::int64_t>(shape.begin(), shape.size()), data);
}

// The outputs of one run: every output the session declares, in its order. `names`
// points into the session, which must outlive the outputs.
struct RunOutputs {
  const std::vector<ValueInfo>* names = nullptr;
  std::vector<Value> values;
};
// The output of that name, or null.
OrtValue* find_value(const RunOutputs& outputs, std::string_view name);
// Takes the output of that name out of `outputs` (null when there is none), e.g. to
// feed it to the next run without a copy.
Value take_value(RunOutputs& outputs, std::string_view name);

// Runs `session` with the named inputs (names[i] goes with values[i]) and fetches all
// of its outputs. `options` may be null.
std::expected<RunOutputs, EngineError> run(Session& session, OrtRunOptions* options,
                                           std::span<const char* const> names, std::span<const OrtValue* const> values);

// A read-only view of a tensor's shape and data; valid while the value lives.
template <typename T>
struct TensorView {
  std::vector<std::int64_t> shape;
  std::span<const T> data;  // row-major, the product of `shape` elements
};
std::expected<TensorView<std::byte>, EngineError> read_tensor_bytes(OrtValue* value, ONNXTensorElementDataType type);
// The tensor's data for writing in place, e.g. to refill an input between runs.
std::expected<void*, EngineError> tensor_data(OrtValue* value);
// Fails when the value is not a tensor of T.
template <typename T>
std::expected<TensorView<T>, EngineError> read_tensor(OrtValue* value) {
  auto bytes = read_tensor_bytes(value, element_type_of<T>());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::size_t count = bytes->data.size() / sizeof(T);
  return TensorView<T>{std::move(bytes->shape), {reinterpret_cast<const T*>(bytes->data.data()), count}};
}

// Run options shared by reference count between a call's runs and its watchdog.
using RunOptions = std::shared_ptr<OrtRunOptions>;
std::expected<RunOptions, EngineError> make_run_options();
// Makes the run in progress with these options, and every later run with them, fail.
std::expected<void, EngineError> terminate_runs(OrtRunOptions& options);

// Runs made by the calling thread through `run`, and the time spent inside them, so a
// benchmark can tell the runtime's share of a call from ours.
struct RunStats {
  std::uint64_t runs = 0;
  std::uint64_t nanoseconds = 0;
};
RunStats thread_run_stats();

}  // namespace tovalmie::onnx
