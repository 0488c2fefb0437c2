# The page's tests, run by CTest: `node --test` over the pure helpers, and one test per
# browser scenario file (Chromium + playwright-core against `tovalmie --serve`), each
# writing its screenshots under build/screenshots/.
find_program(TOVALMIE_NODE node REQUIRED)

file(GLOB TOVALMIE_PAGE_UNIT_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/page/*.test.mjs")
add_test(NAME page_helpers COMMAND "${TOVALMIE_NODE}" --test ${TOVALMIE_PAGE_UNIT_TESTS})
# A zone away from UTC, so that "today" and clock times are read locally.
set_tests_properties(page_helpers PROPERTIES ENVIRONMENT "TZ=Europe/Berlin" TIMEOUT 120)

file(GLOB TOVALMIE_PAGE_SCENARIOS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/browser/scenarios/*.test.mjs")
foreach(scenario IN LISTS TOVALMIE_PAGE_SCENARIOS)
  get_filename_component(name "${scenario}" NAME_WE)
  add_test(NAME page_scenario_${name} COMMAND "${TOVALMIE_NODE}" --test --test-concurrency=1 "${scenario}")
  set_tests_properties(page_scenario_${name} PROPERTIES
    TIMEOUT 900
    ENVIRONMENT "TOVALMIE_BIN=$<TARGET_FILE:tovalmie>;TOVALMIE_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots;TOVALMIE_TEST_MODELS_DIR=${TOVALMIE_TEST_MODELS_DIR}")
endforeach()

# No page module imports against the page's layers (frame and base modules never import a
# part, the rules and views never the DOM, state or bridge, no import circle); the script
# also shows that it catches planted imports.
add_test(NAME Layers.PageModulesKeepTheirLayers COMMAND "${TOVALMIE_NODE}" "${CMAKE_SOURCE_DIR}/scripts/check_page_layers.mjs")
add_test(NAME Layers.PageCheckCatchesPlantedImports
         COMMAND "${TOVALMIE_NODE}" "${CMAKE_SOURCE_DIR}/scripts/check_page_layers.mjs" --self-check)
