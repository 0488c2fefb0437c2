# Fuzz targets (tests/fuzz/): one per reader of outside bytes. Each is built twice
# when it can be:
#  - always, with g++ under AddressSanitizer + UndefinedBehaviorSanitizer and the plain
#    replay driver; CTest runs each for a bounded time (TOVALMIE_FUZZ_SECONDS) over its
#    corpus plus seeded mutations;
#  - with clang's libFuzzer when a clang that builds this C++ is found (fuzz_*_libfuzzer,
#    for long runs by hand: `build/fuzz_json_reader_libfuzzer tests/fuzz/corpus/json_reader`).
# Only the sources a target reads with are built again with the sanitizers; the rest
# comes from the ordinary core library, whose copies of those files are then not linked.
set(TOVALMIE_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
set(TOVALMIE_FUZZ_DIR "${CMAKE_SOURCE_DIR}/tests/fuzz")

# target name -> the core sources it exercises (relative to src/, comma-separated).
set(TOVALMIE_FUZZ_TARGETS
  "json_reader:util/json.cpp"
  "settings_reader:settings/settings.cpp,util/json.cpp"
  "receipt_reader:meeting/jobs.cpp,util/json.cpp"
  "tokenizer_reader:speech/moonshine.cpp,util/json.cpp"
  "vocab_reader:speech/transcribe.cpp"
  "wav_reader:audio/wav.cpp,recording/track_repair.cpp"
  "websocket_frames:bridge/websocket.cpp,util/text.cpp"
  "asset_request:bridge/playback.cpp")

set(TOVALMIE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The core's sources are found by name, wherever their area keeps them.
function(tovalmie_fuzz_source out relative)
  get_filename_component(name "${relative}" NAME)
  file(GLOB_RECURSE found "${CMAKE_SOURCE_DIR}/src/*/${name}" "${CMAKE_SOURCE_DIR}/src/${name}")
  list(FILTER found INCLUDE REGEX "/${relative}$")
  if(NOT found)
    file(GLOB_RECURSE found "${CMAKE_SOURCE_DIR}/src/*/${name}" "${CMAKE_SOURCE_DIR}/src/${name}")
  endif()
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "Fuzz source ${relative}: expected one file under src/, found \"${found}\"")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(entry IN LISTS TOVALMIE_FUZZ_TARGETS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 relatives)
  string(REPLACE "," ";" relatives "${relatives}")
  set(sources "")
  foreach(relative IN LISTS relatives)
    tovalmie_fuzz_source(source "${relative}")
    list(APPEND sources "${source}")
  endforeach()

  add_executable(fuzz_${target} "${TOVALMIE_FUZZ_DIR}/${target}.cpp" "${TOVALMIE_FUZZ_DIR}/replay_driver.cpp" ${sources})
  target_compile_options(fuzz_${target} PRIVATE ${TOVALMIE_SANITIZE_FLAGS} -O1)
  target_link_options(fuzz_${target} PRIVATE ${TOVALMIE_SANITIZE_FLAGS})
  target_include_directories(fuzz_${target} PRIVATE "${TOVALMIE_FUZZ_DIR}")
  target_link_libraries(fuzz_${target} PRIVATE tovalmie_core)
  set_target_properties(fuzz_${target} PROPERTIES BUILD_RPATH "${TOVALMIE_ORT_DIR}/lib")
  add_test(NAME fuzz.${target}
           COMMAND fuzz_${target} --seconds ${TOVALMIE_FUZZ_SECONDS} "${TOVALMIE_FUZZ_DIR}/corpus/${target}")
  set_tests_properties(fuzz.${target} PROPERTIES
    TIMEOUT 300
    # Long and steady: started first, they run beside the short tests.
    COST 1000
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
endforeach()

# libFuzzer: only when the whole project is built with a clang that has it (Debian's
# clang 14 lacks the C++23 library support this code needs; clang-16 or later do):
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-clang && cmake --build build-clang
# gives fuzz_<target>_libfuzzer next to the plain drivers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles(
    "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
    TOVALMIE_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(TOVALMIE_HAVE_LIBFUZZER)
    foreach(entry IN LISTS TOVALMIE_FUZZ_TARGETS)
      string(REPLACE ":" ";" parts "${entry}")
      list(GET parts 0 target)
      get_target_property(sources fuzz_${target} SOURCES)
      list(FILTER sources EXCLUDE REGEX "replay_driver\\.cpp$")
      add_executable(fuzz_${target}_libfuzzer ${sources})
      target_compile_options(fuzz_${target}_libfuzzer PRIVATE -fsanitize=fuzzer,address,undefined -O1)
      target_link_options(fuzz_${target}_libfuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
      target_include_directories(fuzz_${target}_libfuzzer PRIVATE "${TOVALMIE_FUZZ_DIR}")
      target_link_libraries(fuzz_${target}_libfuzzer PRIVATE tovalmie_core)
      set_target_properties(fuzz_${target}_libfuzzer PROPERTIES BUILD_RPATH "${TOVALMIE_ORT_DIR}/lib")
    endforeach()
  endif()
endif()
