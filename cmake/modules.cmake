# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# libsoxr: only the resampling benchmark links it, as the yardstick it is measured
# against. The benchmark targets exist only after this file, hence the deferred call.
function(tovalmie_link_soxr_benchmark)
  if(TARGET bench_resampling)
    pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
    target_link_libraries(bench_resampling PRIVATE PkgConfig::SOXR)
  endif()
endfunction()
cmake_language(DEFER CALL tovalmie_link_soxr_benchmark)
