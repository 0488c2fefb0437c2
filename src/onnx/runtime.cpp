/*
 * Wraps the ONNX Runtime function table so that callers get owned handles and error values instead
 * of raw statuses. The first call that needs the library checks its version and creates the
 * environment; the outcome is kept for the whole process, and later calls either use the table or
 * return the stored error. A session is created first and its inputs and outputs are described
 * once; tensors are then built, passed to a run, and its outputs looked up by name through those
 * descriptions. Run counts and times are kept per thread.
 */
#include "onnx/runtime.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tovalmie::onnx {

namespace {

// The checked table and the process's one environment. Both live until the process
// ends: sessions may be dropped by static destructors, and the environment must
// outlive every session.
struct Runtime {
  // Null until the version has matched. It stays set when only the environment failed, so a
  // non-null table alone does not mean the runtime is usable; test the error text as well.
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
  std::string error;  // set when the check or the environment failed
};

// The static initialiser runs once even when several threads arrive together; the others wait for
// it. The state is allocated and never deleted, so it has no destructor that could run before a
// late release. A failure is final: it is not tried again until the process restarts.
const Runtime& runtime() {
  static const Runtime* state = [] {
    auto* r = new Runtime();
    const OrtApiBase* base = OrtGetApiBase();
    const char* version = base != nullptr ? base->GetVersionString() : nullptr;
    r->version = version != nullptr ? version : "";
    // The version must match before the table is requested, because the slots are called by
    // position. A missing base or version string becomes an empty version and ends here too, so
    // the base is not null below this point.
    if (r->version != kRequiredVersion) {
      r->error = fmt::format("ONNX Runtime {} is installed, but Tovalmie needs {}",
                             r->version.empty() ? "of an unknown version" : r->version, kRequiredVersion);
      return r;
    }
    r->api = base->GetApi(kApiVersion);
    if (r->api == nullptr) {
      r->error = fmt::format("ONNX Runtime {} does not offer API version {}", r->version, kApiVersion);
      return r;
    }
    // Errors only: the runtime writes them to standard error itself, and every failure
    // that matters reaches the caller as a status anyway.
    if (OrtStatus* status = r->api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "tovalmie", &r->env)) {
      // The message belongs to the status, so it is copied into the error text before the status
      // is released.
      r->error = fmt::format("Could not start ONNX Runtime: {}", r->api->GetErrorMessage(status));
      r->api->ReleaseStatus(status);
      r->env = nullptr;
    }
    return r;
  }();
  return *state;
}

// The table when the check passed, for functions that must not fail (releases).
const OrtApi* api_or_null() { return runtime().error.empty() ? runtime().api : nullptr; }

// The entry point for operations that can fail: a stored start-up error comes back as an inference
// error on each call, and success guarantees both a table and an environment.
std::expected<const OrtApi*, EngineError> checked_api() {
  const Runtime& r = runtime();
  if (!r.error.empty()) return std::unexpected(engine_inference(r.error));
  return r.api;
}

// Turns a status into the error it carries; null means success.
std::expected<void, EngineError> check(OrtStatus* status) {
  // Consumes the status: a failing one is released while its message is copied, so the caller must
  // not touch it afterwards.
  if (status == nullptr) return {};
  return std::unexpected(engine_error_from_ort(status));
}

// Each thread has its own totals, so adding to them needs no lock and a caller sees just the runs
// it made itself.
thread_local RunStats t_run_stats;

// Bytes per element of the types the engines read (bool is one byte in the runtime).
std::size_t element_size(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return 1;
    default: return 4;
  }
}

std::expected<ValueInfo, EngineError> read_type_info(const OrtApi& api, OrtTypeInfo* raw, std::string name) {
  // Takes ownership of the raw type info at once, so each early return below releases it.
  Owned<OrtTypeInfo> type_info(raw);
  ValueInfo info;
  info.name = std::move(name);
  if (auto ok = check(api.GetOnnxTypeFromTypeInfo(type_info.get(), &info.type)); !ok) return std::unexpected(ok.error());
  // Sequences, maps and the like have no shape to read; they return with their name and kind set
  // and no dimensions.
  if (info.type != ONNX_TYPE_TENSOR) return info;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // belongs to type_info
  if (auto ok = check(api.CastTypeInfoToTensorInfo(type_info.get(), &tensor)); !ok) return std::unexpected(ok.error());
  if (tensor == nullptr) return info;
  std::size_t count = 0;
  if (auto ok = check(api.GetTensorElementType(tensor, &info.element_type)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(api.GetDimensionsCount(tensor, &count)); !ok) return std::unexpected(ok.error());
  // The library fills arrays that the caller provides, so the number of dimensions is read first
  // and both arrays are sized to it.
  info.dims.assign(count, 0);
  std::vector<const char*> symbols(count, nullptr);
  if (auto ok = check(api.GetDimensions(tensor, info.dims.data(), count)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(api.GetSymbolicDimensions(tensor, symbols.data(), count)); !ok) return std::unexpected(ok.error());
  // The symbol texts belong to the type info, which is released on return, so they are copied
  // here. A dimension without a symbol gets an empty string, which keeps both lists the same
  // length.
  for (const char* symbol : symbols) info.symbolic_dims.emplace_back(symbol != nullptr ? symbol : "");
  return info;
}

using NameGetter = OrtStatusPtr (*)(const OrtSession*, std::size_t, OrtAllocator*, char**) noexcept;
using TypeGetter = OrtStatusPtr (*)(const OrtSession*, std::size_t, OrtTypeInfo**) noexcept;
using CountGetter = OrtStatusPtr (*)(const OrtSession*, std::size_t*) noexcept;

// Describes all inputs or all outputs of a session; the three getters passed in decide which. The
// result keeps the session's own index order, and the first failure drops what was collected so
// far.
std::expected<std::vector<ValueInfo>, EngineError> read_value_infos(const OrtApi& api, const OrtSession* session,
                                                                     CountGetter get_count, NameGetter get_name,
                                                                     TypeGetter get_type) {
  OrtAllocator* allocator = nullptr;
  if (auto ok = check(api.GetAllocatorWithDefaultOptions(&allocator)); !ok) return std::unexpected(ok.error());
  std::size_t count = 0;
  if (auto ok = check(get_count(session, &count)); !ok) return std::unexpected(ok.error());
  std::vector<ValueInfo> infos;
  infos.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    if (auto ok = check(get_name(session, i, allocator, &raw_name)); !ok) return std::unexpected(ok.error());
    // The library allocated this name, so it is copied and then given back to the same allocator.
    // A failure to free does not spoil the result, but its status still has to be released.
    std::string name = raw_name;
    if (OrtStatus* status = api.AllocatorFree(allocator, raw_name)) api.ReleaseStatus(status);
    OrtTypeInfo* type_info = nullptr;
    if (auto ok = check(get_type(session, i, &type_info)); !ok) return std::unexpected(ok.error());
    auto info = read_type_info(api, type_info, std::move(name));
    if (!info) return std::unexpected(std::move(info.error()));
    infos.push_back(std::move(*info));
  }
  return infos;
}

// Returns a pointer into the given vector, valid as long as that vector is neither changed nor
// destroyed; null when no name matches.
const ValueInfo* find_info(const std::vector<ValueInfo>& infos, std::string_view name) {
  for (const ValueInfo& info : infos)
    if (info.name == name) return &info;
  return nullptr;
}

}  // namespace

// May be the call that performs the check. Afterwards it just reads the stored outcome, so
// repeated calls are cheap and agree with each other.
std::expected<std::string, std::string> check_runtime() {
  const Runtime& r = runtime();
  if (!r.error.empty()) return std::unexpected(r.error);
  return r.version;
}

// Takes a non-null status and releases it, so it must be called once per status. The text is
// copied first because it lives inside the status.
EngineError engine_error_from_ort(OrtStatus* status) {
  const OrtApi* api = runtime().api;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return engine_inference(std::move(message));
}

// The releasers cannot report failure, so without a usable table they do nothing. The functions
// here that create handles need that same table, so they produce none to release in that case.
void Releaser::operator()(OrtSession* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseSession(p);
}
void Releaser::operator()(OrtSessionOptions* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseSessionOptions(p);
}
void Releaser::operator()(OrtValue* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseValue(p);
}
void Releaser::operator()(OrtRunOptions* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseRunOptions(p);
}
void Releaser::operator()(OrtTypeInfo* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseTypeInfo(p);
}
void Releaser::operator()(OrtTensorTypeAndShapeInfo* p) const noexcept {
  if (const OrtApi* api = api_or_null()) api->ReleaseTensorTypeAndShapeInfo(p);
}

std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "complex128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    // Listed instead of a default label, so a compiler can warn when an enumerator is added
    // without a name.
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: break;
  }
  return "undefined";
}

// Gives a short text for messages. A tensor with dimensions -1, 128, -1 and the single symbol
// "batch" on the first reads "float32[batch, 128, ?]"; a scalar reads "float32[]". A symbol wins
// over the number, and a negative size without a symbol becomes a question mark.
std::string describe_value_info(const ValueInfo& info) {
  switch (info.type) {
    case ONNX_TYPE_TENSOR: break;
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    case ONNX_TYPE_OPAQUE: return "opaque";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    case ONNX_TYPE_UNKNOWN: return "unknown";
  }
  std::string out = fmt::format("{}[", element_type_name(info.element_type));
  for (std::size_t i = 0; i < info.dims.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string& symbol = i < info.symbolic_dims.size() ? info.symbolic_dims[i] : std::string();
    if (!symbol.empty())
      out += symbol;
    else if (info.dims[i] < 0)
      out += '?';
    else
      out += std::to_string(info.dims[i]);
  }
  return out + "]";
}

const ValueInfo* find_input(const Session& session, std::string_view name) { return find_info(session.inputs, name); }
const ValueInfo* find_output(const Session& session, std::string_view name) { return find_info(session.outputs, name); }

// Goes through options, session and descriptions in that order. Each raw handle gets an owner
// before the next call that can fail, so an early return leaks nothing.
std::expected<Session, EngineError> create_session(const std::filesystem::path& model, const SessionConfig& config) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  const OrtApi& api = **api_ptr;

  OrtSessionOptions* raw_options = nullptr;
  if (auto ok = check(api.CreateSessionOptions(&raw_options)); !ok) return std::unexpected(ok.error());
  Owned<OrtSessionOptions> options(raw_options);
  // No execution provider is appended: the CPU provider is the only one a session gets.
  if (auto ok = check(api.SetSessionGraphOptimizationLevel(options.get(), config.optimization)); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check(api.SetSessionExecutionMode(options.get(), config.execution_mode)); !ok)
    return std::unexpected(ok.error());
  // Zero or less leaves the runtime's own choice of thread count in place; the same holds for the
  // inter-op setting.
  if (config.intra_op_threads > 0)
    if (auto ok = check(api.SetIntraOpNumThreads(options.get(), config.intra_op_threads)); !ok)
      return std::unexpected(ok.error());
  if (config.inter_op_threads > 0)
    if (auto ok = check(api.SetInterOpNumThreads(options.get(), config.inter_op_threads)); !ok)
      return std::unexpected(ok.error());

  OrtSession* raw_session = nullptr;
  if (auto ok = check(api.CreateSession(runtime().env, model.c_str(), options.get(), &raw_session)); !ok)
    return std::unexpected(ok.error());
  Session session;
  // Owned before the descriptions are read, so a failure there also closes the session.
  session.handle.reset(raw_session);
  auto inputs = read_value_infos(api, raw_session, api.SessionGetInputCount, api.SessionGetInputName,
                                 api.SessionGetInputTypeInfo);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto outputs = read_value_infos(api, raw_session, api.SessionGetOutputCount, api.SessionGetOutputName,
                                  api.SessionGetOutputTypeInfo);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  session.inputs = std::move(*inputs);
  session.outputs = std::move(*outputs);
  return session;
}

// Copies the data into memory that the runtime allocates, so the caller's buffer may go away after
// the return. The element_size parameter hides the function of that name; it must be the byte size
// of one element of the given type.
std::expected<Value, EngineError> make_tensor_bytes(ONNXTensorElementDataType type, std::span<const std::int64_t> shape,
                                                    const void* data, std::size_t count, std::size_t element_size) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  const OrtApi& api = **api_ptr;
  // Starting at 1 makes an empty shape a scalar that needs one value. A shape of [2, 3] needs 6,
  // and any zero dimension brings the need to 0.
  std::size_t expected_count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::unexpected(engine_inference(fmt::format("Tensor dimension {} is negative", dim)));
    expected_count *= static_cast<std::size_t>(dim);
  }
  if (expected_count != count)
    return std::unexpected(engine_inference(
        fmt::format("Tensor of shape [{}] needs {} values, got {}", fmt::join(shape, ", "), expected_count, count)));

  OrtAllocator* allocator = nullptr;
  if (auto ok = check(api.GetAllocatorWithDefaultOptions(&allocator)); !ok) return std::unexpected(ok.error());
  OrtValue* raw = nullptr;
  if (auto ok = check(api.CreateTensorAsOrtValue(allocator, shape.data(), shape.size(), type, &raw)); !ok)
    return std::unexpected(ok.error());
  Value value(raw);
  // An empty tensor has nothing to copy, so its data pointer is not read and may be null.
  if (count > 0) {
    void* target = nullptr;
    if (auto ok = check(api.GetTensorMutableData(value.get(), &target)); !ok) return std::unexpected(ok.error());
    std::memcpy(target, data, count * element_size);
  }
  return value;
}

namespace {

// Finds the position of a name in the run's outputs. The number of values stands for "not found",
// which is also the answer when the outputs carry no name list.
std::size_t output_index(const RunOutputs& outputs, std::string_view name) {
  if (outputs.names == nullptr) return outputs.values.size();
  for (std::size_t i = 0; i < outputs.names->size() && i < outputs.values.size(); ++i)
    if ((*outputs.names)[i].name == name) return i;
  return outputs.values.size();
}

}  // namespace

// Lends the handle: it still belongs to the outputs and must not be released by the caller. Null
// means the name is unknown.
OrtValue* find_value(const RunOutputs& outputs, std::string_view name) {
  const std::size_t i = output_index(outputs, name);
  return i < outputs.values.size() ? outputs.values[i].get() : nullptr;
}

// Moves the handle out, so the value can outlive the other outputs. An unknown name gives an empty
// value.
Value take_value(RunOutputs& outputs, std::string_view name) {
  const std::size_t i = output_index(outputs, name);
  return i < outputs.values.size() ? std::move(outputs.values[i]) : Value();
}

// Gives a writable pointer into the value's own memory, valid while the value lives. The element
// type is not checked here, unlike in read_tensor_bytes.
std::expected<void*, EngineError> tensor_data(OrtValue* value) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  void* data = nullptr;
  if (auto ok = check((*api_ptr)->GetTensorMutableData(value, &data)); !ok) return std::unexpected(ok.error());
  return data;
}

std::expected<RunOutputs, EngineError> run(Session& session, OrtRunOptions* options,
                                           std::span<const char* const> names, std::span<const OrtValue* const> values) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  const OrtApi& api = **api_ptr;
  // The library receives one length for both lists, so a mismatch has to be caught before the
  // call.
  if (names.size() != values.size())
    return std::unexpected(engine_inference(fmt::format("{} input names for {} inputs", names.size(), values.size())));

  // Requests each output in the session's order. The pointers borrow the names stored in the
  // session, which must stay unchanged during the run.
  std::vector<const char*> output_names;
  output_names.reserve(session.outputs.size());
  for (const ValueInfo& info : session.outputs) output_names.push_back(info.name.c_str());
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);

  const auto start = std::chrono::steady_clock::now();
  OrtStatus* status = api.Run(session.handle.get(), options, names.data(), values.data(), values.size(),
                              output_names.data(), output_names.size(), raw.data());
  // Counted before the status is looked at, so failed and terminated runs are included in the
  // totals.
  t_run_stats.runs += 1;
  t_run_stats.nanoseconds += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());

  RunOutputs outputs;
  outputs.values.reserve(raw.size());
  for (OrtValue* value : raw) outputs.values.emplace_back(value);  // owns whatever was produced, even on failure
  if (auto ok = check(status); !ok) return std::unexpected(ok.error());
  // Points into the session instead of copying the names, so the session must stay alive and in
  // place while outputs are looked up by name.
  outputs.names = &session.outputs;
  return outputs;
}

// Returns a view of the tensor's memory without copying, so the value must outlive it. The type
// must match exactly; no conversion is made.
std::expected<TensorView<std::byte>, EngineError> read_tensor_bytes(OrtValue* value, ONNXTensorElementDataType type) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  const OrtApi& api = **api_ptr;
  int is_tensor = 0;
  if (auto ok = check(api.IsTensor(value, &is_tensor)); !ok) return std::unexpected(ok.error());
  if (is_tensor == 0) return std::unexpected(engine_inference("Value is not a tensor"));

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto ok = check(api.GetTensorTypeAndShape(value, &raw_info)); !ok) return std::unexpected(ok.error());
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info);
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto ok = check(api.GetTensorElementType(info.get(), &actual)); !ok) return std::unexpected(ok.error());
  if (actual != type)
    return std::unexpected(engine_inference(fmt::format("Data type mismatch: tensor holds {} values, expected {}",
                                                        element_type_name(actual), element_type_name(type))));
  std::size_t rank = 0;
  if (auto ok = check(api.GetDimensionsCount(info.get(), &rank)); !ok) return std::unexpected(ok.error());
  TensorView<std::byte> view;
  view.shape.assign(rank, 0);
  if (auto ok = check(api.GetDimensions(info.get(), view.shape.data(), rank)); !ok) return std::unexpected(ok.error());
  // Multiplies the dimensions, so [1, 4, 8] holds 32 values, or 128 bytes for float32. A scalar
  // has no dimensions and counts as 1; a negative dimension is taken as 0, which makes the view
  // empty.
  std::size_t count = 1;
  for (std::int64_t dim : view.shape) count *= static_cast<std::size_t>(dim < 0 ? 0 : dim);
  void* data = nullptr;
  if (auto ok = check(api.GetTensorMutableData(value, &data)); !ok) return std::unexpected(ok.error());
  view.data = {static_cast<const std::byte*>(data), count * element_size(type)};
  return view;
}

std::expected<RunOptions, EngineError> make_run_options() {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  OrtRunOptions* raw = nullptr;
  if (auto ok = check((*api_ptr)->CreateRunOptions(&raw)); !ok) return std::unexpected(ok.error());
  // Passes the releaser along, so the options are released through the library and not with
  // delete.
  return RunOptions(raw, Releaser{});
}

// May be called from another thread while a run uses these options; that run then ends with an
// error. The mark stays set, so later runs need fresh options.
std::expected<void, EngineError> terminate_runs(OrtRunOptions& options) {
  auto api_ptr = checked_api();
  if (!api_ptr) return std::unexpected(std::move(api_ptr.error()));
  return check((*api_ptr)->RunOptionsSetTerminate(&options));
}

// Returns a copy of the calling thread's running totals. Nothing here resets them, so the cost of
// one piece of work is the difference between two calls on the same thread.
RunStats thread_run_stats() { return t_run_stats; }

}  // namespace tovalmie::onnx
