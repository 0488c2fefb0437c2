# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# Audio capture: the sound server's client library (PulseAudio, or PipeWire's pulse server).
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::LIBPULSE)
