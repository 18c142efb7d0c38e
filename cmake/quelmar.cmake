# Builds executables with three model files placed into them as read-only byte arrays.
#
#   quelmar_add_chat(NAME CONFIG <config.json> VOCAB <vocab.json> WEIGHTS <weights.bin>)
#   quelmar_add_probe(NAME CONFIG ... VOCAB ... WEIGHTS ...)
#
# A file that does not exist when CMake configures is embedded as an empty asset; the program
# then reports which export step is missing. Re-run CMake after creating the file.

set(QUELMAR_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(quelmar_add_assets target)
  cmake_parse_arguments(ARG "" "CONFIG;VOCAB;WEIGHTS" "" ${ARGN})
  set(depends "")
  foreach(kind CONFIG VOCAB WEIGHTS)
    set(path "${ARG_${kind}}")
    if(path AND NOT IS_ABSOLUTE "${path}")
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    endif()
    if(path AND EXISTS "${path}")
      set(QUELMAR_INCBIN_${kind} ".incbin \"${path}\"")
      list(APPEND depends "${path}")
    else()
      set(QUELMAR_INCBIN_${kind} "")
    endif()
  endforeach()
  set(asm "${CMAKE_BINARY_DIR}/assets/${target}_assets.S")
  configure_file("${QUELMAR_CMAKE_DIR}/assets.S.in" "${asm}" @ONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${depends}")
  add_library(${target} OBJECT "${asm}")
endfunction()

# A build step that writes `out` from config.json and weights.bin with tools/tile_weights.py.
function(quelmar_tile_weights config weights out)
  set(script "${PROJECT_SOURCE_DIR}/tools/tile_weights.py")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${QUELMAR_PYTHON}" "${script}" "${config}" "${weights}" "${out}"
    DEPENDS "${script}" "${config}" "${weights}"
    COMMENT "Tiling the weight matrices of ${weights}" VERBATIM)
endfunction()

function(quelmar_add_chat name)
  quelmar_add_assets(${name}_assets ${ARGN})
  add_executable(${name} "${PROJECT_SOURCE_DIR}/src/app/main.cc")
  target_link_libraries(${name} PRIVATE quelmar_core ${name}_assets)
endfunction()

function(quelmar_add_probe name)
  quelmar_add_assets(${name}_assets ${ARGN})
  file(GLOB probe_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/probe/*.cc")
  add_executable(${name} ${probe_sources})
  target_link_libraries(${name} PRIVATE quelmar_core ${name}_assets)
endfunction()
