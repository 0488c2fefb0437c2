// Our declaration of the part of the ONNX Runtime C API that Tovalmie calls. The
// runtime (1.24.2, API version 24) ships without a C header, so this file names the
// entry point `OrtGetApiBase`, its `OrtApiBase` record and the `OrtApi` function table.
//
// Invariant: `OrtApi` lists the table's slots in the library's published order, from
// slot 0 up to `ReleaseSessionOptions` (slot 100), the last one any engine here calls.
// A slot we do not call is a `void* unused_N_` placeholder (N = its slot number) so that
// every later offset stays right; the static_asserts at the end pin a few of them, and
// runtime.cpp checks the library's version string before the table is used. The table
// only ever grows at its end, so newer libraries keep these offsets.
//
// Only src/onnx/runtime.cpp should call through this table; everything else uses the
// RAII layer in onnx/runtime.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovalmie {

extern "C" {

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;  // used only through the API's allocator functions

enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
};

enum ONNXType : int {
  ONNX_TYPE_UNKNOWN = 0,
  ONNX_TYPE_TENSOR = 1,
  ONNX_TYPE_SEQUENCE = 2,
  ONNX_TYPE_MAP = 3,
  ONNX_TYPE_OPAQUE = 4,
  ONNX_TYPE_SPARSETENSOR = 5,
  ONNX_TYPE_OPTIONAL = 6,
};

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_LAYOUT = 3,
  ORT_ENABLE_ALL = 99,
};

enum ExecutionMode : int {
  ORT_SEQUENTIAL = 0,
  ORT_PARALLEL = 1,
};

// A null status means success; any other must be released with ReleaseStatus.
using OrtStatusPtr = OrtStatus*;

struct OrtApi;

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;  // null when the version is unsupported
  const char* (*GetVersionString)() noexcept;
};

const OrtApiBase* OrtGetApiBase() noexcept;

struct OrtApi {
  void* unused_0_;  // CreateStatus
  void* unused_1_;  // GetErrorCode
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  OrtStatusPtr (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out) noexcept;
  void* unused_4_;  // CreateEnvWithCustomLogger
  void* unused_5_;  // EnableTelemetryEvents
  void* unused_6_;  // DisableTelemetryEvents
  OrtStatusPtr (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out) noexcept;
  void* unused_8_;  // CreateSessionFromArray
  OrtStatusPtr (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                      std::size_t output_names_len, OrtValue** outputs) noexcept;
  OrtStatusPtr (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;
  void* unused_11_;  // SetOptimizedModelFilePath
  void* unused_12_;  // CloneSessionOptions
  OrtStatusPtr (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode execution_mode) noexcept;
  void* unused_14_;  // EnableProfiling
  void* unused_15_;  // DisableProfiling
  void* unused_16_;  // EnableMemPattern
  void* unused_17_;  // DisableMemPattern
  void* unused_18_;  // EnableCpuMemArena
  void* unused_19_;  // DisableCpuMemArena
  void* unused_20_;  // SetSessionLogId
  void* unused_21_;  // SetSessionLogVerbosityLevel
  void* unused_22_;  // SetSessionLogSeverityLevel
  OrtStatusPtr (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options,
                                                   GraphOptimizationLevel graph_optimization_level) noexcept;
  OrtStatusPtr (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads) noexcept;
  OrtStatusPtr (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads) noexcept;
  void* unused_26_;  // CreateCustomOpDomain
  void* unused_27_;  // CustomOpDomain_Add
  void* unused_28_;  // AddCustomOpDomain
  void* unused_29_;  // RegisterCustomOpsLibrary
  OrtStatusPtr (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatusPtr (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;
  void* unused_32_;  // SessionGetOverridableInitializerCount
  OrtStatusPtr (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                          OrtTypeInfo** type_info) noexcept;
  OrtStatusPtr (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index,
                                           OrtTypeInfo** type_info) noexcept;
  void* unused_35_;  // SessionGetOverridableInitializerTypeInfo
  OrtStatusPtr (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                      char** value) noexcept;
  OrtStatusPtr (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                       char** value) noexcept;
  void* unused_38_;  // SessionGetOverridableInitializerName
  OrtStatusPtr (*CreateRunOptions)(OrtRunOptions** out) noexcept;
  void* unused_40_;  // RunOptionsSetRunLogVerbosityLevel
  void* unused_41_;  // RunOptionsSetRunLogSeverityLevel
  void* unused_42_;  // RunOptionsSetRunTag
  void* unused_43_;  // RunOptionsGetRunLogVerbosityLevel
  void* unused_44_;  // RunOptionsGetRunLogSeverityLevel
  void* unused_45_;  // RunOptionsGetRunTag
  OrtStatusPtr (*RunOptionsSetTerminate)(OrtRunOptions* options) noexcept;
  void* unused_47_;  // RunOptionsUnsetTerminate
  OrtStatusPtr (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const std::int64_t* shape, std::size_t shape_len,
                                         ONNXTensorElementDataType type, OrtValue** out) noexcept;
  void* unused_49_;  // CreateTensorWithDataAsOrtValue
  OrtStatusPtr (*IsTensor)(const OrtValue* value, int* out) noexcept;
  OrtStatusPtr (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  void* unused_52_;  // FillStringTensor
  void* unused_53_;  // GetStringTensorDataLength
  void* unused_54_;  // GetStringTensorContent
  // The result belongs to `type_info`; it is null for a type that is not a tensor.
  OrtStatusPtr (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                           const OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatusPtr (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out) noexcept;
  void* unused_57_;  // CreateTensorTypeAndShapeInfo
  void* unused_58_;  // SetTensorElementType
  void* unused_59_;  // SetDimensions
  OrtStatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out) noexcept;
  OrtStatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;
  OrtStatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                                std::size_t dim_values_length) noexcept;
  OrtStatusPtr (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo* info, const char* dim_params[],
                                        std::size_t dim_params_length) noexcept;
  void* unused_64_;  // GetTensorShapeElementCount
  OrtStatusPtr (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;
  void* unused_66_;  // GetTypeInfo
  void* unused_67_;  // GetValueType
  void* unused_68_;  // CreateMemoryInfo
  void* unused_69_;  // CreateCpuMemoryInfo
  void* unused_70_;  // CompareMemoryInfo
  void* unused_71_;  // MemoryInfoGetName
  void* unused_72_;  // MemoryInfoGetId
  void* unused_73_;  // MemoryInfoGetMemType
  void* unused_74_;  // MemoryInfoGetType
  void* unused_75_;  // AllocatorAlloc
  OrtStatusPtr (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;
  void* unused_77_;  // AllocatorGetInfo
  // The default allocator belongs to the library and is never released.
  OrtStatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  void* unused_79_;  // AddFreeDimensionOverride
  void* unused_80_;  // GetValue
  void* unused_81_;  // GetValueCount
  void* unused_82_;  // CreateValue
  void* unused_83_;  // CreateOpaqueValue
  void* unused_84_;  // GetOpaqueValue
  void* unused_85_;  // KernelInfoGetAttribute_float
  void* unused_86_;  // KernelInfoGetAttribute_int64
  void* unused_87_;  // KernelInfoGetAttribute_string
  void* unused_88_;  // KernelContext_GetInputCount
  void* unused_89_;  // KernelContext_GetOutputCount
  void* unused_90_;  // KernelContext_GetInput
  void* unused_91_;  // KernelContext_GetOutput
  void (*ReleaseEnv)(OrtEnv* input) noexcept;
  void (*ReleaseStatus)(OrtStatus* input) noexcept;
  void* unused_94_;  // ReleaseMemoryInfo
  void (*ReleaseSession)(OrtSession* input) noexcept;
  void (*ReleaseValue)(OrtValue* input) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* input) noexcept;
  void (*ReleaseTypeInfo)(OrtTypeInfo* input) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* input) noexcept;
};

}  // extern "C"

// Slot numbers of the published table, pinned so that a missing or extra placeholder
// cannot slip in unnoticed.
inline constexpr std::size_t kOrtSlot = sizeof(void*);
static_assert(offsetof(OrtApi, GetErrorMessage) == 2 * kOrtSlot);
static_assert(offsetof(OrtApi, Run) == 9 * kOrtSlot);
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == 23 * kOrtSlot);
static_assert(offsetof(OrtApi, SessionGetInputName) == 36 * kOrtSlot);
static_assert(offsetof(OrtApi, RunOptionsSetTerminate) == 46 * kOrtSlot);
static_assert(offsetof(OrtApi, CreateTensorAsOrtValue) == 48 * kOrtSlot);
static_assert(offsetof(OrtApi, GetSymbolicDimensions) == 63 * kOrtSlot);
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * kOrtSlot);
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * kOrtSlot);
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * kOrtSlot);
static_assert(sizeof(OrtApi) == 101 * kOrtSlot);

}  // namespace tovalmie
